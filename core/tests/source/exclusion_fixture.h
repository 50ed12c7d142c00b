// Sources with accepted exclusions for tests: ledger entries written the way
// the ledger's writer writes them (from the rule table and from what lstat
// says now), ledgers with their digest, a source folder with selected roots,
// and AppleDouble companions built byte by byte.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/source/exclusion_policy.h"
#include "core/source/filesystem_identity.h"
#include "core/source/manifest_entry_checks.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/crypto.h"

namespace morve::testing {

// What `action` fails with: the V2FrozenManifestError case name,
// "json:invalidJSON", "classification:<code>", or "ACCEPTED".
inline std::string exclusionFailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const V2FrozenManifestError& error) {
    return error.what();
  } catch (const CanonicalJsonError& error) {
    return std::string("json:") + error.what();
  } catch (const V2SourceClassificationError& error) {
    return "classification:" + error.reasonCode();
  }
  return "ACCEPTED";
}

inline std::string utf8Hex(const std::string& text) { return lowerHex(asBytes(text)); }

inline std::string lastComponent(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "DCP" comes back whole;
  // "DCP/sub/._reel.mxf" gives "._reel.mxf".
  return path.substr(path.rfind('/') + 1);
}

// A ledger entry for `path` with the members its name's rule requires, a
// placeholder identity and, for a service folder, an empty accounting.
inline Json ledgerEntry(const std::string& path) {
  const std::string name = lastComponent(path);
  Json entry = {{"path", path},
                {"path_utf8_hex", utf8Hex(path)},
                {"observed_type", "regular_file"},
                {"action", "EXCLUDE"},
                {"policy_version", 1},
                {"observed_size_bytes", 0},
                {"observed_identity",
                 {{"dev", "1"},
                  {"ino", "1"},
                  {"nlink", 1},
                  {"mtime_ns", "0"},
                  {"ctime_ns", "0"},
                  {"size_bytes", 0}}},
                {"subtree_accounting", nullptr},
                {"resource_fork_state", "NOT_APPLICABLE"},
                {"warning_required", false}};
  // The rule hangs on the last component alone: "DCP/.Trashes" becomes an excluded subtree, while
  // "DCP/notes.txt" falls through to the user rule, the one branch that asks for a warning.
  if (name == ".DS_Store") {
    entry["rule_id"] = "MAC_DS_STORE_V1";
    entry["category"] = "FINDER_METADATA";
  } else if (name == ".Spotlight-V100" || name == ".Trashes" || name == ".fseventsd") {
    entry["rule_id"] = "MAC_SERVICE_DIR_V1";
    entry["category"] = "MACOS_VOLUME_SERVICE";
    entry["observed_type"] = "directory";
    entry["action"] = "EXCLUDE_SUBTREE";
    entry["subtree_accounting"] = {{"state", "COMPLETE"},
                                   {"entry_count", 0},
                                   {"file_count", 0},
                                   {"total_bytes", 0},
                                   {"children", Json::array()}};
  } else if (name.starts_with("._")) {
    entry["rule_id"] = "MAC_APPLEDOUBLE_V1";
    entry["category"] = "APPLEDOUBLE_METADATA";
    entry["resource_fork_state"] = "NONE";
  } else {
    entry["rule_id"] = "USER_ADDITIONAL_FILE_V2";
    entry["category"] = "USER_ADDITIONAL";
    entry["warning_required"] = true;
  }
  return entry;
}

// The ledger around `entries`, with its digest.
inline Json ledgerOf(const Json& entries) {
  // The digest is taken from the entries as they are now. A later edit of the returned ledger
  // leaves it stale, which the shape tests use to damage a ledger after digesting.
  return {{"schema_version", 1},
          {"entries", entries},
          {"ledger_sha256", V2AcceptedExclusionPolicy::ledgerDigest(entries)}};
}

inline Json warning(const std::string& path, const std::string& ruleId) {
  return {{"path_utf8_hex", utf8Hex(path)}, {"rule_id", ruleId}};
}

inline struct stat linkStatus(const std::string& path) {
  // lstat describes a symbolic link itself, not its target. A failed call throws, so a zeroed
  // status never reaches an entry.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("lstat " + path);
  return status;
}

// A source base holding selected root folders, with helpers that write the
// ledger entries of what lies in it.
class ExclusionSource {
 public:
  explicit ExclusionSource(std::vector<std::string> rootNames = {"DCP"})
      : rootNames_(std::move(rootNames)) {
    // Reads the member, as the parameter has been moved from by now.
    for (const std::string& name : rootNames_) fs::create_directories(folder_.path() / name);
  }

  std::string base() const { return folder_.path().string(); }
  std::string absolute(const std::string& relative) const { return base() + "/" + relative; }

  void file(const std::string& relative, std::string_view bytes = "") const {
    writeFile(absolute(relative), bytes);
  }
  void file(const std::string& relative, const Bytes& bytes) const {
    // The view carries the length, so zero bytes inside a companion do not cut the file short.
    file(relative, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void folder(const std::string& relative) const { fs::create_directories(absolute(relative)); }

  struct stat status(const std::string& relative) const {
    return linkStatus(absolute(relative));
  }

  std::vector<V2SourceShareContract::Root> roots() const {
    std::vector<V2SourceShareContract::Root> roots;
    for (std::size_t i = 0; i < rootNames_.size(); ++i) {
      // this-> is needed: the new variable named status is already in scope in its own initialiser
      // and hides the method.
      const struct stat status = this->status(rootNames_[i]);
      // The appended index gives four digits for up to ten roots, "dcp_0000" to "dcp_0009". Device
      // and inode are those of the folder now, so roots() must be called again after a root is
      // replaced.
      roots.push_back({.name = rootNames_[i],
                       .runtimeName = "dcp_000" + std::to_string(i),
                       .path = absolute(rootNames_[i]),
                       .device = sourceDeviceNumber(status.st_dev),
                       .inode = status.st_ino,
                       .tag = "morve_payload"});
    }
    return roots;
  }

  // The ledger entry for `relative` as it is on disk now.
  Json entry(const std::string& relative) const {
    const struct stat status = this->status(relative);
    Json entry = ledgerEntry(relative);
    // Replaces the placeholders of ledgerEntry. For a service folder this is the size lstat gives
    // for the folder itself; the bytes beneath it are counted in the accounting.
    entry["observed_size_bytes"] = static_cast<std::int64_t>(status.st_size);
    entry["observed_identity"] = *V2FrozenManifestEntryChecks::sourceIdentityRecord(status);
    if (entry["rule_id"] == "MAC_SERVICE_DIR_V1")
      entry["subtree_accounting"] = accounting(relative);
    return entry;
  }

  Json entries(const std::vector<std::string>& relatives) const {
    Json list = Json::array();
    // The order given is kept, and since the digest depends on the order of entries, two orders
    // give two digests.
    for (const std::string& relative : relatives) list.push_back(entry(relative));
    return list;
  }

 private:
  Json accounting(const std::string& relative) const {
    std::vector<Json> children;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    // Counts what lies beneath the folder at any depth, but not the folder itself. A folder "501"
    // holding one file of 5 bytes gives entry_count 2, file_count 1 and total_bytes 5.
    for (const auto& item : fs::recursive_directory_iterator(absolute(relative))) {
      const std::string path =
          relative + "/" + fs::relative(item.path(), absolute(relative)).string();
      const struct stat status = linkStatus(item.path().string());
      // Whatever is not a regular file is recorded as a directory of size 0, so the tree should
      // hold nothing but folders and regular files.
      const bool regular = S_ISREG(status.st_mode);
      const std::int64_t size = regular ? static_cast<std::int64_t>(status.st_size) : 0;
      files += regular ? 1 : 0;
      bytes += size;
      children.push_back(
          {{"path_utf8_hex", utf8Hex(path)},
           {"type", regular ? "regular_file" : "directory"},
           {"dev", (*V2FrozenManifestEntryChecks::sourceIdentityRecord(status))["dev"]},
           {"ino", std::to_string(status.st_ino)},
           {"size_bytes", size}});
    }
    // Directory order is unspecified, so sorting makes the result repeatable. Lowercase hex sorts
    // like the bytes it stands for, since digits come before letters in ASCII, and a folder comes
    // before its contents.
    std::sort(children.begin(), children.end(), [](const Json& a, const Json& b) {
      return a["path_utf8_hex"].get<std::string>() < b["path_utf8_hex"].get<std::string>();
    });
    return {{"state", "COMPLETE"},
            {"entry_count", children.size()},
            {"file_count", files},
            {"total_bytes", bytes},
            {"children", children}};
  }

  TemporaryFolder folder_;
  std::vector<std::string> rootNames_;
};

// ---- AppleDouble companions -------------------------------------------------

struct AppleDoubleAttribute {
  std::string name;
  std::uint32_t valueLength = 4;
};

// What a companion holds. The default is what macOS writes for a file that
// came with a quarantine mark: Finder information with an attribute area.
struct AppleDoubleSpec {
  // Sixteen characters fill header bytes 8 to 23. A shorter text is padded with zeros, a longer
  // one is cut.
  std::string filler = "Mac OS X        ";
  std::uint16_t finderFlags = 0;
  bool attributeArea = true;
  std::vector<AppleDoubleAttribute> attributes = {{"com.apple.quarantine", 8}};
  bool resourceForkEntry = true;
  // These bytes are appended even when resourceForkEntry is false; then no descriptor points to
  // them.
  std::uint32_t resourceForkBytes = 0;
};

// The companion's bytes and where its parts lie, for tests that damage one.
struct AppleDoubleFile {
  Bytes bytes;
  std::size_t finderOffset = 0;
  std::size_t finderLength = 0;
  std::size_t resourceOffset = 0;
  std::size_t firstAttribute = 0;  // file offset of the first attribute entry
  // This and firstAttribute stay 0 when there is no attribute area.
  std::size_t dataStart = 0;
};

// Writes big-endian whatever the host, and grows the buffer with zeros when the position lies past
// its end.
inline void put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  if (bytes.size() < at + 2) bytes.resize(at + 2);
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  // High half first: 0x00051607 becomes the bytes 00 05 16 07.
  put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

// Header, descriptors (Finder information first, then the resource fork),
// the Finder information entry and the resource fork, back to back.
inline AppleDoubleFile appleDoubleFile(const AppleDoubleSpec& spec = {}) {
  AppleDoubleFile file;
  Bytes& bytes = file.bytes;
  const std::uint16_t count = spec.resourceForkEntry ? 2 : 1;
  put32(bytes, 0, 0x00051607);
  put32(bytes, 4, 0x00020000);
  std::copy(spec.filler.begin(), spec.filler.end(), std::back_inserter(bytes));
  bytes.resize(24, 0);
  put16(bytes, 24, count);
  // The fixed header takes 26 bytes and each descriptor 12, so the Finder information starts at 50
  // with both descriptors and at 38 with one. Space is reserved now; the descriptors are filled in
  // at the end.
  file.finderOffset = 26 + 12 * count;
  bytes.resize(file.finderOffset);

  Bytes finder(32, 0);
  put16(finder, 8, spec.finderFlags);
  if (spec.attributeArea) {
    std::size_t entryBytes = 0;
    for (const auto& attribute : spec.attributes) {
      // An entry is 11 fixed bytes, the name and its zero byte, rounded up to a multiple of 4.
      // "com.apple.quarantine" has 20 characters: 11 + 20 + 1 = 32. The padding in the loop below
      // must give the same size, or dataStart would be wrong.
      entryBytes += (11 + attribute.name.size() + 1 + 3) & ~std::size_t{3};
    }
    std::uint32_t dataLength = 0;
    for (const auto& attribute : spec.attributes) dataLength += attribute.valueLength;
    // Offsets here count from the start of the file, not of the Finder information. With the
    // default, the first attribute lies at 50 + 70 = 120, the values start at 152 and end at 160.
    file.firstAttribute = file.finderOffset + 70;
    file.dataStart = file.firstAttribute + entryBytes;
    finder.resize(70, 0);
    put32(finder, 34, 0x41545452);
    put32(finder, 42, static_cast<std::uint32_t>(file.dataStart + dataLength));
    put32(finder, 46, static_cast<std::uint32_t>(file.dataStart));
    put32(finder, 50, dataLength);
    put16(finder, 68, static_cast<std::uint16_t>(spec.attributes.size()));
    std::uint32_t valueOffset = static_cast<std::uint32_t>(file.dataStart);
    for (const auto& attribute : spec.attributes) {
      const std::size_t at = finder.size();
      put32(finder, at, valueOffset);
      put32(finder, at + 4, attribute.valueLength);
      put16(finder, at + 8, 0);
      // The length includes the zero byte and has to fit in one byte, so a name may have at most
      // 254 characters.
      finder.push_back(static_cast<std::uint8_t>(attribute.name.size() + 1));
      std::copy(attribute.name.begin(), attribute.name.end(), std::back_inserter(finder));
      finder.push_back(0);
      finder.resize(at + ((finder.size() - at + 3) & ~std::size_t{3}), 0);
      valueOffset += attribute.valueLength;
    }
    finder.resize(finder.size() + dataLength, 0x5a);
  }
  file.finderLength = finder.size();
  bytes.insert(bytes.end(), finder.begin(), finder.end());
  file.resourceOffset = bytes.size();
  bytes.resize(bytes.size() + spec.resourceForkBytes, 0xab);

  // The descriptors come last because the length is known only now: by default offset 50, length
  // 110, and the resource fork at 160.
  put32(bytes, 26, 9);
  put32(bytes, 30, static_cast<std::uint32_t>(file.finderOffset));
  put32(bytes, 34, static_cast<std::uint32_t>(file.finderLength));
  if (spec.resourceForkEntry) {
    // With a single descriptor, byte 38 already belongs to the Finder information, so writing here
    // would overwrite it.
    put32(bytes, 38, 2);
    put32(bytes, 42, static_cast<std::uint32_t>(file.resourceOffset));
    put32(bytes, 46, spec.resourceForkBytes);
  }
  return file;
}

}  // namespace morve::testing
