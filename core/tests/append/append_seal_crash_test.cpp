// Crash points of the append seal: a fresh process winds a failed append up
// and seals its receipt, report and timing file, and is killed with SIGKILL
// at each write, fsync, link, rename and unlink it makes in the receipts
// folder, one run per point. After every kill each of the three files is
// either absent or whole (it reads back as its document), the report never
// stands without the receipt it embeds, and nothing is left under the
// files' names half written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "platform/canonical_json.h"
#include "platform/testing/crash_points.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

constexpr const char* kCrashFolderVariable = "MORVE_APPEND_SEAL_CRASH_FOLDER";
constexpr std::uint64_t kImageBytes = 1u << 20;

AppendDispatchBinding crashBinding() {
  return {.operationId = "6b1f0e2d-3c4a-4b5c-8d6e-7f8091a2b3c4",
          .attemptId = "0c1d2e3f-4a5b-4c6d-9e7f-8091a2b3c4d5",
          .targetIdentity = std::string(64, 'a'),
          .generation = std::string(64, 'b'),
          .sourceDigest = std::string(64, 'c'),
          .profileDigest = std::string(64, 'd'),
          .capacity = kImageBytes,
          .logicalSector = 512,
          .filesystem = "EXT3"};
}

fs::path receiptsOf(const fs::path& folder) { return folder / "receipts"; }
fs::path receiptPath(const fs::path& folder) { return receiptsOf(folder) / (crashBinding().operationId + "-receipt.json"); }
fs::path reportPath(const fs::path& folder) { return receiptsOf(folder) / (crashBinding().operationId + "-report.json"); }
fs::path timingPath(const fs::path& folder) { return receiptsOf(folder) / (crashBinding().operationId + "-timing.json"); }

// Winds a failed append over an image file up and seals it into the
// receipts folder of `folder`.
void sealFailedAppend(const fs::path& folder) {
  const fs::path image = folder / "image";
  const UniqueFd file(::open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file || ::ftruncate(file.get(), kImageBytes) != 0) throw std::runtime_error("image");
  auto dispatcher = AppendDispatcher::takeOwned(crashBinding(), file.get());
  dispatcher->failure("CRASH_TEST_FAILURE");
  dispatcher->closeMaster();
  dispatcher->ownedReturn(crashBinding(), false);
  dispatcher->persistReceipt(crashBinding(), "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", receiptPath(folder),
                             reportPath(folder));
}

// Started again with the variable set, this program is the process that
// gets killed.
class CrashingSeal : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* folder = std::getenv(kCrashFolderVariable);
    if (folder == nullptr) return;
    int status = 0;
    try {
      sealFailedAppend(folder);
    } catch (const std::exception&) {
      status = 1;
    }
    ::_exit(status);
  }
};

[[maybe_unused]] const auto* const kCrashingSeal = ::testing::AddGlobalTestEnvironment(new CrashingSeal);

// Runs the seal in a fresh, traced copy of this program, killed as it
// enters its `killAt`-th step call in the receipts folder (0: never).
testing::KilledRun sealKilledAt(const fs::path& folder, std::size_t killAt) {
  fs::create_directory(receiptsOf(folder));
  return testing::runKilledAt(receiptsOf(folder), std::string(kCrashFolderVariable) + "=" + folder.string(), killAt);
}

std::optional<std::string> contentOf(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AppendSealCrashPoints, EveryKillLeavesEachFileWholeOrAbsent) {
  const TemporaryFolder probe;
  const testing::KilledRun whole = sealKilledAt(probe.path(), 0);
  // Tracing one's own child is granted to root, as CI runs.
  if (!whole.traced) MORVE_SKIP_PRIVILEGED() << "this machine does not let a process trace its child (ptrace)";
  ASSERT_TRUE(whole.exitedCleanly) << "the traced seal did not finish";
  ASSERT_GE(whole.steps, 6u) << "the receipt, the report and the timing file each take several steps";
  RecordProperty("crash_points", static_cast<int>(whole.steps));

  for (std::size_t killAt = 1; killAt <= whole.steps; ++killAt) {
    SCOPED_TRACE("killed at step " + std::to_string(killAt));
    const TemporaryFolder folder;
    ASSERT_TRUE(sealKilledAt(folder.path(), killAt).killed);
    const std::optional<std::string> receipt = contentOf(receiptPath(folder.path()));
    const std::optional<std::string> report = contentOf(reportPath(folder.path()));
    const std::optional<std::string> timing = contentOf(timingPath(folder.path()));
    std::optional<AppendDispatchReceipt> receiptRecord;
    if (receipt) {
      ASSERT_NO_THROW(receiptRecord = receiptFromJson(Json::parse(*receipt))) << *receipt;
      EXPECT_EQ(receiptRecord->terminalReason, "FAILED_PRE_COMMIT");
    }
    if (report) {
      ASSERT_TRUE(receiptRecord) << "a report without the receipt it embeds";
      AppendDispatchReport reportRecord;
      ASSERT_NO_THROW(reportRecord = reportFromJson(Json::parse(*report))) << *report;
      EXPECT_EQ(reportRecord.receipt, receiptRecord);
    }
    if (timing) {
      ASSERT_TRUE(report) << "the timing file comes last";
      EXPECT_NO_THROW((void)Json::parse(*timing)) << *timing;
    }
    for (const auto& entry : fs::directory_iterator(receiptsOf(folder.path()))) {
      const std::string name = entry.path().filename();
      const bool known = entry.path() == receiptPath(folder.path()) || entry.path() == reportPath(folder.path()) ||
                         entry.path() == timingPath(folder.path());
      EXPECT_TRUE(known || name.starts_with(".append-")) << name;
    }
  }
}

}  // namespace
}  // namespace morve
