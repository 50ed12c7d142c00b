// The append agreement's lines and the foreground grant: each written as
// the two ends always spelled it, read back, and every other form refused.
#include "core/protocol/append_agreement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/temporary_folder.h"

namespace morve::AppendAgreement {
namespace {

namespace fs = std::filesystem;

// Compares the plan line, the go line and the grant text with bytes spelled out here, then gives
// what was written to the matching reader. The two line writers end in a line feed but their
// readers take the text without it, so the tests cut the last byte before reading. Refused forms
// stand in tables of a label and a text, and the label is printed when a row fails. The grant's
// reader takes a folder, an id and a process number and looks for the file itself, so its test
// leads one folder through several states in order.
const std::string kId = "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e";
const std::string kDigest(64, 'e');

TEST(AppendAgreement, ThePlanLineIsThePrefixAndTheRecordAndReadsBack) {
  const Json record{{"operationId", kId}, {"batchId", kId}, {"batchDigest", kDigest},
                    {"targetIdentity", std::string(64, 'a')}, {"generation", std::string(64, 'b')}};
  const std::string line = plannedLine(record);
  EXPECT_EQ(line, "APPEND_PLANNED " + record.dump() + "\n");
  const std::optional<Json> read = readPlannedLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, record);
  // The array and the duplicate key hold text a plain JSON parser can take, so a reader that just
  // parsed what follows the prefix would let them through.
  const std::vector<std::pair<const char*, std::string>> refused{
      {"no prefix", record.dump()},
      {"not JSON", "APPEND_PLANNED {"},
      {"an array", "APPEND_PLANNED []"},
      {"a duplicate key", R"(APPEND_PLANNED {"a":1,"a":2})"},
      {"another word", "APPEND_REFUSED " + record.dump()},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(readPlannedLine(text)) << what;
}

TEST(AppendAgreement, TheGoLineHasTodaysBytesAndOnlyTheAgreedRequestInItsOwnFormReadsBack) {
  const std::string line = goLine({kId, kDigest});
  // Go is filled with the id first, yet the line has the digest first: the members stand in name
  // order, and "requestDigest" sorts before "requestId".
  EXPECT_EQ(line, "APPEND_GO {\"requestDigest\":\"" + kDigest + "\",\"requestId\":\"" + kId + "\"}\n");
  EXPECT_EQ(readGoLine(std::string_view(line).substr(0, line.size() - 1)), (Go{kId, kDigest}));
  const auto go = [](const Json& request) { return "APPEND_GO " + request.dump(); };
  // The last row is a valid request followed by 4096 spaces. JSON allows trailing whitespace, so
  // it is the length that rules it out.
  const std::vector<std::pair<const char*, std::string>> refused{
      {"no prefix", Json{{"requestId", kId}, {"requestDigest", kDigest}}.dump()},
      {"cancel", "APPEND_CANCEL"},
      {"not JSON", "APPEND_GO {"},
      {"no digest", go({{"requestId", kId}})},
      {"a third member", go({{"requestId", kId}, {"requestDigest", kDigest}, {"operationId", kId}})},
      {"no UUID", go({{"requestId", "request"}, {"requestDigest", kDigest}})},
      {"a short digest", go({{"requestId", kId}, {"requestDigest", std::string(63, 'e')}})},
      {"a digest in capitals", go({{"requestId", kId}, {"requestDigest", std::string(64, 'E')}})},
      {"a digest of a number", go({{"requestId", kId}, {"requestDigest", 7}})},
      {"over 4096 bytes", go({{"requestId", kId}, {"requestDigest", kDigest}}) + std::string(4096, ' ')},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(readGoLine(text)) << what;
}

TEST(AppendAgreement, TheGrantCountsOnlyAsTheExactTextInARegularFileOfTheUser) {
  EXPECT_EQ(grantText(kId, 4242), "APPEND_ACTIVATION_GRANT request=" + kId + " pid=4242\n");
  const testing::TemporaryFolder folder;
  const fs::path grant = folder.path() / grantFileName;
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before grantGiven looks. Truncation lets a later write replace an earlier grant.
  const auto write = [&](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  EXPECT_FALSE(grantGiven(folder.path(), kId, 4242)) << "no grant yet";
  write(grant, grantText(kId, 4242));
  EXPECT_TRUE(grantGiven(folder.path(), kId, 4242));
  EXPECT_FALSE(grantGiven(folder.path(), kId, 4243)) << "another client";
  write(grant, grantText(kId, 4242) + "x");
  EXPECT_FALSE(grantGiven(folder.path(), kId, 4242)) << "more than the grant";
  write(grant, grantText(kId, 4242) + std::string(200, ' '));
  EXPECT_FALSE(grantGiven(folder.path(), kId, 4242)) << "over 128 bytes";
  // The name must be free first, since create_symlink fails on an existing path.
  fs::remove(grant);
  write(folder.path() / "real", grantText(kId, 4242));
  // "real" holds the exact grant and the relative target resolves beside the link, so the refusal
  // comes from the link and not from the text.
  fs::create_symlink("real", grant);
  EXPECT_FALSE(grantGiven(folder.path(), kId, 4242)) << "through a link";
  fs::remove(grant);
  ASSERT_EQ(::mkfifo(grant.c_str(), 0600), 0);
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a blocking
  // reader would hang the test.
  EXPECT_FALSE(grantGiven(folder.path(), kId, 4242)) << "a FIFO, and it does not block";
}

}  // namespace
}  // namespace morve::AppendAgreement
