// The budget, the policy and the open-file lister's parser on byte vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/cleanup/open_file_listing.h"
#include "app/cleanup/source_cleanup_policy.h"

namespace morve::app {
namespace {

namespace Policy = SourceCleanupPolicy;

// Checks the parts that decide without a backend: the budget on a clock the test sets, the gate,
// the policy's rules for paths, descriptors and holders, and the parser of open-file listings.
// Listing builds the bytes field by field, parse reads them as the listing of kListed, and
// failureOf turns a refusal into a code to compare. Most refusals sit beside an accepted input
// that differs in one detail, so a rule that grows too strict shows up as well as one that grows
// too lax.
TEST(SourceCleanupBudget, LastsAtMostTwoSecondsAndNeverAfterCancel) {
  double now = 100;
  // Reads `now` by reference, so one assignment moves the time of all budgets made with it.
  const auto clock = [&] { return now; };
  // Asks for five seconds but gets two: made at 100, it still lasts at 101.999 and is over at 102.
  SourceCleanupBudget five(5, clock);
  SourceCleanupBudget negative(-1, clock);
  // Comparisons with NaN are false, so a plain clamp may let it through; it must count as no time
  // at all.
  SourceCleanupBudget notANumber(std::numeric_limits<double>::quiet_NaN(), clock);
  SourceCleanupBudget short_(0.4, clock);
  EXPECT_TRUE(five.available());
  EXPECT_FALSE(negative.available());
  EXPECT_FALSE(notANumber.available());
  EXPECT_TRUE(short_.available());
  // The end itself is already too late: 0.4 seconds from 100 are over at exactly 100.4.
  now = 100.4;
  EXPECT_FALSE(short_.available());
  now = 101.999;
  EXPECT_TRUE(five.available());
  now = 102;
  EXPECT_FALSE(five.available());

  now = 0;
  SourceCleanupBudget cancelled(1, clock);
  // The clock stands still and a whole second is left, so only the cancel can explain the refusals
  // below.
  cancelled.cancel();
  bool ran = false;
  EXPECT_FALSE(cancelled.available());
  // The callback must not run at all, since it is where a signal would be sent; an empty result
  // alone would not prove that.
  EXPECT_EQ(cancelled.withSignalPermission([&] { ran = true; return 0; }), std::nullopt);
  EXPECT_FALSE(ran);
}

// The refusals each change one value of the accepted combination, so none of them can hide behind
// another.
TEST(SourceCleanupSafety, PermitsOnlyOnVersion27WithPanelClosedAndNothingRunning) {
  EXPECT_TRUE((SourceCleanupSafety{27, true, false, false}).permitsCleanup());
  EXPECT_FALSE((SourceCleanupSafety{26, true, false, false}).permitsCleanup());
  EXPECT_FALSE((SourceCleanupSafety{28, true, false, false}).permitsCleanup());
  EXPECT_FALSE((SourceCleanupSafety{27, true, true, false}).permitsCleanup());
  EXPECT_FALSE((SourceCleanupSafety{27, true, false, true}).permitsCleanup());
  EXPECT_FALSE((SourceCleanupSafety{currentOsMajor(), true, false, false}).permitsCleanup())
      << "the gate never opens on a Linux kernel";
}

TEST(SourceCleanupPolicy, LexicalAbsolutePaths) {
  EXPECT_TRUE(Policy::lexicalAbsolute("/"));
  EXPECT_TRUE(Policy::lexicalAbsolute("/media/stick/DCP"));
  // In order: a doubled slash, a slash at the end, a dot part, a parent part, a relative path, a
  // control character, an empty path and a byte that is not valid UTF-8. "/" passes above although
  // it ends in a slash.
  for (const char* path : {"/a//b", "/a/", "/a/./b", "/a/../b", "a/b", "/a\tb", "", "/a\xff"}) {
    EXPECT_FALSE(Policy::lexicalAbsolute(path)) << path;
  }
}

// Fits the volume /media/stick in access, type and device, so a test changes just the property it
// is about.
SourceCleanupFD mxf(std::int64_t number, std::string path = "/media/stick/DCP/reel.mxf") {
  return {number, "r", "REG", 0x801, 77, std::move(path)};
}

TEST(SourceCleanupPolicy, MatchesOnlyReadOnlySourceMxfFilesOfTheVolume) {
  // One mount point is the beginning of the other's name, which a comparison without the
  // separating slash would confuse.
  const std::vector<SourceCleanupVolume> volumes = {{"/media/stick", "U", 0x801, 2}, {"/media/stick2", "V", 0x802, 2}};
  EXPECT_EQ(Policy::matchingVolume(mxf(3), volumes), volumes[0]);
  EXPECT_TRUE(Policy::matchingVolume(mxf(3, "/media/stick/DCP/REEL.MXF"), volumes));
  SourceCleanupFD writable = mxf(3), negative = mxf(-1), folder = mxf(3), other = mxf(3, "/media/stick/DCP/a.xml"),
                  elsewhere = mxf(3), prefix = mxf(3, "/media/stick2/a.mxf");
  writable.access = "u";
  folder.type = "DIR";
  elsewhere.device = 0x999;
  // The path begins with "/media/stick" but lies in /media/stick2, while the device is that of the
  // first volume. Path and device each fit a different volume, so neither may match.
  prefix.device = 0x801;
  for (const SourceCleanupFD& file : {writable, negative, folder, other, elsewhere, prefix}) {
    EXPECT_FALSE(Policy::matchingVolume(file, volumes)) << file.path;
  }
}

TEST(SourceCleanupPolicy, RelevantHoldsAreSortedSourceFilesWithNothingElseOfWeight) {
  const std::vector<SourceCleanupVolume> volumes = {{"/media/stick", "U", 0x801, 2}};
  const SourceCleanupFD library{4, "r", "REG", 0x10, 5, "/usr/lib/x86_64-linux-gnu/libc.so.6"};
  const SourceCleanupFD socket{5, "", "socket", 0, 0, "socket:[1]"};
  EXPECT_EQ(Policy::relevantFDs({}, volumes), std::nullopt);
  // Sockets and folders are not source files; a process without any source file gives no value,
  // not an empty list.
  EXPECT_EQ(Policy::relevantFDs({socket, {6, "r", "DIR", 1, 2, "/x"}}, volumes), std::nullopt);
  // Descriptors 4, 7 and 3 go in, and 3 and 7 come out: the library is dropped and the rest is
  // sorted by number, so two looks can be compared whatever their order.
  const auto relevant = Policy::relevantFDs({library, mxf(7, "/media/stick/b.mxf"), mxf(3)}, volumes);
  ASSERT_TRUE(relevant);
  ASSERT_EQ(relevant->size(), 2u);
  EXPECT_EQ((*relevant)[0].number, 3);
  EXPECT_EQ((*relevant)[1].number, 7);
  // One writable file, even on another device, voids the whole result, because the process may be
  // in the middle of work.
  EXPECT_EQ(Policy::relevantFDs({library, mxf(3), {8, "w", "REG", 9, 9, "/tmp/log"}}, volumes), std::nullopt);
  // What a revoked descriptor referred to is unknown, so it voids the result as well.
  EXPECT_EQ(Policy::relevantFDs({mxf(3), {9, "", kUnresolvedType, 0, 0, "(revoked)"}}, volumes), std::nullopt);
}

TEST(SourceCleanupPolicy, ClientUseNeedsTheProcessAmongItsHoldersAndNoOtherUser) {
  const SourceCleanupProcess process{40, 501, 1, 0, "/p"};
  // Raises no objection to any holder, so the refusals below come from clientUse's own checks.
  const auto accept = [](const SourceCleanupHolder&) { return SourceCleanupClientUse::noContraryEvidence; };
  EXPECT_EQ(Policy::clientUse(process, {}, accept), SourceCleanupClientUse::unavailable);
  // A holder list that lacks the process itself is incomplete, as the process is known to hold the
  // files; it cannot prove that nobody else does.
  EXPECT_EQ(Policy::clientUse(process, {{41, 501, {}}}, accept), SourceCleanupClientUse::unavailable);
  // Holder 41 belongs to user 502, not 501, and is refused although the callback would accept it.
  EXPECT_EQ(Policy::clientUse(process, {{40, 501, {}}, {41, 502, {}}}, accept), SourceCleanupClientUse::otherClient);
  EXPECT_EQ(Policy::clientUse(process, {{40, 501, {}}}, accept), SourceCleanupClientUse::noContraryEvidence);
}

TEST(SourceCleanupPolicy, ToleratedSystemMappings) {
  const std::optional<std::string> store = "/var/folders/x/0/com.apple.LaunchServices.dv/";
  EXPECT_TRUE(Policy::isLaunchServicesStore(*store + "com.apple.LaunchServices-1234-v2.csstore", store));
  // An additional version part, a letter in the number, an empty number and a subfolder: the name
  // must fit as a whole, not merely begin and end correctly.
  for (const char* name : {"com.apple.LaunchServices-12-v3-v4.csstore", "com.apple.LaunchServices-1a-v2.csstore",
                           "com.apple.LaunchServices--v2.csstore", "sub/com.apple.LaunchServices-1-v2.csstore"}) {
    EXPECT_FALSE(Policy::isLaunchServicesStore(*store + name, store)) << name;
  }
  EXPECT_FALSE(Policy::isLaunchServicesStore(*store + "com.apple.LaunchServices-1-v2.csstore")) << "no store here";
  const std::string cache = "/private/var/db/diagnostics/logd/.plist-cache.";
  // The ending may be letters and digits; 65 of them, an underscore or nothing at all is refused,
  // and so is the right path used as a working folder.
  EXPECT_TRUE(Policy::opaqueOSMapping(cache + "aB3x", "mem", "REG"));
  EXPECT_FALSE(Policy::opaqueOSMapping(cache + std::string(65, 'a'), "mem", "REG"));
  EXPECT_FALSE(Policy::opaqueOSMapping(cache + "a_b", "mem", "REG"));
  EXPECT_FALSE(Policy::opaqueOSMapping(cache, "mem", "REG"));
  EXPECT_FALSE(Policy::opaqueOSMapping(cache + "aB3x", "cwd", "REG"));

  const SourceCleanupProcess reader{9, 1, 1, 0, std::string(Policy::kPluginFormatReader)};
  const SourceCleanupProcess thumbnail{9, 1, 1, 0, std::string(Policy::kThumbnailExtension)};
  const std::optional<std::string> home = Policy::homeFolder();
  // Stops the test here, because the next line reads the value.
  ASSERT_TRUE(home);
  const std::string container = Policy::pluginReaderContainer(*home);
  // The container is tolerated as the working folder of the plug-in reader only; the same path is
  // refused for the thumbnail program.
  EXPECT_TRUE(Policy::extraMappedResource(container, "cwd", "DIR", reader));
  EXPECT_FALSE(Policy::extraMappedResource(container, "cwd", "DIR", thumbnail));
  EXPECT_TRUE(Policy::extraMappedResource("/private/var/db/timezone/tz/2024a.1.0/icutz/icutz44l.dat", "mem", "REG", thumbnail));
  EXPECT_TRUE(Policy::extraMappedResource(std::string(Policy::appleMXFPlugin()), "txt", "REG", thumbnail));
}

// A listing of process 4242 of user 501, as the lister writes it.
struct Listing {
  // The length is given because the text contains NUL bytes: "p4242" and "u501" with a NUL after
  // each make 11. Without it the string would end after the pid.
  std::string bytes = std::string("p4242\0u501\0", 11);

  Listing& field(char identifier, const std::string& value) {
    bytes += identifier;
    bytes += value;
    bytes += '\0';
    return *this;
  }
  Listing& file(const std::string& fd, const std::string& type, const std::string& path, const std::string& access = "r",
                const std::string& device = "0x1000010", const std::string& inode = "77") {
    // The line break closes the header or the record before; done adds the one that closes the
    // last record.
    bytes += '\n';
    field('f', fd).field('a', access).field('t', type).field('D', device).field('i', inode).field('n', path);
    return *this;
  }
  std::vector<std::uint8_t> done() const {
    std::string text = bytes + "\n";
    return {text.begin(), text.end()};
  }
};

// Pid and user equal those in Listing's header; a listing that names another process is refused.
const SourceCleanupProcess kListed{4242, 501, 1700000000, 5, "/usr/bin/helper"};

std::vector<SourceCleanupFD> parse(const std::vector<std::uint8_t>& bytes, const SourceCleanupResourceCheck& check = {}) {
  return SourceCleanupLsof::parse(bytes, kListed, check);
}

SourceCleanupFailure failureOf(const std::vector<std::uint8_t>& bytes, const SourceCleanupResourceCheck& check = {}) {
  try {
    parse(bytes, check);
  } catch (const SourceCleanupError& error) {
    return error.code();
  }
  // Reached only when nothing was thrown. The returned code is a filler, and the failure recorded
  // here fails the test even where `unavailable` was expected.
  ADD_FAILURE() << "the listing was accepted";
  return SourceCleanupFailure::unavailable;
}

TEST(SourceCleanupLsof, ReadsRegularFilesAndRevokedDescriptors) {
  Listing listing;
  listing.file("3", "REG", "/media/stick/DCP/reel.mxf").file("4", "REG", "/media/stick/b.mxf", "r", "1000010", "78");
  // Written by hand, because file() would add the type, device and inode that a revoked descriptor
  // lacks.
  listing.bytes += '\n';
  listing.field('f', "5").field('a', " ").field('n', "(revoked)");
  listing.file("6", "PIPE", "->0x1").file("7", "unix", "->0x2").file("8", "CHR", "/dev/null");
  listing.file("9", "socket", "socket:[12]").file("10", "pipe", "pipe:[13]").file("11", "anon_inode", "anon_inode:[eventfd]");
  listing.file("txt", "REG", "/usr/lib/dyld").file("cwd", "DIR", "/");
  const std::vector<SourceCleanupFD> files = parse(listing.done());
  // Three of the eleven records remain: two regular files and the revoked one. Pipes, sockets,
  // /dev/null, the program's own mapping and the working folder "/" are accepted but not returned.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (SourceCleanupFD{3, "r", "REG", 0x1000010, 77, "/media/stick/DCP/reel.mxf"}));
  EXPECT_EQ(files[1].device, files[0].device) << "with or without 0x";
  EXPECT_EQ(files[2], (SourceCleanupFD{5, "", kUnresolvedType, 0, 0, "(revoked)"}));
}

TEST(SourceCleanupLsof, RefusesListingsOfTheWrongForm) {
  const auto bytesOf = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    SourceCleanupFailure failure;
  };
  // The code tells the kinds apart: `malformed` for bytes that break the form, `unavailable` for a
  // well-formed descriptor of a kind that is not accepted, and `unsupportedMapping` for a mapping
  // or working folder that is not tolerated.
  std::vector<Case> cases = {
      {"empty", {}, SourceCleanupFailure::malformed},
      {"too long", std::vector<std::uint8_t>(kOpenFileListingMaxBytes + 1, '\n'), SourceCleanupFailure::malformed},
      {"bad end", bytesOf(std::string("p4242\0u501\0x", 13)), SourceCleanupFailure::malformed},
      {"no user", bytesOf(std::string("p4242\0\n", 7)), SourceCleanupFailure::malformed},
      {"other process", bytesOf(std::string("p4243\0u501\0\n", 12)), SourceCleanupFailure::malformed},
      {"field before f", bytesOf(std::string("p4242\0u501\0tREG\0\n", 17)), SourceCleanupFailure::malformed},
      {"two names", Listing().file("3", "REG", "/a/b.mxf").field('n', "/c").done(), SourceCleanupFailure::malformed},
      {"fd twice", Listing().file("3", "REG", "/a").file("3", "REG", "/b").done(), SourceCleanupFailure::malformed},
      {"relative", Listing().file("3", "REG", "a/b").done(), SourceCleanupFailure::malformed},
      {"doubled slash", Listing().file("3", "REG", "/a//b").done(), SourceCleanupFailure::malformed},
      {"inode 0", Listing().file("3", "REG", "/a", "r", "1", "0").done(), SourceCleanupFailure::malformed},
      {"numbered folder", Listing().file("3", "DIR", "/a").done(), SourceCleanupFailure::unavailable},
      {"terminal", Listing().file("3", "CHR", "/dev/pts/0").done(), SourceCleanupFailure::unavailable},
      {"unknown name", Listing().file("weird", "REG", "/a").done(), SourceCleanupFailure::malformed},
      {"cwd elsewhere", Listing().file("cwd", "DIR", "/home/u").done(), SourceCleanupFailure::unsupportedMapping},
      {"mapped file", Listing().file("mem", "REG", "/media/stick/a.mxf").done(), SourceCleanupFailure::unsupportedMapping},
  };
  Listing untyped;
  untyped.bytes += '\n';
  untyped.field('f', "3").field('n', "/a");
  cases.push_back({"no type", untyped.done(), SourceCleanupFailure::incompleteDescriptor});
  Listing revokedTyped;
  // The same name is accepted without a type in the test above; with one, the record contradicts
  // itself.
  revokedTyped.file("3", "DIR", "(revoked)");
  cases.push_back({"revoked with type", revokedTyped.done(), SourceCleanupFailure::unavailable});
  for (const Case& c : cases) EXPECT_EQ(failureOf(c.bytes), c.failure) << c.name;
}

TEST(SourceCleanupLsof, ExtraResourcesPassOnlyWhenTheCheckAcceptsThem) {
  const std::string timezone = "/private/var/db/timezone/tz/2024a/icutz/icutz44l.dat";
  const auto listing = Listing().file("mem", "REG", timezone).done();
  EXPECT_EQ(failureOf(listing), SourceCleanupFailure::unsupportedMapping);
  std::vector<std::string> asked;
  // An accepted mapping passes without becoming a descriptor, so the result is empty; `asked`
  // shows that the check saw the path exactly once.
  EXPECT_TRUE(parse(listing, [&](const std::string& path) { asked.push_back(path); return true; }).empty());
  EXPECT_EQ(asked, std::vector<std::string>{timezone});
  EXPECT_EQ(failureOf(listing, [](const std::string&) { return false; }), SourceCleanupFailure::unsupportedMapping);
}

TEST(SourceCleanupLsof, AcceptsAtMost2048Records) {
  Listing full;
  // Numbers 0 to 2047 fill the limit exactly; the record added below, number 2048, is one too
  // many.
  for (int number = 0; number < 2048; ++number) full.file(std::to_string(number), "REG", "/a/f" + std::to_string(number));
  EXPECT_EQ(parse(full.done()).size(), 2048u);
  full.file("2048", "REG", "/a/last");
  EXPECT_EQ(failureOf(full.done()), SourceCleanupFailure::limit);
}

}  // namespace
}  // namespace morve::app
