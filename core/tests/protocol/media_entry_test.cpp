// A disk of the runner's media answer written as the runner has always
// written it and read back as the application takes it.
#include "core/protocol/media_entry.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

// One serial shared by the entry and the expected documents, 64 characters long.
const std::string kSerial(64, 'a');

// An entry with its optional facts filled in. The two registry numbers differ, and so do model and
// identityModel, so a value written under the wrong key would show.
MediaEntry stick() {
  return {.wholeDisk = "sdb",
          .model = "Cruzer",
          .vendor = "SanDisk",
          .serialTail = "4F21",
          .bytes = 4000000000ULL,
          .volume = "DCP",
          .currentFormat = "ext3",
          .needsExtProbe = true,
          .identity = {.serialSHA256 = kSerial,
                       .mediaRegistryID = 10,
                       .usbRegistryID = 110,
                       .exactBytes = 4000000000ULL,
                       .logicalSectorBytes = 512},
          .identityModel = "Cruzer Blade"};
}

// The identity's facts are written twice, flat beside the disk's other members and again under
// identity. The inner copy also has a model, which comes from identityModel and not from the
// entry's model.
TEST(MediaEntry, IsTheRunnersEntryAndReadsBackAsWritten) {
  const Json written = stick().toJson();
  EXPECT_EQ(written, (Json{{"wholeDisk", "sdb"},
                           {"model", "Cruzer"},
                           {"vendor", "SanDisk"},
                           {"serialTail", "4F21"},
                           {"bytes", 4000000000ULL},
                           {"volume", "DCP"},
                           {"currentFormat", "ext3"},
                           {"needsExtProbe", true},
                           {"serialSHA256", kSerial},
                           {"mediaRegistryID", 10},
                           {"usbRegistryID", 110},
                           {"exactBytes", 4000000000ULL},
                           {"logicalSectorBytes", 512},
                           {"identity",
                            {{"serialSHA256", kSerial},
                             {"mediaRegistryID", 10},
                             {"usbRegistryID", 110},
                             {"exactBytes", 4000000000ULL},
                             {"logicalSectorBytes", 512},
                             {"model", "Cruzer Blade"}}}}));
  EXPECT_EQ(MediaEntry::readLenient(written), stick());
  // A volume that is not set leaves its key out; it is not written as null.
  MediaEntry unmounted = stick();
  unmounted.volume.reset();
  EXPECT_FALSE(unmounted.toJson().contains("volume"));
}

TEST(MediaEntry, AnIdentityGivenApartIsShownAndAMemberOutOfFormIsMissing) {
  // The flat members and physicalID disagree on purpose, 12 against 77 for the registry number, so
  // each check shows which of the two was read.
  const Json nested{{"wholeDisk", "sdc"},
                    {"bytes", "many"},
                    {"serialSHA256", std::string(64, 'f')},
                    {"mediaRegistryID", 12},
                    {"physicalID", {{"serialSHA256", kSerial}, {"mediaRegistryID", 77}}}};
  const std::optional<MediaEntry> read = MediaEntry::readLenient(nested);
  ASSERT_TRUE(read.has_value());
  // The flat members fill identity, and physicalID does not override them. It is kept apart and
  // comes out through shownIdentity.
  EXPECT_EQ(read->identity.serialSHA256, std::string(64, 'f'));
  EXPECT_EQ(read->identity.mediaRegistryID, 12u);
  EXPECT_EQ(read->shownIdentity(), (MediaIdentity{.serialSHA256 = kSerial, .mediaRegistryID = 77}));
  // The text "many" is no number. It reads as 0 and the entry still stands.
  EXPECT_EQ(read->bytes, 0u);
  Json flat = nested;
  // With no usable physicalID, shownIdentity falls back to the flat identity.
  flat["physicalID"] = "none";
  EXPECT_EQ(MediaEntry::readLenient(flat)->shownIdentity(), read->identity) << "a physicalID that is no object";
  // The name of the disk is the one member an entry cannot do without: missing or not a text, it
  // leaves no entry.
  for (const Json& wrong : {Json(), Json::array(), Json{{"serialSHA256", kSerial}}, Json{{"wholeDisk", 5}}}) {
    EXPECT_FALSE(MediaEntry::readLenient(wrong).has_value()) << wrong.dump();
  }
}

// A number the runner did not give stays missing through the entry and is
// not written back as 0; one it gave as 0 is its own and stays 0.
TEST(MediaEntry, AnIdentityNumberNotGivenIsNotWrittenBack) {
  const struct {
    const char* why;
    // Null here means that the case leaves the member out, not that a null is sent.
    Json registry;
    std::optional<std::uint64_t> read;
  } cases[] = {
      {"given", 10, 10},
      {"given as 0", 0, 0},
      {"not given", nullptr, std::nullopt},
      {"out of form", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json listed = stick().toJson();
    // The number stands in two places, flat and under identity. Both go, so the case's own value
    // is the only one left to read.
    listed.erase("mediaRegistryID");
    listed["identity"].erase("mediaRegistryID");
    if (!c.registry.is_null()) listed["mediaRegistryID"] = c.registry;
    const std::optional<MediaEntry> entry = MediaEntry::readLenient(listed);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->identity.mediaRegistryID, c.read);
    const Json back = entry->toJson();
    // Both written copies must agree with what was read: a given 0 appears in each, while a
    // missing number or the refused -1 appears in neither.
    for (const Json* identity : {&back, &back["identity"]}) {
      EXPECT_EQ(identity->contains("mediaRegistryID"), c.read.has_value()) << back.dump();
      // The value is compared only when there is one, since an empty optional must not be
      // dereferenced.
      if (c.read) {
        EXPECT_EQ((*identity)["mediaRegistryID"], *c.read);
      }
    }
    // A second trip must lose nothing, so a missing number stays apart from a 0 for good.
    EXPECT_EQ(MediaEntry::readLenient(back), entry) << "read back as held";
  }
}

// A reply's list: its entries as read, one that names no disk left out;
// a reply without a list of objects lists nothing, not an empty listing.
TEST(MediaEntry, AReplysListIsReadOnceAndWrittenAsListed) {
  MediaEntry other = stick();
  other.wholeDisk = "sdc";
  other.identity.serialSHA256 = std::string(64, 'b');
  // The middle entry has a model but no disk. It drops out without spoiling the list, so three
  // listed give two read, in their order.
  const Json reply{{"accepted", true}, {"media", Json::array({stick().toJson(), Json{{"model", "?"}}, other.toJson()})}};
  EXPECT_EQ(readMediaList(reply), (std::vector<MediaEntry>{stick(), other}));
  EXPECT_EQ(toJson(*readMediaList(reply)), Json::array({stick().toJson(), other.toJson()}));
  // An empty array is a real listing of no disks, so the result holds an empty vector and is not
  // missing.
  EXPECT_EQ(readMediaList(Json{{"media", Json::array()}}), std::vector<MediaEntry>{});
  // An array holding a text instead of objects fails as a whole, unlike an object that merely
  // names no disk.
  for (const Json& none : {Json{{"accepted", true}}, Json{{"media", "sdb"}}, Json{{"media", Json::array({"sdb"})}},
                           Json::array()}) {
    EXPECT_FALSE(readMediaList(none).has_value()) << none.dump();
  }
}

}  // namespace
}  // namespace morve::RunnerMessages
