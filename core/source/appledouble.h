// The AppleDouble companion layout as the accepted-exclusion checks read it:
// AppleDouble version 2 (RFC 1740) with the extended attribute area macOS
// places inside the Finder information entry. Integers are unsigned and
// big-endian. The checks themselves are V2AcceptedExclusionPolicy's
// (exclusion_policy.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morve::appledouble {

// Header: magic, version, 16 filler bytes, entry count.
inline constexpr std::uint32_t kMagic = 0x00051607;
inline constexpr std::uint32_t kVersion = 0x00020000;
inline constexpr std::size_t kHeaderBytes = 26;
inline constexpr std::size_t kFillerOffset = 8;
inline constexpr std::size_t kFillerBytes = 16;
inline constexpr std::string_view kMacFiller = "Mac OS X        ";
inline constexpr std::size_t kEntryCountOffset = 24;
inline constexpr std::uint32_t kMaxEntryCount = 1024;

// Entry descriptors: id, file offset, length.
inline constexpr std::size_t kDescriptorBytes = 12;
inline constexpr std::uint32_t kResourceForkId = 2;
inline constexpr std::uint32_t kFinderInfoId = 9;

// The smallest companion: the header and one descriptor.
inline constexpr std::size_t kMinimumFileBytes = kHeaderBytes + kDescriptorBytes;

// Finder information entry, offsets from the entry's start.
inline constexpr std::size_t kFinderInfoBytes = 32;
inline constexpr std::size_t kFinderFlagsOffset = 8;
inline constexpr std::uint16_t kAliasFlag = 0x8000;
inline constexpr std::size_t kAttributeMagicOffset = 34;
inline constexpr std::uint32_t kAttributeMagic = 0x41545452;  // "ATTR"
inline constexpr std::size_t kTotalSizeOffset = 42;
inline constexpr std::size_t kDataStartOffset = 46;
inline constexpr std::size_t kDataLengthOffset = 50;
inline constexpr std::size_t kReservedOffset = 54;
inline constexpr std::size_t kReservedBytes = 12;
inline constexpr std::size_t kAttributeFlagsOffset = 66;
inline constexpr std::size_t kAttributeCountOffset = 68;
inline constexpr std::size_t kAttributeHeaderEnd = 70;
inline constexpr std::uint16_t kMaxAttributeCount = 128;
// Only this much of a Finder information entry is ever read.
inline constexpr std::size_t kMaxFinderInfoRead = 65536;

// Attribute entry: value offset, value length, flags, name length (the zero
// byte included), name; each entry padded to a multiple of four bytes.
inline constexpr std::size_t kAttributeEntryFixedBytes = 11;
inline constexpr std::size_t kMaxAttributeNameBytes = 128;

// Resource fork states, the ledger's "resource_fork_state" values.
inline constexpr std::string_view kNoResourceFork = "NONE";
inline constexpr std::string_view kResourceForkPresent = "PRESENT";

}  // namespace morve::appledouble
