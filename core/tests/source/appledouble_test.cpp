/*
 * Tests the check that reads a "._" companion and tells whether it carries a resource fork, and
 * the check that such a companion has an ordinary partner. A table of byte-level cases goes
 * through stateOf, which writes the bytes into a fresh folder and turns either the returned state
 * or the refusal into one string. Two fixtures then work on real directory entries: one probes the
 * partner lookup, the other takes a companion's status, may alter the companion or that status,
 * and then runs the check. "sourceDrift" is expected for changed times or a companion that cannot
 * be opened, "policy" for the other refusals.
 */
#include "core/source/appledouble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/source/exclusion_policy.h"
#include "core/tests/source/exclusion_fixture.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using Policy = V2AcceptedExclusionPolicy;
using testing::AppleDoubleFile;
using testing::appleDoubleFile;
using testing::AppleDoubleSpec;
using testing::exclusionFailureOf;
using testing::linkStatus;
using testing::put16;
using testing::put32;
using testing::TemporaryFolder;
using testing::writeFile;
namespace fs = std::filesystem;

// Iterating the folder opens a descriptor of its own, which is counted too. The result is
// therefore only good for comparing two calls, where that extra one cancels out. It needs a
// mounted /proc.
std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The resource fork state of `bytes` written as "._movie.mxf" beside
// "movie.mxf", or the error case that refused it.
std::string stateOf(const Bytes& bytes) {
  TemporaryFolder folder;
  writeFile(folder.path() / "movie.mxf", "essence");
  const std::string companion = (folder.path() / "._movie.mxf").string();
  writeFile(companion, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Assigned only when the check returns. A refusal leaves it empty, so the failure has to be
  // looked at first.
  std::string state;
  const std::string failure = exclusionFailureOf(
      [&] { state = Policy::appleDoubleResource(companion, linkStatus(companion)); });
  return failure == "ACCEPTED" ? state : failure;
}

// One row of the table. The bytes come from a function, so each companion is built when its test
// runs and not when the table is made.
struct CompanionCase {
  std::string name;
  std::function<Bytes()> bytes;
  // Either a state the check returns ("NONE" or "PRESENT") or the name of the refusal. stateOf
  // folds both into one string, so one comparison covers them.
  std::string expected;
};

// Changes the specification before the file is laid out, and returns the offsets along with the
// bytes so that a case can go on to patch single fields.
AppleDoubleFile withSpec(const std::function<void(AppleDoubleSpec&)>& edit) {
  AppleDoubleSpec spec;
  edit(spec);
  return appleDoubleFile(spec);
}

// Patches the finished default companion. Nothing is laid out again, so a changed length or offset
// contradicts the rest of the file, which is what most refusal cases need. Use specified() for a
// variant that should stay consistent.
Bytes edited(const std::function<void(AppleDoubleFile&)>& edit) {
  AppleDoubleFile file = appleDoubleFile();
  edit(file);
  return file.bytes;
}

Bytes specified(const std::function<void(AppleDoubleSpec&)>& edit) { return withSpec(edit).bytes; }

// Offsets of the second attribute entry's fields, in a companion whose
// first attribute is "com.apple.quarantine" (an entry of 32 bytes).
constexpr std::size_t kSecondAttribute = 32;

// The raw offsets follow the AppleDouble layout: a header of 26 bytes with the entry count at 24,
// then descriptors of 12 bytes holding id, offset and length. The first descriptor, Finder
// information, has these at 26, 30 and 34; the second, the resource fork, at 38, 42 and 46, so a
// table of two ends at 50. Inside the Finder entry, 32 bytes of information and 2 of padding come
// before the attribute header, which runs from 34 to 70, where the attribute entries begin.
std::vector<CompanionCase> companionCases() {
  return {
      {"MacCompanionWithQuarantine", [] { return appleDoubleFile().bytes; }, "NONE"},
      {"FinderInformationAlone", [] { return specified([](auto& s) { s.attributeArea = false; }); },
       "NONE"},
      {"ZeroFiller", [] { return specified([](auto& s) { s.filler = std::string(16, '\0'); }); },
       "NONE"},
      {"EveryNonPayloadAttribute",
       [] {
         // The quarantine value has 0 bytes here, so the row also shows that an empty value is
         // accepted.
         return specified([](auto& s) {
           s.attributes = {{"com.apple.FinderInfo", 32},
                           {"com.apple.macl", 72},
                           {"com.apple.provenance", 11},
                           {"com.apple.quarantine", 0}};
         });
       },
       "NONE"},
      {"EmptyResourceFork", [] { return specified([](auto& s) { s.resourceForkBytes = 0; }); },
       "NONE"},
      {"ResourceForkOfOneByteTouchingFinderInfo",
       [] { return specified([](auto& s) { s.resourceForkBytes = 1; }); }, "PRESENT"},
      {"OnlyAResourceFork",
       [] {
         // Turns the first descriptor into the only one and gives it id 2, a resource fork of 5
         // bytes. Its offset still points at the former Finder information, which now counts as
         // fork content.
         return edited([](auto& f) {
           put16(f.bytes, 24, 1);
           put32(f.bytes, 26, 2);
           put32(f.bytes, 34, 5);
         });
       },
       "PRESENT"},
      {"OtherFiller", [] { return specified([](auto& s) { s.filler = "Netatalk        "; }); },
       "policy"},
      {"BadMagic", [] { return edited([](auto& f) { put32(f.bytes, 0, 0xdeadbeef); }); }, "policy"},
      {"AppleSingleMagic", [] { return edited([](auto& f) { put32(f.bytes, 0, 0x00051600); }); },
       "policy"},
      {"VersionOne", [] { return edited([](auto& f) { put32(f.bytes, 4, 0x00010000); }); },
       "policy"},
      {"NoEntries", [] { return edited([](auto& f) { put16(f.bytes, 24, 0); }); }, "policy"},
      {"MoreThan1024Entries",
       [] {
         // 1025 descriptors need 26 + 12 * 1025 = 12326 bytes. The file is made longer than that,
         // so the table is not cut short and the count itself is what exceeds the limit.
         return edited([](auto& f) {
           put16(f.bytes, 24, 1025);
           f.bytes.resize(26 + 12 * 1025 + 64, 0);
         });
       },
       "policy"},
      {"EntryTableCutShort",
       [] {
         // Three descriptors would end at 26 + 3 * 12 = 62, but the file stops at 38, right after
         // the first one. The next row cuts one byte more, so not even one descriptor is complete.
         return edited([](auto& f) {
           put16(f.bytes, 24, 3);
           f.bytes.resize(38);
         });
       },
       "policy"},
      {"ShorterThanHeaderAndOneDescriptor",
       [] { return edited([](auto& f) { f.bytes.resize(37); }); }, "policy"},
      {"DataForkEntry", [] { return edited([](auto& f) { put32(f.bytes, 38, 1); }); }, "policy"},
      {"UnknownEntryId", [] { return edited([](auto& f) { put32(f.bytes, 38, 4); }); }, "policy"},
      {"TwoFinderInformationEntries", [] { return edited([](auto& f) { put32(f.bytes, 38, 9); }); },
       "policy"},
      {"EntryInsideTheDescriptorTable",
       [] { return edited([](auto& f) { put32(f.bytes, 42, 40); }); }, "policy"},
      {"EntryStartingBeyondTheFile",
       [] {
         // One past the size, because an offset equal to the size is still valid for an empty
         // entry, as with the default fork at the end of the file.
         return edited(
             [](auto& f) { put32(f.bytes, 42, static_cast<std::uint32_t>(f.bytes.size() + 1)); });
       },
       "policy"},
      {"EntryRunningPastTheFile",
       [] {
         return edited([](auto& f) { put32(f.bytes, 46, 1); });  // resource fork at the very end
       },
       "policy"},
      {"ResourceForkOverlappingFinderInformation",
       [] {
         // Moving the fork back by one byte makes it share exactly the last byte of the Finder
         // entry. The one-byte fork further up, which only touches that entry, is accepted.
         AppleDoubleFile f = withSpec([](auto& s) { s.resourceForkBytes = 8; });
         put32(f.bytes, 42, static_cast<std::uint32_t>(f.resourceOffset - 1));
         return f.bytes;
       },
       "policy"},
      {"AliasFlagOnFinderInformationAlone",
       [] {
         return specified([](auto& s) {
           s.attributeArea = false;
           s.finderFlags = 0x8000;
         });
       },
       "policy"},
      {"OtherFinderFlags",
       [] {
         // Same layout as the row before with another flag bit, so the alias bit alone accounts
         // for the refusal there.
         return specified([](auto& s) {
           s.attributeArea = false;
           s.finderFlags = 0x4000;
         });
       },
       "NONE"},
      {"FinderInformationOf31Bytes",
       [] {
         // Only the recorded length shrinks, to one byte less than the 32 that Finder information
         // takes.
         AppleDoubleFile f = withSpec([](auto& s) { s.attributeArea = false; });
         put32(f.bytes, 34, 31);
         return f.bytes;
       },
       "policy"},
      {"FinderInformationWithoutCompleteAttributeHeader",
       [] {
         AppleDoubleFile f = withSpec([](auto& s) { s.attributeArea = false; });
         // The entry grows from 32 to 69 bytes, one short of the 70 at which the attribute header
         // ends. The fork's offset moves along to the new end, otherwise the two entries would
         // overlap and the file could be refused for that instead.
         f.bytes.resize(f.bytes.size() + 37, 0);
         put32(f.bytes, 34, 69);
         put32(f.bytes, 42, static_cast<std::uint32_t>(f.finderOffset + 69));
         return f.bytes;
       },
       "policy"},
      {"AttributeHeaderMagicWrong",
       [] { return edited([](auto& f) { put32(f.bytes, f.finderOffset + 34, 0x41545453); }); },
       "policy"},
      {"PaddingNotZero", [] { return edited([](auto& f) { f.bytes[f.finderOffset + 33] = 1; }); },
       "policy"},
      {"ReservedWordNotZero",
       [] { return edited([](auto& f) { f.bytes[f.finderOffset + 60] = 1; }); }, "policy"},
      {"AttributeAreaFlagsNotZero",
       [] { return edited([](auto& f) { put16(f.bytes, f.finderOffset + 66, 1); }); }, "policy"},
      {"MoreThan128Attributes",
       [] { return edited([](auto& f) { put16(f.bytes, f.finderOffset + 68, 129); }); }, "policy"},
      {"TotalSizeBeyondTheFile",
       [] {
         // The total size is compared as a position from the start of the file, so one more than
         // the file's size is the smallest value that lies beyond it.
         return edited([](auto& f) {
           put32(f.bytes, f.finderOffset + 42, static_cast<std::uint32_t>(f.bytes.size() + 1));
         });
       },
       "policy"},
      {"DataAreaBeyondTheEntry",
       [] { return edited([](auto& f) { put32(f.bytes, f.finderOffset + 50, 9); }); }, "policy"},
      {"AttributeEntriesRunningIntoTheData",
       [] {
         return edited([](auto& f) {
           // The data area starts 4 bytes earlier and is 4 bytes longer, so
           // every value still lies inside it, but the last attribute entry
           // now reaches into it.
           put32(f.bytes, f.finderOffset + 46, static_cast<std::uint32_t>(f.dataStart - 4));
           put32(f.bytes, f.finderOffset + 50, 12);
         });
       },
       "policy"},
      {"ResourceForkStoredAsAttribute",
       [] { return specified([](auto& s) {
              s.attributes = {{"com.apple.ResourceFork", 16}};
            }); },
       "policy"},
      {"UserAttributeCarriedAsPayload",
       [] { return specified([](auto& s) {
              s.attributes = {{"org.example.payload", 16}};
            }); },
       "policy"},
      {"HostNamedAttribute",
       [] { return specified([](auto& s) {
              s.attributes = {{"user.com.apple.quarantine", 8}};
            }); },
       "policy"},
      {"QuarantineTwice",
       [] {
         // Each entry would be acceptable alone; the repeated name is what is refused.
         return specified([](auto& s) {
           s.attributes = {{"com.apple.quarantine", 4}, {"com.apple.quarantine", 4}};
         });
       },
       "policy"},
      {"AttributeFlagsNotZero",
       [] { return edited([](auto& f) { put16(f.bytes, f.firstAttribute + 8, 1); }); }, "policy"},
      {"AttributeNameLengthZero",
       [] { return edited([](auto& f) { f.bytes[f.firstAttribute + 10] = 0; }); }, "policy"},
      {"AttributeNameWithInnerZero",
       [] { return edited([](auto& f) { f.bytes[f.firstAttribute + 11 + 9] = 0; }); }, "policy"},
      {"AttributeNameNotUtf8",
       [] { return edited([](auto& f) { f.bytes[f.firstAttribute + 11 + 3] = 0xff; }); }, "policy"},
      {"AttributeValueBeforeTheData",
       [] {
         // Value offsets count from the start of the file, like dataStart itself, so this value
         // begins one byte ahead of the data area.
         return edited([](auto& f) {
           put32(f.bytes, f.firstAttribute, static_cast<std::uint32_t>(f.dataStart - 1));
         });
       },
       "policy"},
      {"AttributeValueBeyondTheData",
       [] { return edited([](auto& f) { put32(f.bytes, f.firstAttribute + 4, 9); }); }, "policy"},
      {"AttributeValuesOverlapping",
       [] {
         AppleDoubleFile f = withSpec([](auto& s) {
           s.attributes = {{"com.apple.quarantine", 8}, {"com.apple.macl", 8}};
         });
         // The first value takes data bytes 0 to 7 and the second is moved to start at byte 4. The
         // step of 32 holds only while the first name is "com.apple.quarantine": 11 fixed bytes,
         // 20 of name and a closing zero.
         put32(f.bytes, f.firstAttribute + kSecondAttribute,
               static_cast<std::uint32_t>(f.dataStart + 4));
         return f.bytes;
       },
       "policy"},
      {"AttributeValuesTouching",
       [] {
         return specified([](auto& s) {
           s.attributes = {{"com.apple.quarantine", 8}, {"com.apple.macl", 8}};
         });
       },
       "NONE"},
      {"AttributeCountBeyondTheEntries",
       [] { return edited([](auto& f) { put16(f.bytes, f.finderOffset + 68, 2); }); }, "policy"},
  };
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of CompanionCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const CompanionCase& c, std::ostream* out) { *out << c.name; }

class CompanionTable : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(CompanionTable, TellsTheResourceForkStateOrRefuses) {
  EXPECT_EQ(stateOf(GetParam().bytes()), GetParam().expected);
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AppleDouble, CompanionTable, ::testing::ValuesIn(companionCases()),
                         [](const auto& info) { return info.param.name; });

TEST(AppleDouble, ChecksOnlyTheBoundedHeadOfALargeFinderInformationEntry) {
  // A Finder information entry of 70000 bytes with an empty attribute area:
  // its head is read and checked, the rest is never read.
  AppleDoubleFile f = appleDoubleFile({.attributeArea = false, .resourceForkEntry = false});
  const auto entryEnd = static_cast<std::uint32_t>(f.finderOffset + 70000);
  f.bytes.resize(entryEnd, 0);
  put32(f.bytes, 34, 70000);
  // Writes an attribute header by hand: the magic, a total size that reaches the entry's end, and
  // a data area starting right after the 70-byte head. The count and data length stay zero from
  // the resize.
  put32(f.bytes, f.finderOffset + 34, 0x41545452);
  put32(f.bytes, f.finderOffset + 42, entryEnd);
  put32(f.bytes, f.finderOffset + 46, static_cast<std::uint32_t>(f.finderOffset + 70));
  EXPECT_EQ(stateOf(f.bytes), "NONE");
}

class PairTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
  std::string pairFailure(const std::string& name) const {
    return exclusionFailureOf([&] { Policy::regularPair(path(name)); });
  }

  TemporaryFolder folder_;
};

TEST_F(PairTest, AcceptsARegularFileOrAFolderAsPartner) {
  // Only the partners are created, never the "._" files: the pair check judges the name and its
  // partner, not the companion itself.
  writeFile(folder_.path() / "reel.mxf", "x");
  fs::create_directories(folder_.path() / "sub");
  EXPECT_EQ(pairFailure("._reel.mxf"), "ACCEPTED");
  EXPECT_EQ(pairFailure("._sub"), "ACCEPTED");
}

TEST_F(PairTest, RefusesCompanionsWithoutAnOrdinaryPartner) {
  fs::create_symlink("/etc/hostname", folder_.path() / "linked");
  testing::makeFifo(folder_.path() / "pipe");
  // Nothing remains after the prefix, so there is no partner name to look up.
  EXPECT_EQ(pairFailure("._"), "policy");
  EXPECT_EQ(pairFailure("._missing"), "policy");
  EXPECT_EQ(pairFailure("._linked"), "policy");
  EXPECT_EQ(pairFailure("._pipe"), "policy");
  EXPECT_EQ(pairFailure("reel.mxf"), "policy");
}

TEST_F(PairTest, NeverLooksThroughALinkedFolder) {
  fs::create_directories(folder_.path() / "real");
  writeFile(folder_.path() / "real" / "reel.mxf", "x");
  fs::create_directory_symlink(folder_.path() / "real", folder_.path() / "alias");
  // The same file is reached both ways, so only the linked folder in the path can explain the
  // different results.
  EXPECT_EQ(pairFailure("real/._reel.mxf"), "ACCEPTED");
  EXPECT_EQ(pairFailure("alias/._reel.mxf"), "policy");
}

class CompanionFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(folder_.path() / "reel.mxf", "x");
    write(appleDoubleFile().bytes);
  }
  void write(const Bytes& bytes) const {
    writeFile(companion(),
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  std::string companion() const { return (folder_.path() / "._reel.mxf").string(); }
  // Takes the status as an argument so that a test can change the companion between the
  // observation and the check.
  std::string resourceFailure(const std::string& path, const struct stat& observed) const {
    return exclusionFailureOf([&] { Policy::appleDoubleResource(path, observed); });
  }

  TemporaryFolder folder_;
};

TEST_F(CompanionFileTest, RefusesACompanionThatGrewSinceItWasObserved) {
  const struct stat observed = linkStatus(companion());
  Bytes grown = appleDoubleFile().bytes;
  grown.push_back(0);
  write(grown);
  EXPECT_EQ(resourceFailure(companion(), observed), "policy");
}

TEST_F(CompanionFileTest, RefusesACompanionReplacedByAnotherFile) {
  const struct stat observed = linkStatus(companion());
  // The old file stays alive elsewhere, so the new one has another inode.
  fs::rename(companion(), folder_.path() / "kept");
  // Same bytes and size as before, so the refusal rests on the file's identity. It comes as
  // "policy", not as the drift that changed times alone would give.
  write(appleDoubleFile().bytes);
  EXPECT_EQ(resourceFailure(companion(), observed), "policy");
}

TEST_F(CompanionFileTest, ReportsDriftWhenTheCompanionChangedWhileRead) {
  // Same file and size, but the times no longer those observed: what the
  // final status comparison sees when the companion is rewritten in place.
  struct stat observed = linkStatus(companion());
  // The remainder keeps the nanoseconds in range: 999999999 becomes 0 and not an invalid
  // 1000000000.
  observed.st_mtim.tv_nsec = (observed.st_mtim.tv_nsec + 1) % 1'000'000'000;
  EXPECT_EQ(resourceFailure(companion(), observed), "sourceDrift");
}

TEST_F(CompanionFileTest, ReportsDriftForACompanionThatCannotBeOpened) {
  const struct stat observed = linkStatus(companion());
  fs::remove(companion());
  EXPECT_EQ(resourceFailure(companion(), observed), "sourceDrift");
  // The link leads to a readable file and its status is taken afresh, so the check would get
  // further if it followed links.
  fs::create_symlink(folder_.path() / "reel.mxf", companion());
  EXPECT_EQ(resourceFailure(companion(), linkStatus(companion())), "sourceDrift");
}

TEST_F(CompanionFileTest, RefusesAFifoWithoutWaitingForAWriter) {
  fs::remove(companion());
  // Opening a FIFO for reading normally blocks until a writer appears. None ever does here, so a
  // blocking open would hang the test instead of failing it.
  testing::makeFifo(companion());
  EXPECT_EQ(resourceFailure(companion(), linkStatus(companion())), "policy");
}

TEST_F(CompanionFileTest, LeavesNoDescriptorOpen) {
  const std::size_t before = openDescriptorCount();
  EXPECT_EQ(resourceFailure(companion(), linkStatus(companion())), "ACCEPTED");
  AppleDoubleFile bad = appleDoubleFile();
  put32(bad.bytes, 0, 0);
  write(bad.bytes);
  // The status is read again after the rewrite, so the wrong magic is refused and not a stale
  // observation. This covers the descriptor on the refusal path; the call above covers success.
  EXPECT_EQ(resourceFailure(companion(), linkStatus(companion())), "policy");
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(CompanionFileTest, ChecksTheCompanionInAnOpenFolder) {
  // The folder overloads take a name relative to this descriptor. It is only lent to them and must
  // stay open across both calls; UniqueFd closes it at the end of the test.
  const UniqueFd folder(::open(folder_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_EQ(Policy::appleDoubleResource(folder.get(), "._reel.mxf", linkStatus(companion())),
            "NONE");
  EXPECT_NO_THROW(Policy::regularPair(folder.get(), "._reel.mxf"));
}

}  // namespace
}  // namespace morve
