// The source reader's configuration: each scope's bytes as Marnock always
// wrote them, read back whole; a document of no scope or no source refused
// naming its member, every other member tolerated as absent.
#include "core/protocol/source_reader_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/malformed_document.h"

namespace morve {
namespace {

// Checks how a SourceReaderConfiguration is written, read back and refused, starting from two
// valid configurations, one for a physical disk and one for an image file. The first test fixes
// the encoded text and the round trip. The second damages the scope or the source member and
// expects a MalformedDocument naming it. The third damages the remaining members in turn and
// expects the same configuration with just that member unset.
const std::string kIdentity(64, 'a');
const std::string kGeneration(64, 'b');
const std::string kSerial(64, 'c');

// Sets every member a disk can have, so that unsetting any one of them changes the value. The
// capacity 1 << 30 is the 1073741824 found in the encoded text.
SourceReaderConfiguration physical() {
  return SourceReaderConfiguration{
      .source = SourceReaderConfiguration::PhysicalDisk{.wholeDisk = "sdc", .serialDigest = kSerial, .capacity = 1 << 30},
      .borrowSocket = "/tmp/morve-source-borrow-x/borrow",
      .stableIdentity = kIdentity,
      .generation = kGeneration,
      .kernel = "/b/vmlinuz",
      .initrd = "/b/initrd-source-inspector.cpio.gz"};
}

// Leaves kernel and initrd unset, which shows in the encoded text as absent keys and not as nulls.
SourceReaderConfiguration owned() {
  return SourceReaderConfiguration{.source = SourceReaderConfiguration::OwnedImage{"/home/u/source.img"},
                                   .borrowSocket = "/tmp/morve-source-borrow-y/borrow",
                                   .stableIdentity = kIdentity,
                                   .generation = kGeneration};
}

TEST(SourceReaderConfiguration, WritesEachScopesBytesAndReadsThemBack) {
  const SourceReaderConfiguration disk = physical();
  // The comparison is byte for byte: keys in alphabetical order, no spaces, and
  // allowHumanInteraction written even when false. In the JSON the disk's name is under bsd and
  // its serial digest under serial, so renaming a C++ member must not rename its key.
  EXPECT_EQ(disk.encode(),
            R"({"allowHumanInteraction":false,"borrowSocket":"/tmp/morve-source-borrow-x/borrow","bsd":"sdc",)"
            R"("capacity":1073741824,"generation":")" + kGeneration +
                R"(","initrd":"/b/initrd-source-inspector.cpio.gz","kernel":"/b/vmlinuz",)"
                R"("scope":"PHYSICAL_READ_ONLY","serial":")" + kSerial + R"(","stableIdentity":")" + kIdentity + R"("})");
  EXPECT_EQ(SourceReaderConfiguration::read(disk.toJson()), disk);
  // Only a true value proves that this member is read at all, because a missing one also ends up
  // as false.
  SourceReaderConfiguration interactive = disk;
  std::get<SourceReaderConfiguration::PhysicalDisk>(interactive.source).allowHumanInteraction = true;
  EXPECT_EQ(SourceReaderConfiguration::read(interactive.toJson()), interactive);

  const SourceReaderConfiguration image = owned();
  EXPECT_EQ(image.encode(), R"({"borrowSocket":"/tmp/morve-source-borrow-y/borrow","generation":")" + kGeneration +
                                R"(","scope":"OWNED_FILE","source":"/home/u/source.img","stableIdentity":")" +
                                kIdentity + R"("})");
  EXPECT_EQ(SourceReaderConfiguration::read(image.toJson()), image);

  // Takes one known key away and adds an unknown one. The result must still equal the disk, so an
  // unfamiliar key is ignored and not refused.
  Json quiet = disk.toJson();
  quiet.erase("allowHumanInteraction");
  quiet["cache"] = "/tmp/cache";
  EXPECT_EQ(SourceReaderConfiguration::read(quiet), disk) << "no interaction unless allowed; the reader's own defaults";
}

TEST(SourceReaderConfiguration, RefusesOnlyAScopeOrASourceThatIsNoneNamingTheMember) {
  struct Case {
    std::string what;
    Json document;
    std::string member;  // empty: the whole value
  };
  std::vector<Case> cases{{"an array", Json::array({1}), ""}, {"a text", Json("sdc"), ""}, {"null", Json(), ""}};
  // Both helpers take the document by value and edit that copy, so the good documents stay intact
  // for the cases that follow.
  const auto without = [](Json document, const std::string& key) {
    document.erase(key);
    return document;
  };
  const auto with = [](Json document, const std::string& key, Json value) {
    document[key] = std::move(value);
    return document;
  };
  for (const Json& good : {physical().toJson(), owned().toJson()}) {
    const std::string scope = good["scope"];
    cases.push_back({scope + " without scope", without(good, "scope"), "scope"});
    cases.push_back({scope + " scope a number", with(good, "scope", 5), "scope"});
    // The scope is matched by exact spelling; lower case is refused like any unknown scope.
    cases.push_back({scope + " in lower case", with(good, "scope", "physical_read_only"), "scope"});
  }
  const Json disk = physical().toJson();
  cases.push_back({"a disk without its name", without(disk, "bsd"), "bsd"});
  cases.push_back({"a disk named by a number", with(disk, "bsd", 3), "bsd"});
  // The scope alone decides which source member is required. With PHYSICAL_READ_ONLY, an image
  // path under source does not stand in for the missing name, and the error still names bsd.
  cases.push_back({"a disk without its name, beside an image", with(without(disk, "bsd"), "source", "/i"), "bsd"});
  cases.push_back({"an image without its file", without(owned().toJson(), "source"), "source"});
  cases.push_back({"an image file that is no text", with(owned().toJson(), "source", Json::array()), "source"});
  for (const Case& c : cases) {
    try {
      SourceReaderConfiguration::read(c.document);
      ADD_FAILURE() << c.what << " was read";
    } catch (const MalformedDocument& malformed) {
      // The member lets a caller tell which key was at fault without parsing the message, so it is
      // compared exactly, while the message is only held to its prefix.
      EXPECT_EQ(malformed.member(), c.member) << c.what;
      EXPECT_TRUE(std::string(malformed.what()).starts_with("source reader configuration: ")) << malformed.what();
    }
  }
}

// Every other member is refused, or matched, where the reader uses it, by
// that step's own code; read here, one missing or of another type is
// absent, and an interaction is allowed only by the boolean true.
TEST(SourceReaderConfiguration, ReadsEveryOtherMemberMissingOrOfAnotherTypeAsAbsent) {
  for (const Json& value : {Json(), Json(5), Json("1073741824"), Json(-1), Json(0.5), Json::array()}) {
    // Each value is tried once in place of the member and once with the member erased. In the
    // erased pass the value never enters the document, but it still decides which of the checks
    // below are skipped.
    for (const bool present : {false, true}) {
      const auto changed = [&](Json document, const std::string& key) {
        if (present) {
          document[key] = value;
        } else {
          document.erase(key);
        }
        return document;
      };
      const std::string how = present ? value.dump() : "missing";
      for (const SourceReaderConfiguration& good : {physical(), owned()}) {
        for (const std::string key : {"borrowSocket", "stableIdentity", "generation", "kernel", "initrd"}) {
          // Text is a valid form for these five members and would be read as their value, so it
          // cannot be expected to count as absent.
          if (value.is_string()) continue;
          SourceReaderConfiguration expected = good;
          // For the image, kernel and initrd are unset already, so resetting them changes nothing;
          // the case then shows that a bad value there is dropped too.
          if (key == "borrowSocket") expected.borrowSocket.reset();
          if (key == "stableIdentity") expected.stableIdentity.reset();
          if (key == "generation") expected.generation.reset();
          if (key == "kernel") expected.kernel.reset();
          if (key == "initrd") expected.initrd.reset();
          const SourceReaderConfiguration read = SourceReaderConfiguration::read(changed(good.toJson(), key));
          EXPECT_EQ(read, expected) << good.scope() << " " << key << " " << how;
          // Writing a configuration with an unset member and reading it again must leave that
          // member unset, so writing may not fill in a value of its own.
          EXPECT_EQ(SourceReaderConfiguration::read(read.toJson()), read) << "written as read: " << key << " " << how;
        }
      }
      const SourceReaderConfiguration disk = physical();
      SourceReaderConfiguration noSerial = disk;
      std::get<SourceReaderConfiguration::PhysicalDisk>(noSerial.source).serialDigest.reset();
      if (!value.is_string()) {
        EXPECT_EQ(SourceReaderConfiguration::read(changed(disk.toJson(), "serial")), noSerial) << how;
      }
      SourceReaderConfiguration noCapacity = disk;
      std::get<SourceReaderConfiguration::PhysicalDisk>(noCapacity.source).capacity.reset();
      // Of the values tried, only 5 is a valid capacity and is skipped. Null, -1, 0.5, the array
      // and even the text "1073741824" must leave the capacity unset: digits in a string are not
      // converted.
      if (!(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {  // else a capacity of its own
        EXPECT_EQ(SourceReaderConfiguration::read(changed(disk.toJson(), "capacity")), noCapacity) << how;
      }
      // No skip is needed here, since none of the values is a boolean. The number 5 in particular
      // must not count as true.
      EXPECT_EQ(SourceReaderConfiguration::read(changed(disk.toJson(), "allowHumanInteraction")), disk)
          << "no interaction unless the boolean true: " << how;
    }
  }
}

}  // namespace
}  // namespace morve
