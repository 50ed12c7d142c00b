// The chosen disks written as the target snapshot takes them and read back,
// and the accepted snapshot's targets as Tarrow takes them: the disk's name
// under its one wire key, each entry that names no serial left out.
#include "core/protocol/target_selection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morve::RunnerMessages {
namespace {

// 64 characters, the length of a SHA-256 digest written in hex, so the serials have the right form
// while staying easy to tell apart.
const std::string kSerialA(64, 'a');
const std::string kSerialB(64, 'b');

TargetChoice stickA() {
  return {.wholeDisk = "sdb",
          .serialSHA256 = kSerialA,
          .mediaRegistryID = 10,
          .usbRegistryID = 110,
          .exactBytes = 4000000000ULL,
          .logicalSectorBytes = 512};
}

TEST(TargetSelection, IsWrittenUnderTheSnapshotsKeysAndReadsBackAsWritten) {
  const TargetSelection selection = {stickA()};
  const Json written = toJson(selection);
  // The outer list holds one element whose members are all pairs starting with a string, so the
  // JSON library builds an array of one object from it, not nested arrays.
  EXPECT_EQ(written, Json::array({{{"wholeBSD", "sdb"},
                                   {"serialSHA256", kSerialA},
                                   {"mediaRegistryID", 10},
                                   {"usbRegistryID", 110},
                                   {"exactBytes", 4000000000ULL},
                                   {"logicalSectorBytes", 512}}}));
  EXPECT_EQ(readTargetSelection(written), selection);
}

TEST(TargetSelection, RefusesAChoiceOutOfItsForm) {
  std::vector<Json> wrong;
  // Each of the six keys is left out in turn, so a reader that filled one in with a default would
  // fail here.
  for (const char* key : {"wholeBSD", "serialSHA256", "mediaRegistryID", "usbRegistryID", "exactBytes",
                          "logicalSectorBytes"}) {
    Json missing = stickA().toJson();
    missing.erase(key);
    wrong.push_back(Json::array({missing}));
  }
  // Changes a single value in a choice that is otherwise good, so a refusal can come from that
  // value alone.
  const auto with = [](const char* key, const Json& value) {
    Json changed = stickA().toJson();
    changed[key] = value;
    return Json::array({changed});
  };
  wrong.push_back(with("exactBytes", -1));
  // A boolean must not pass for the number 1.
  wrong.push_back(with("mediaRegistryID", true));
  wrong.push_back(with("wholeBSD", nullptr));
  wrong.push_back(Json::array({"sdb"}));
  // The choice itself is in good form here; what is wrong is that it stands bare, without the
  // array around it.
  wrong.push_back(stickA().toJson());
  for (const Json& value : wrong) EXPECT_FALSE(readTargetSelection(value).has_value()) << value.dump();
}

TEST(TargetSnapshot, NamesEachSerialsDiskAndOperation) {
  const Json document{{"schema", "morve_target_start_snapshot_v1"},
                      {"targets", Json::array({
                                      {{"identity", {{"wholeBSD", "sdb"}, {"serialSHA256", kSerialA},
                                                     {"exactBytes", 4000000000ULL}}},
                                       {"operationUUID", "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"}},
                                      {{"identity", "no object"}},
                                      {{"identity", {{"wholeBSD", "sdc"}}}},
                                      {{"identity", {{"serialSHA256", kSerialB}}}},
                                  })}};
  const std::optional<TargetSnapshot> snapshot = TargetSnapshot::read(document);
  ASSERT_TRUE(snapshot.has_value());
  // Two of the four entries survive, in document order. The second has no identity object and the
  // third names a disk but no serial, so both are dropped; the fourth has nothing but a serial and
  // is kept with its other fields at their defaults.
  EXPECT_EQ(snapshot->targets,
            (std::vector<SnapshotTarget>{
                {.wholeDisk = "sdb",
                 .serialSHA256 = kSerialA,
                 .exactBytes = 4000000000ULL,
                 .operationUUID = "5d0c6a3b-1e2f-4a5b-8c9d-0e1f2a3b4c50"},
                {.serialSHA256 = kSerialB}}));
  // The document still holds the two dropped entries, so this equality cannot be met by writing
  // out the targets list alone.
  EXPECT_EQ(snapshot->toJson(), document) << "the snapshot is written back as it came";
  // An assertion, not an expectation, because the next line dereferences the pointer.
  ASSERT_NE(snapshot->targetOf(kSerialA), nullptr);
  EXPECT_EQ(snapshot->targetOf(kSerialA)->wholeDisk, "sdb");
  EXPECT_EQ(snapshot->targetOf(std::string(64, 'c')), nullptr);
  // Null, an object without targets, and targets that are no array. The strict reader answers with
  // an empty optional, the lenient one with a result whose wellFormed is false.
  for (const Json& wrong : {Json(), Json::object(), Json{{"targets", "sdb"}}}) {
    EXPECT_FALSE(TargetSnapshot::read(wrong).has_value()) << wrong.dump();
    EXPECT_FALSE(TargetSnapshot::readLenient(wrong).wellFormed) << wrong.dump();
  }
}

}  // namespace
}  // namespace morve::RunnerMessages
