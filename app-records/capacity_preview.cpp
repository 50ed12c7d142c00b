/*
 * Decides whether the selected source items fit a target, and maps the file-system choice to its
 * text and profile. The assessment is a chain of gates: item totals, target geometry, a plain size
 * comparison, then the operation. Only a MORV request that passes them has its entry lists
 * cross-checked, merged and handed to the shared capacity model. Every early exit leaves the
 * assessment empty, so one is present only when the model returned a result. No state is kept
 * between calls.
 */
#include "app-records/capacity_preview.h"

#include <set>

#include "core/model/pinned_digests.h"
#include "platform/bytes.h"
#include "platform/json_fields.h"

namespace morve::app {

namespace {

using State = RoroCapacityPreview::State;

// Both bounds are inclusive: a target of exactly 2^31 bytes (2 GiB) or 2^41 bytes (2 TiB) still
// passes the range test in assess.
constexpr std::uint64_t kMinimumTarget = 2147483648ull;
constexpr std::uint64_t kMaximumTarget = 2199023255552ull;

RoroCapacityPreview only(State state) { return RoroCapacityPreview{state, std::nullopt}; }

}  // namespace

std::optional<RoroMorvFilesystem> filesystemFromRawValue(std::string_view text) {
  if (text == "EXT2") return RoroMorvFilesystem::ext2;
  if (text == "EXT3") return RoroMorvFilesystem::ext3;
  return std::nullopt;
}

// Whatever is not ext2 takes the ext3 branch, so a third enum value would need its own case here,
// in profileID and in the digest choice of assess.
std::string_view rawValue(RoroMorvFilesystem filesystem) {
  return filesystem == RoroMorvFilesystem::ext2 ? "EXT2" : "EXT3";
}

std::string_view profileID(RoroMorvFilesystem filesystem) {
  return filesystem == RoroMorvFilesystem::ext2 ? kProfileExt2SingleMediaID : kProfile7FeatureID;
}

bool isValidVolumeLabel(std::string_view label) {
  // The limit counts bytes, not characters: six Japanese characters take 18 bytes in UTF-8 and are
  // refused.
  return label.size() <= 16 && label.find('\0') == std::string_view::npos;
}

std::string_view rawValue(RoroCapacityPreview::State state) {
  switch (state) {
    case State::admitted: return "admitted";
    case State::insufficient: return "insufficient";
    case State::boundary: return "boundary";
    case State::unavailable: return "unavailable";
    case State::unsupported: return "unsupported";
    case State::appendInspection: return "appendInspection";
  }
  // Reached only by a value outside the enum, which then reads as a state that permits nothing.
  return "unavailable";
}

RoroCapacityPreview RoroCapacityPreview::assess(const nlohmann::json& items, std::string_view filesystem,
                                                std::string_view operation, std::uint64_t exactBytes,
                                                std::uint32_t logicalSector) {
  if (!items.is_array() || items.empty()) return only(State::unavailable);
  std::uint64_t payload = 0;
  for (const nlohmann::json& item : items) {
    if (!item.is_object() || item.empty() || !item.contains("bytes")) return only(State::unavailable);
    const std::optional<std::int64_t> bytes = jsonSigned(item, "bytes");
    if (!bytes || *bytes < 0) return only(State::unavailable);
    // The sum is unsigned 64-bit and would wrap to a small number on overflow, making a huge
    // source look as if it fits.
    if (__builtin_add_overflow(payload, static_cast<std::uint64_t>(*bytes), &payload)) return only(State::unavailable);
  }
  // Item faults are judged before target faults, so a bad "bytes" value on a 4096-byte-sector
  // drive gives unavailable, not unsupported.
  if (logicalSector != 512) return only(State::unsupported);
  if (exactBytes < kMinimumTarget || exactBytes > kMaximumTarget || exactBytes % 512 != 0) {
    return only(State::unsupported);
  }
  // Equality is insufficient too, because a payload as large as the target leaves no room for the
  // file system's own structures. The test comes before the operation is looked at, so it binds
  // APPEND as well.
  if (payload >= exactBytes) return only(State::insufficient);
  if (operation == "APPEND") {
    return only(items.size() == 1 && filesystemFromRawValue(filesystem) ? State::appendInspection : State::unsupported);
  }
  const std::optional<RoroMorvFilesystem> chosen = filesystemFromRawValue(filesystem);
  if (operation != "MORV" || !chosen) return only(State::unsupported);

  nlohmann::json merged = nlohmann::json::array();
  for (const nlohmann::json& item : items) {
    const auto entries = item.find("capacityEntries");
    if (entries == item.end() || !entries->is_array() || entries->empty()) return only(State::unavailable);
    // A set drops repeated paths, so a size below the entry count reveals a duplicate. It starts
    // empty for each item, which limits the check to paths within one item.
    std::set<std::string> paths;
    std::int64_t regularFiles = 0;
    std::uint64_t regularBytes = 0;
    for (const nlohmann::json& entry : *entries) {
      if (!entry.is_object()) return only(State::unavailable);
      const std::string* path = jsonTextMember(entry, "path");
      if (path == nullptr) return only(State::unavailable);
      paths.insert(*path);
      if (jsonTextIs(entry, "type", "regular_file")) {
        ++regularFiles;
        const std::optional<std::int64_t> bytes = jsonSigned(entry, "size_bytes");
        if (!bytes || *bytes < 0) return only(State::unavailable);
        if (__builtin_add_overflow(regularBytes, static_cast<std::uint64_t>(*bytes), &regularBytes)) {
          return only(State::unavailable);
        }
      }
    }
    const std::optional<std::int64_t> count = jsonSigned(item, "fileCount");
    if (!count || *count != regularFiles) return only(State::unavailable);
    if (paths.size() != entries->size()) return only(State::unavailable);
    // The first loop already proved "bytes" present and not negative, so the -1 fallback only
    // satisfies the optional.
    if (regularBytes != static_cast<std::uint64_t>(jsonSigned(item, "bytes").value_or(-1))) {
      return only(State::unavailable);
    }
    for (const nlohmann::json& entry : *entries) merged.push_back(entry);
  }
  std::int64_t files = 0;
  std::int64_t directories = 0;
  for (const nlohmann::json& entry : merged) {
    const std::string* type = jsonTextMember(entry, "type");
    // An entry without a text type adds to neither count but stays in the merged document.
    if (type == nullptr) continue;
    if (*type == "regular_file") ++files;
    if (*type == "directory") ++directories;
  }
  const std::string document = nlohmann::json{{"included", {{"entries", merged}}}}.dump();
  try {
    // The digest has to follow the chosen file system, since it selects the profile to assess by.
    // The literal 512 matches the only sector size that got this far.
    V2BrokerCapacityAssessment assessment = V2BrokerCapacityAssessment::assess(
        asBytes(document),
        *chosen == RoroMorvFilesystem::ext3 ? kProfile7FeatureDigest : kProfileExt2SingleMediaDigest,
        kPinnedPolicyDigest, files, directories, exactBytes, 512);
    // A decision that is neither of the two named ones becomes boundary, which mayPrepare refuses.
    const State state = assessment.decision == V2BrokerCapacityAssessment::decisionAdmitNormal         ? State::admitted
                        : assessment.decision == V2BrokerCapacityAssessment::decisionBlockInsufficient ? State::insufficient
                                                                                                        : State::boundary;
    return RoroCapacityPreview{state, std::move(assessment)};
  } catch (const std::exception&) {
    return only(State::unavailable);
  }
}

}  // namespace morve::app
