// The request Tarrow places in its live state ("live"."confirmation") before
// a job erases or writes a drive, defined once for both ends: Tarrow writes
// it, the workspace reads it and answers with the decision record. The
// request carries its binding twice, as an object and as the canonical bytes
// (Base64) with their SHA-256:
//
//   {"binding":{…},"canonicalBinding":<Base64>,"requestDigest":<64 hex>}
//
// The binding ("morve_destructive_confirmation_v1"):
//
//   {"schema":…,"operation":"MORV"|"APPEND",
//    "intent":"FORMAT_AND_MORV"|"APPEND_NO_FORMAT","requestId":<UUID>,
//    "batchId":<UUID>,"batchDigest":<64>,"filesystem":"EXT2"|"EXT3",
//    "sourceNames":[…],"sourceBytes":n,"targets":[<target>…],
//    ["availableBytes":n,]["activationRequester":<requester>,]
//    "sourceExcludedFiles":[…],"sourceExcludedCount":n}
//
// and each target {"slot","operationId","stableIdentity","generation",
// "targetToken","capacity","logicalSector","label","model","currentBSD",
// "existingFilesystem"}.
//
// The reader is the one judge of a request: every rule below is checked in
// this order and the first that fails refuses it. Integers are whole JSON
// numbers ("3.0" counts, a Boolean never does); keys of no meaning here are
// ignored, though they still take part in the equality of the binding with
// its bytes. "availableBytes" that is no unsigned integer reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/malformed_document.h"
#include "platform/canonical_json.h"

namespace morve::RunnerMessages {

inline constexpr std::string_view kConfirmationSchema = "morve_destructive_confirmation_v1";
inline constexpr std::string_view kActivationRequesterSchema = "morve_cooperative_activation_v1";
inline constexpr std::size_t kLargestCanonicalBinding = 65536;
inline constexpr std::size_t kMostExcludedFiles = 100000;

// The process a MORV job's helper will be when it asks for the foreground
// ("morve_cooperative_activation_v1": "pid", "startSeconds",
// "startMicroseconds").
struct ActivationRequester {
  std::int32_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;

  Json toJson() const;
  // Nothing for a value that is no object of that schema, a pid outside
  // 1 … 2^31-1, a start at second 0 or microseconds of a second or more.
  static std::optional<ActivationRequester> read(const Json& value);
  bool operator==(const ActivationRequester&) const = default;
};

// "MORV" formats the targets ("FORMAT_AND_MORV"); "APPEND" adds to the one
// target's file system ("APPEND_NO_FORMAT").
enum class ConfirmedOperation { morv, append };
std::string_view operationText(ConfirmedOperation operation);

// One drive the user agrees to: "slot" is its position in "targets".
struct ConfirmationTarget {
  std::int64_t slot = 0;
  std::string operationId;
  std::string stableIdentity;
  std::string generation;
  std::string targetToken;
  std::uint64_t capacity = 0;
  std::uint32_t logicalSector = 0;
  std::string label;
  std::string model;
  // The drive's current kernel name ("currentBSD").
  std::string wholeDisk;
  // What the drive holds now.
  std::string existingFilesystem;

  Json toJson() const;
  bool operator==(const ConfirmationTarget&) const = default;
};

struct ConfirmationBinding {
  ConfirmedOperation operation = ConfirmedOperation::morv;
  std::string requestId;
  std::string batchId;
  std::string batchDigest;
  std::string filesystem;
  std::vector<std::string> sourceNames;
  std::uint64_t sourceBytes = 0;
  std::vector<ConfirmationTarget> targets;
  // APPEND only.
  std::optional<std::uint64_t> availableBytes;
  // MORV only.
  std::optional<ActivationRequester> activationRequester;
  // "sourceExcludedCount" is their number.
  std::vector<std::string> sourceExcludedFiles;

  // With "schema", "intent" and "sourceExcludedCount".
  Json toJson() const;
  bool operator==(const ConfirmationBinding&) const = default;
};

// A request refused by one of the reader's rules. ofRequester(): the
// "activationRequester" of a MORV was an object, but no requester record.
class ConfirmationRefused : public MalformedDocument {
 public:
  ConfirmationRefused(std::string_view member, std::string_view expected, bool ofRequester = false)
      : MalformedDocument("destructive confirmation", member, expected), ofRequester_(ofRequester) {}
  bool ofRequester() const { return ofRequester_; }

 private:
  bool ofRequester_;
};

struct ConfirmationRequest {
  ConfirmationBinding binding;
  // The "binding" object, "canonicalBinding" text and "requestDigest" as
  // received: the answer echoes them unchanged, never written anew.
  Json bindingDocument = Json::object();
  std::string canonicalBinding;
  std::string requestDigest;

  // Tarrow's request for `binding`: its canonical bytes are the compact
  // JSON with sorted keys.
  static ConfirmationRequest of(const ConfirmationBinding& binding);
  Json toJson() const;
  // Throws ConfirmationRefused for a rule that fails, and the JSON reader's
  // own error when the canonical bytes are no JSON.
  static ConfirmationRequest read(const Json& value);
  bool operator==(const ConfirmationRequest&) const = default;
};

}  // namespace morve::RunnerMessages
