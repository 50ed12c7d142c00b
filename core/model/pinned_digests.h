// Integrity constants pinned in the system: the payload policy, the two write
// profiles with their delivery profiles, and the capacity evidence that must
// accompany a volume label. Every program that pins or checks them uses these
// values; they are compared, never derived.
#pragma once

#include <string_view>

namespace morve {

inline constexpr std::string_view kPinnedPolicyDigest =
    "bebea530c21cab3ef305f434899210d1dfc05f6399ccaf8dee8fa3445e91437d";

// The ext3 write profile: the digest an operation's binding carries.
inline constexpr std::string_view kProfile7FeatureID = "PROFILE_7_FEATURE";
inline constexpr std::string_view kProfile7FeatureDigest =
    "6a0d2719344750e011fdde90d27538b74c99fb013c21f0757d900f2dd1d3eefa";
// The canonical digest a frozen manifest states for the ext3 delivery profile.
inline constexpr std::string_view kExt3DeliveryProfileDigest =
    "be4ce82522ac0804a2a1273f1250a0161303b7e1cb616b57126116ac89dcb485";

// The ext2 write profile and its delivery profile.
inline constexpr std::string_view kProfileExt2SingleMediaID = "PROFILE_EXT2_SINGLE_MEDIA";
inline constexpr std::string_view kProfileExt2SingleMediaDigest =
    "e58b867feaa766726c782509f5f5de755ce6abaef20c9cd0636fb588f22a9ffb";
inline constexpr std::string_view kExt2DeliveryProfileDigest =
    "645d341e6a09610a2e8b9ff88c1e22ce57149f4ecc129a19589b785dc374ce6e";

// The capacity evidence a binding must carry whenever it names a volume label.
inline constexpr std::string_view kVolumeLabelCapacityEvidenceDigest =
    "6190b9ec3b7a40a841a45888773cdf0493882969644663ae78f4fae9280b43b4";

}  // namespace morve
