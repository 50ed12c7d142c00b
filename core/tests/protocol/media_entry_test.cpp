// A disk of the runner's media answer written as the runner has always
// written it and read back as the application takes it.
#include "core/protocol/media_entry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

const std::string kSerial(64, 'a');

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
  MediaEntry unmounted = stick();
  unmounted.volume.reset();
  EXPECT_FALSE(unmounted.toJson().contains("volume"));
}

TEST(MediaEntry, AnIdentityGivenApartIsShownAndAMemberOutOfFormIsMissing) {
  const Json nested{{"wholeDisk", "sdc"},
                    {"bytes", "many"},
                    {"serialSHA256", std::string(64, 'f')},
                    {"mediaRegistryID", 12},
                    {"physicalID", {{"serialSHA256", kSerial}, {"mediaRegistryID", 77}}}};
  const std::optional<MediaEntry> read = MediaEntry::readLenient(nested);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->identity.serialSHA256, std::string(64, 'f'));
  EXPECT_EQ(read->identity.mediaRegistryID, 12u);
  EXPECT_EQ(read->shownIdentity(), (MediaIdentity{.serialSHA256 = kSerial, .mediaRegistryID = 77}));
  EXPECT_EQ(read->bytes, 0u);
  Json flat = nested;
  flat["physicalID"] = "none";
  EXPECT_EQ(MediaEntry::readLenient(flat)->shownIdentity(), read->identity) << "a physicalID that is no object";
  for (const Json& wrong : {Json(), Json::array(), Json{{"serialSHA256", kSerial}}, Json{{"wholeDisk", 5}}}) {
    EXPECT_FALSE(MediaEntry::readLenient(wrong).has_value()) << wrong.dump();
  }
}

}  // namespace
}  // namespace morve::RunnerMessages
