/*
 * Ties one guest run to the operation it was started for and gives its role the shared documents
 * and failure lines. bind() comes first: it mounts the shares, loads the manifest and resolves the
 * disk that the other calls rely on. The digests and the cancel check dereference the manifest, so
 * they may run only after bind() has returned true. Failures are told on the console, not through
 * the exit status.
 */
#include "guest/program/session.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/protocol/operation_target_serial.h"
#include "guest/program/disk.h"
#include "guest/program/roles.h"

namespace morve::guest {

namespace {

// Optional control document naming the volume label as lowercase hex of its
// UTF-8 bytes (the operation binding's form); absent means no label.
constexpr const char* kVolumeLabelFile = "/VOLUME_LABEL_HEX";
constexpr const char* kWriterDigestsFile = "/WRITER_DIGESTS.json";

// Two digits make one byte: "4d" gives 4 * 16 + 13 = 77, 'M'. Uppercase digits and odd lengths are
// refused; empty input gives an empty string.
std::optional<std::string> decodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

}  // namespace

std::string targetSerialOf(std::string_view operation) { return operationTargetSerial(operation); }

// Sorting makes the comparison independent of word order; the blank before has_journal keeps it a
// word of its own.
std::string expectedFeatures(bool ext3) {
  return sortedWords(std::string("ext_attr resize_inode dir_index filetype sparse_super large_file") +
                     (ext3 ? " has_journal" : ""));
}

Session::Session(Console& console, const BootParameters& parameters, std::string role)
    : console_(console), parameters_(parameters), role_(std::move(role)) {}

bool Session::bind() {
  // The specific reason goes out as free text; the event lines after it carry the one fixed
  // unbound value.
  const auto unbound = [&](const std::string& why) {
    console_.line("morve-guest: cannot bind the target: " + why);
    fail(unboundFailure, true);
    return false;
  };
  if (!mountShare("morve_payload", kPayloadRoot)) return unbound("payload share");
  if (!mountShare("morve_control", kControlRoot)) return unbound("control share");
  const auto document =
      readSmallFile(std::string(kControlRoot) + "/REFERENCE_MANIFEST.json", 16 * kMiB);
  if (!document) return unbound("no reference manifest");
  std::string why;
  manifest_ = readManifest(*document, &why);
  if (!manifest_) return unbound("reference manifest: " + why);
  // Checked before the disk is looked up, so shares belonging to another operation never lead to a
  // bound target.
  if (targetSerialOf(manifest_->operation) != parameters_.targetSerial) {
    return unbound("the manifest names another operation");
  }
  const auto name = diskBySerial(parameters_.targetSerial);
  if (!name) return unbound("no disk with serial " + parameters_.targetSerial);
  disk_ = "/dev/" + *name;
  console_.line(boundLine({.targetSerial = parameters_.targetSerial,
                           .operation = manifest_->operation,
                           .profileID = manifest_->profileID,
                           .profileDigest = manifest_->profileDigest,
                           .manifestDigest = manifest_->manifestDigest}));
  return true;
}

// Returns 0 even for a failure, since the outcome is in the two lines, reason first.
int Session::fail(std::string_view value, bool clean) {
  console_.line(failReasonLine(value));
  console_.line(failResultLine(role_, clean));
  return 0;
}

std::optional<std::string> Session::volumeLabel() const {
  const auto text = readSmallFile(std::string(kControlRoot) + kVolumeLabelFile, 256);
  // An empty string means no label, while nullopt means a malformed one; callers must keep the two
  // apart.
  if (!text) return std::string();
  std::string hex = *text;
  if (!hex.empty() && hex.back() == '\n') hex.pop_back();
  // 32 digits are 16 bytes, counted after the one trailing newline is dropped.
  if (hex.size() > 32) return std::nullopt;
  const auto bytes = decodeHex(hex);
  if (!bytes || bytes->find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

bool Session::readWriterDigests() {
  const auto document = readSmallFile(std::string(kControlRoot) + kWriterDigestsFile, 64 * kMiB);
  return document && applyWriterDigests(*document, *manifest_, nullptr);
}

bool Session::cancelled() const {
  return cancelRequested(kControlRoot, manifest_->operation, parameters_.targetSerial);
}

}  // namespace morve::guest
