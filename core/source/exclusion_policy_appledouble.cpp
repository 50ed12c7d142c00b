/*
 * Accepts a "._" companion only when it is a well-formed AppleDouble file whose entries are a
 * resource fork and Finder metadata, and tells whether the fork holds bytes. The overloads that
 * take a path walk down to its folder first, then hand a folder descriptor and a name to the
 * others. Header, descriptor table and Finder data are read through a single descriptor, and each
 * step relies on bounds proved by the one before. Refusals are thrown: policy for a shape that
 * does not fit, sourceDrift for a companion that cannot be reached or whose status differs at the
 * end.
 */
#include "core/source/exclusion_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/source/appledouble.h"
#include "core/source/manifest_entry_checks.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

using Code = V2FrozenManifestErrorCode;
namespace ad = appledouble;

// O_NONBLOCK: a FIFO put in a companion's place must not hold the open; its
// status then refuses it before anything is read.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
// O_NOFOLLOW makes the open fail when the companion is a link, and O_NOCTTY keeps a terminal
// device from becoming the controlling terminal.
constexpr int kCompanionFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

[[noreturn]] void fail(Code code) { throw V2FrozenManifestError(code); }

void require(bool condition, Code code) {
  if (!condition) fail(code);
}

// An extent [start, end) of the companion's bytes.
using Extent = std::pair<std::uint64_t, std::uint64_t>;

// Once sorted by start, comparing neighbours is enough to find any overlap. Touching extents pass:
// [50, 82) with [82, 100) is fine, [50, 82) with [81, 100) is not.
bool disjoint(std::vector<Extent> extents) {
  std::sort(extents.begin(), extents.end());
  for (std::size_t i = 1; i < extents.size(); ++i) {
    if (extents[i].first < extents[i - 1].second) return false;
  }
  return true;
}

// Does no bounds check; the caller must have proved that at + 1 is inside `bytes`. The bytes 0x01
// 0x02 give 258.
std::uint16_t bigEndian16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t bigEndian32(const Bytes& bytes, std::size_t at) {
  // Each byte is widened to unsigned before its shift, because a promoted int holding 0x80 or more
  // would reach the sign bit when shifted by 24.
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

// One positioned read of at most `count` bytes; what it returned, which may
// be short.
Bytes readAt(int fd, std::uint64_t offset, std::size_t count) {
  Bytes bytes(count);
  ssize_t read = 0;
  do {
    read = ::pread(fd, bytes.data(), count, static_cast<off_t>(offset));
  } while (read < 0 && errno == EINTR);
  // A read error becomes an empty result, so callers see it as a short read.
  bytes.resize(read < 0 ? 0 : static_cast<std::size_t>(read));
  return bytes;
}

// A short read is refused rather than continued, so later code may index up to `count` without
// checking again.
Bytes readExactly(int fd, std::uint64_t offset, std::size_t count) {
  Bytes bytes = readAt(fd, offset, count);
  require(bytes.size() == count, Code::policy);
  return bytes;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

// The change time is compared too, since a writer can set the modification time back but not the
// change time through the same call.
bool unchanged(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && sameTime(a.st_mtim, b.st_mtim) && sameTime(a.st_ctim, b.st_ctim);
}

std::optional<struct stat> statusOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return status;
}

void checkHeader(const Bytes& header) {
  require(bigEndian32(header, 0) == ad::kMagic && bigEndian32(header, 4) == ad::kVersion,
          Code::policy);
  const std::string_view filler(reinterpret_cast<const char*>(header.data()) + ad::kFillerOffset,
                                ad::kFillerBytes);
  // Two fillers pass: the Mac text, or nothing but zero bytes, for which the search finds no other
  // character.
  require(filler == ad::kMacFiller || filler.find_first_not_of('\0') == std::string_view::npos,
          Code::policy);
}

// The folder holding the last component of the absolute `path` and that
// component's name, reached from "/" one component at a time without
// following a link; nothing when a component is missing, not a folder or a
// link, or the path is not plainly absolute.
std::optional<std::pair<UniqueFd, std::string>> openContainingFolder(const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  const std::vector<std::string> components = splitPath(std::string_view(path).substr(1));
  for (const std::string& component : components) {
    if (component.empty() || component == "." || component == "..") return std::nullopt;
  }
  UniqueFd folder(::open("/", kFolderFlags));
  for (std::size_t i = 0; folder.valid() && i + 1 < components.size(); ++i) {
    // O_NOFOLLOW guards only the last component of an open, so each folder is opened on its own.
    // For "/a/b/c" this opens a, then b, and "c" is returned as the name.
    folder = UniqueFd(::openat(folder.get(), components[i].c_str(), kFolderFlags));
  }
  if (!folder.valid()) return std::nullopt;
  return std::make_pair(std::move(folder), components.back());
}

// Checks the extended attributes that follow the Finder info. Offsets stored in the area count
// from the start of the file, while `bytes_` starts at `entryOffset_`, so the two must be
// converted before they are compared. It keeps a reference to the bytes, which must outlive it,
// and collects names and values, so one object serves one check.
class AttributeArea {
 public:
  AttributeArea(const Bytes& bytes, std::uint64_t entryOffset)
      : bytes_(bytes), entryOffset_(entryOffset) {}

  void check(std::uint64_t entryLength, std::uint64_t fileSize) {
    // Must run first: it proves that the count can be read and sets the data range that
    // checkAttribute tests values against.
    checkAreaHeader(entryLength, fileSize);
    std::size_t cursor = ad::kAttributeHeaderEnd;
    const std::uint16_t count = bigEndian16(bytes_, ad::kAttributeCountOffset);
    for (std::uint16_t i = 0; i < count; ++i) cursor = checkAttribute(cursor);
    // The cursor counts from the entry, so the entry's offset is added: the list of attributes
    // must end before the values begin.
    require(entryOffset_ + cursor <= dataStart_, Code::policy);
    require(disjoint(values_), Code::policy);
  }

 private:
  void checkAreaHeader(std::uint64_t entryLength, std::uint64_t fileSize) {
    // The size test stands first because the later operands index into the bytes.
    require(bytes_.size() >= ad::kAttributeHeaderEnd && bytes_[ad::kFinderInfoBytes] == 0 &&
                bytes_[ad::kFinderInfoBytes + 1] == 0 &&
                bigEndian32(bytes_, ad::kAttributeMagicOffset) == ad::kAttributeMagic,
            Code::policy);
    const std::uint64_t totalSize = bigEndian32(bytes_, ad::kTotalSizeOffset);
    dataStart_ = bigEndian32(bytes_, ad::kDataStartOffset);
    // The sum is made in 64 bits, so two large 32-bit numbers cannot wrap round to a small end.
    dataEnd_ = dataStart_ + bigEndian32(bytes_, ad::kDataLengthOffset);
    const std::uint64_t headerEnd = entryOffset_ + ad::kAttributeHeaderEnd;
    const bool reservedZero = std::all_of(bytes_.begin() + ad::kReservedOffset,
                                          bytes_.begin() + ad::kReservedOffset + ad::kReservedBytes,
                                          [](std::uint8_t byte) { return byte == 0; });
    // Nests the ranges: values start after the area's header and end inside both the entry and the
    // declared total, which itself fits in the file.
    require(totalSize <= fileSize && totalSize >= headerEnd && dataStart_ >= headerEnd &&
                dataEnd_ <= entryOffset_ + entryLength && dataEnd_ <= totalSize && reservedZero &&
                bigEndian16(bytes_, ad::kAttributeFlagsOffset) == 0 &&
                bigEndian16(bytes_, ad::kAttributeCountOffset) <= ad::kMaxAttributeCount,
            Code::policy);
  }

  // Checks the attribute entry at `cursor`; where the next one starts.
  std::size_t checkAttribute(std::size_t cursor) {
    require(cursor + ad::kAttributeEntryFixedBytes <= bytes_.size(), Code::policy);
    const std::uint64_t valueOffset = bigEndian32(bytes_, cursor);
    const std::uint64_t valueLength = bigEndian32(bytes_, cursor + 4);
    const std::uint16_t flags = bigEndian16(bytes_, cursor + 8);
    const std::size_t nameLength = bytes_[cursor + 10];
    const std::size_t nameStart = cursor + ad::kAttributeEntryFixedBytes;
    require(nameLength >= 1 && nameLength <= ad::kMaxAttributeNameBytes &&
                nameStart + nameLength <= bytes_.size(),
            Code::policy);
    const std::string_view name(reinterpret_cast<const char*>(bytes_.data()) + nameStart,
                                nameLength);
    // The stored length counts the closing NUL, so "abc" has length 4. An earlier NUL, or none at
    // all, gives a position other than the last and is refused.
    require(name.find('\0') == nameLength - 1, Code::policy);
    const std::string text(name.substr(0, nameLength - 1));
    // Only listed names pass, and a name seen before fails because the insert reports it as
    // already present.
    require(isValidUtf8(text) &&
                V2FrozenManifestEntryChecks::nonPayloadXattrNames().contains(text) &&
                names_.insert(text).second && flags == 0,
            Code::policy);
    require(valueOffset >= dataStart_ && valueOffset + valueLength <= dataEnd_, Code::policy);
    // An empty value must still lie in the data range but takes no part in the overlap test.
    if (valueLength > 0) values_.emplace_back(valueOffset, valueOffset + valueLength);
    // Rounds the entry's size up to a multiple of 4: 21 becomes 24, and 24 stays. The result may
    // pass the end of the bytes; the next call's first test, or the final comparison with the data
    // start, deals with that.
    return cursor + ((ad::kAttributeEntryFixedBytes + nameLength + 3) & ~std::size_t{3});
  }

  const Bytes& bytes_;
  const std::uint64_t entryOffset_;
  std::uint64_t dataStart_ = 0;
  std::uint64_t dataEnd_ = 0;
  std::set<std::string> names_;
  std::vector<Extent> values_;
};

}  // namespace

void V2AcceptedExclusionPolicy::regularPair(int directory, const std::string& name) {
  // "._photo" needs "photo" beside it; a bare "._" has no partner to look for.
  require(name.starts_with("._") && name.size() > 2, Code::policy);
  struct stat partner {};
  // The status is that of the name itself, so a link as partner is neither a file nor a folder and
  // is refused.
  require(::fstatat(directory, name.substr(2).c_str(), &partner, AT_SYMLINK_NOFOLLOW) == 0 &&
              (S_ISREG(partner.st_mode) || S_ISDIR(partner.st_mode)),
          Code::policy);
}

void V2AcceptedExclusionPolicy::regularPair(const std::string& path) {
  const auto location = openContainingFolder(path);
  require(location.has_value(), Code::policy);
  regularPair(location->first.get(), location->second);
}

std::string V2AcceptedExclusionPolicy::appleDoubleResource(const std::string& path,
                                                           const struct stat& observed) {
  const auto location = openContainingFolder(path);
  require(location.has_value(), Code::sourceDrift);
  return appleDoubleResource(location->first.get(), location->second, observed);
}

// `observed` is the status the caller took earlier. Identity and size are compared before reading,
// and the times as well once all reads are done.
std::string V2AcceptedExclusionPolicy::appleDoubleResource(int directory, const std::string& name,
                                                           const struct stat& observed) {
  const UniqueFd companion(::openat(directory, name.c_str(), kCompanionFlags));
  require(companion.valid(), Code::sourceDrift);
  const auto opened = statusOf(companion.get());
  require(opened && S_ISREG(opened->st_mode) && sameFile(*opened, observed) &&
              opened->st_size >= static_cast<off_t>(ad::kMinimumFileBytes),
          Code::policy);
  const auto size = static_cast<std::uint64_t>(opened->st_size);

  const Bytes header = readExactly(companion.get(), 0, ad::kHeaderBytes);
  checkHeader(header);
  const std::uint32_t count = bigEndian16(header, ad::kEntryCountOffset);
  // Computed before the count is checked, which is harmless: a 16-bit count times the descriptor
  // size is taken in 64 bits.
  const std::uint64_t tableEnd = ad::kHeaderBytes + std::uint64_t{ad::kDescriptorBytes} * count;
  require(count >= 1 && count <= ad::kMaxEntryCount && size >= tableEnd, Code::policy);

  const Bytes table = readExactly(companion.get(), ad::kHeaderBytes, ad::kDescriptorBytes * count);
  std::string_view state = ad::kNoResourceFork;
  std::set<std::uint32_t> seen;
  std::vector<Extent> extents;
  for (std::size_t at = 0; at < table.size(); at += ad::kDescriptorBytes) {
    const std::uint32_t id = bigEndian32(table, at);
    const std::uint64_t offset = bigEndian32(table, at + 4);
    const std::uint64_t length = bigEndian32(table, at + 8);
    // The order matters: offset <= size is tested before size - offset, which would otherwise
    // wrap. With size 1000 and offset 900, length 100 passes and 101 fails.
    require((id == ad::kResourceForkId || id == ad::kFinderInfoId) && seen.insert(id).second &&
                offset >= tableEnd && offset <= size && length <= size - offset,
            Code::policy);
    // An empty entry claims no bytes; if kept, [60, 60) would count as overlapping [50, 80).
    if (length > 0) extents.emplace_back(offset, offset + length);
    if (id == ad::kResourceForkId && length > 0) state = ad::kResourceForkPresent;
    if (id == ad::kFinderInfoId) finderMetadata(companion.get(), offset, length, size);
  }
  require(disjoint(extents), Code::policy);

  const auto after = statusOf(companion.get());
  // Compared with the caller's status rather than `opened`, so a change between that earlier look
  // and the open is caught too.
  require(after && unchanged(*after, observed), Code::sourceDrift);
  return std::string(state);
}

void V2AcceptedExclusionPolicy::finderMetadata(int fd, std::uint64_t offset, std::uint64_t length,
                                               std::uint64_t size) {
  require(length >= ad::kFinderInfoBytes, Code::policy);
  const Bytes bytes = readExactly(
      fd, offset,
      static_cast<std::size_t>(std::min<std::uint64_t>(length, ad::kMaxFinderInfoRead)));
  require((bigEndian16(bytes, ad::kFinderFlagsOffset) & ad::kAliasFlag) == 0, Code::policy);
  // Exactly the Finder info means no attributes. Anything longer must hold a complete attribute
  // header, so a few stray bytes are refused.
  if (length == ad::kFinderInfoBytes) return;
  AttributeArea(bytes, offset).check(length, size);
}

}  // namespace morve
