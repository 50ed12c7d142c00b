// The source reader's configuration: each scope's bytes as Marnock always
// wrote them, read back whole, and every malformed document refused naming
// its member.
#include "core/protocol/source_reader_configuration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/malformed_document.h"

namespace morve {
namespace {

const std::string kIdentity(64, 'a');
const std::string kGeneration(64, 'b');
const std::string kSerial(64, 'c');

SourceReaderConfiguration physical() {
  return SourceReaderConfiguration{
      .source = SourceReaderConfiguration::PhysicalDisk{.wholeDisk = "sdc", .serialDigest = kSerial, .capacity = 1 << 30},
      .borrowSocket = "/tmp/morve-source-borrow-x/borrow",
      .stableIdentity = kIdentity,
      .generation = kGeneration,
      .kernel = "/b/vmlinuz",
      .initrd = "/b/initrd-source-inspector.cpio.gz"};
}

SourceReaderConfiguration owned() {
  return SourceReaderConfiguration{.source = SourceReaderConfiguration::OwnedImage{"/home/u/source.img"},
                                   .borrowSocket = "/tmp/morve-source-borrow-y/borrow",
                                   .stableIdentity = kIdentity,
                                   .generation = kGeneration};
}

TEST(SourceReaderConfiguration, WritesEachScopesBytesAndReadsThemBack) {
  const SourceReaderConfiguration disk = physical();
  EXPECT_EQ(disk.encode(),
            R"({"allowHumanInteraction":false,"borrowSocket":"/tmp/morve-source-borrow-x/borrow","bsd":"sdc",)"
            R"("capacity":1073741824,"generation":")" + kGeneration +
                R"(","initrd":"/b/initrd-source-inspector.cpio.gz","kernel":"/b/vmlinuz",)"
                R"("scope":"PHYSICAL_READ_ONLY","serial":")" + kSerial + R"(","stableIdentity":")" + kIdentity + R"("})");
  EXPECT_EQ(SourceReaderConfiguration::read(disk.toJson()), disk);
  SourceReaderConfiguration interactive = disk;
  std::get<SourceReaderConfiguration::PhysicalDisk>(interactive.source).allowHumanInteraction = true;
  EXPECT_EQ(SourceReaderConfiguration::read(interactive.toJson()), interactive);

  const SourceReaderConfiguration image = owned();
  EXPECT_EQ(image.encode(), R"({"borrowSocket":"/tmp/morve-source-borrow-y/borrow","generation":")" + kGeneration +
                                R"(","scope":"OWNED_FILE","source":"/home/u/source.img","stableIdentity":")" +
                                kIdentity + R"("})");
  EXPECT_EQ(SourceReaderConfiguration::read(image.toJson()), image);

  Json quiet = disk.toJson();
  quiet.erase("allowHumanInteraction");
  quiet["cache"] = "/tmp/cache";
  EXPECT_EQ(SourceReaderConfiguration::read(quiet), disk) << "no interaction unless allowed; the reader's own defaults";
}

TEST(SourceReaderConfiguration, RefusesMalformedDocumentsNamingTheMember) {
  struct Case {
    std::string what;
    Json document;
    std::string member;  // empty: the whole value
  };
  std::vector<Case> cases{{"an array", Json::array({1}), ""}, {"a text", Json("sdc"), ""}, {"null", Json(), ""}};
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
    for (const std::string key : {"scope", "borrowSocket", "stableIdentity", "generation"}) {
      cases.push_back({scope + " without " + key, without(good, key), key});
      cases.push_back({scope + " " + key + " a number", with(good, key, 5), key});
    }
    for (const std::string key : {"kernel", "initrd"}) {
      cases.push_back({scope + " " + key + " null", with(good, key, nullptr), key});
    }
    cases.push_back({scope + " in lower case", with(good, "scope", "physical_read_only"), "scope"});
  }
  const Json disk = physical().toJson();
  for (const std::string key : {"bsd", "serial", "capacity"}) {
    cases.push_back({"a disk without " + key, without(disk, key), key});
  }
  for (const Json& capacity : {Json("1073741824"), Json(-1), Json(0.5), Json(nullptr)}) {
    cases.push_back({"a capacity of " + capacity.dump(), with(disk, "capacity", capacity), "capacity"});
  }
  cases.push_back({"an interaction that is no boolean", with(disk, "allowHumanInteraction", "true"),
                   "allowHumanInteraction"});
  cases.push_back({"a disk without its name, beside an image", with(without(disk, "bsd"), "source", "/i"), "bsd"});
  cases.push_back({"an image without its file", without(owned().toJson(), "source"), "source"});
  for (const Case& c : cases) {
    try {
      SourceReaderConfiguration::read(c.document);
      ADD_FAILURE() << c.what << " was read";
    } catch (const MalformedDocument& malformed) {
      EXPECT_EQ(malformed.member(), c.member) << c.what;
      EXPECT_TRUE(std::string(malformed.what()).starts_with("source reader configuration: ")) << malformed.what();
    }
  }
}

}  // namespace
}  // namespace morve
