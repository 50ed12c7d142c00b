/*
 * Checks what V2LiveFailureDiagnostics leaves on disk when a host return or a verifier entry
 * fails. The fixture binds a session on a core harness, takes an unobserved lifetime and a copy of
 * that session, and hands both to the save calls with an error the test has made. Each test then
 * reads the file back by its name, which is built from the failure's kind and the operation.
 * Saving runs on the harness's queue, while the files are read from the test's own thread.
 */
#include "core/live/failure_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/tests/broker/broker_core_state_access.h"
#include "core/model/broker_error.h"
#include "core/tests/live/live_lifetime_testing.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "core/target/target_reobserver.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using core_test::CoreHarness;
using testing::TemporarySystemRoot;
using Code = V2BrokerErrorCode;

// A file that is missing or cannot be opened gives an empty string, not an error, so a test that
// needs content must check for it.
std::string contentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class FailureDiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the state root must be owned by root";
    root_ = std::make_unique<TemporarySystemRoot>();
    TemporarySystemRoot::setMode(root_->path(), 0755);
    stateRoot_ = brokerStateRoot();
    fs::create_directories(stateRoot_);
    // The mode is set explicitly because create_directories leaves it to the umask; a root with
    // group bits, such as 0750, would make each save return nothing.
    TemporarySystemRoot::setMode(stateRoot_, 0700);
    anchor_ = harness_.bindSessionWithAnchor();
    // The active session exists only after the bind above, and session_ is a copy that does not
    // follow later changes in the core.
    harness_.onQueue([&] {
      lifetime_ = testing::LiveLifetimeProbe::unobserved(harness_.core(), anchor_);
      session_ = *core_test::stateOf(*harness_.core()).active;
    });
  }

  // One operation has one name per prefix, so a second failure of the same kind meets the first
  // one's file.
  fs::path file(std::string_view prefix) const {
    return fs::path(stateRoot_) / (std::string(prefix) + harness_.operation().lowercase() + ".json");
  }

  // The error travels as an exception_ptr and is not thrown here; an empty result means that no
  // file was saved.
  std::optional<std::string> saveHostReturn(const std::exception_ptr& error) {
    return harness_.onQueue([&] {
      return V2LiveFailureDiagnostics::saveHostReturnFailure(*lifetime_, session_, error);
    });
  }
  std::optional<std::string> saveVerifierEntry(const std::exception_ptr& error) {
    return harness_.onQueue([&] {
      return V2LiveFailureDiagnostics::saveVerifierEntryFailure(*lifetime_, session_, error);
    });
  }

  // Declared first and so destroyed last: the lifetime and the harness go before the temporary
  // root does.
  std::unique_ptr<TemporarySystemRoot> root_;
  std::string stateRoot_;
  CoreHarness harness_;
  std::shared_ptr<V2BrokerEffectAnchor> anchor_;
  std::shared_ptr<V2BrokerLiveLifetime> lifetime_;
  V2BrokerCore::Session session_;
};

TEST_F(FailureDiagnosticsTest, AHostReturnFailureLeavesOneSortedDocument) {
  const auto error = std::make_exception_ptr(V2BrokerError(Code::productionUnavailable));
  ASSERT_TRUE(saveHostReturn(error));
  const std::string bytes = contentOf(file("host-return-"));
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back(), '\n');
  // Looked for in the raw bytes because parsing turns the escaped slash back into a plain one and
  // would hide the difference.
  EXPECT_NE(bytes.find("\"function\":\"sampleHostReturn\\/observeAfterRelease\""), std::string::npos)
      << bytes;
  const Json document = Json::parse(bytes);
  EXPECT_EQ(document.size(), 13u);
  EXPECT_EQ(document.at("error"), "productionUnavailable");
  // The two stages differ because the probe's lifetime stands at targetRevalidated, while the
  // tick's stage is still reported as daReleased.
  EXPECT_EQ(document.at("stage_at_tick"), "daReleased");
  EXPECT_EQ(document.at("stage_at_failure"), "targetRevalidated");
  EXPECT_EQ(document.at("target_locator"), "sdzz");
  EXPECT_EQ(document.at("journal_sequence"), anchor_->sequence());
  EXPECT_EQ(document.at("operation_uuid"), harness_.operation().lowercase());
  // A plain broker error wraps nothing, so the underlying pair is present but holds an empty text
  // and 0.
  EXPECT_EQ(document.at("underlying_domain"), "");
  EXPECT_EQ(document.at("underlying_code"), 0);
  EXPECT_FALSE(document.at("error_domain").get<std::string>().empty());
  struct stat status {};
  ASSERT_EQ(::stat(file("host-return-").c_str(), &status), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(FailureDiagnosticsTest, TheFirstFileOfAKindStaysAndTheOtherKindCoexists) {
  ASSERT_TRUE(saveHostReturn(std::make_exception_ptr(V2BrokerError(Code::bindingDrift))));
  const std::string first = contentOf(file("host-return-"));
  EXPECT_FALSE(saveHostReturn(std::make_exception_ptr(V2BrokerError(Code::replay))));
  EXPECT_EQ(contentOf(file("host-return-")), first);

  // Saved after the refused second host return, which shows that a taken name blocks its own kind
  // only.
  ASSERT_TRUE(saveVerifierEntry(std::make_exception_ptr(V2BrokerError(Code::outOfOrder))));
  const Json entry = Json::parse(contentOf(file("verify-entry-")));
  EXPECT_EQ(entry.size(), 12u);
  EXPECT_EQ(entry.at("stage"), "targetRevalidated");
  EXPECT_EQ(entry.at("function"), "verifierPeerEnrolled/prepareFreshROForRegisteredVerifier");
}

TEST_F(FailureDiagnosticsTest, AnObservationFailureNamesItsUnderlyingError) {
  const auto underlying = std::make_exception_ptr(V2BrokerError(Code::journalIO));
  const auto error = std::make_exception_ptr(V2HostReturnObservationFailure(
      "native_target_observation", "0", "122", underlying));
  ASSERT_TRUE(saveHostReturn(error));
  const Json document = Json::parse(contentOf(file("host-return-")));
  // Expected values come from the same helper applied to the inner error, so they hold whatever
  // numbers the codes have.
  EXPECT_EQ(document.at("underlying_domain"), errorDomainAndCodeOf(underlying).domain);
  EXPECT_EQ(document.at("underlying_code"), errorDomainAndCodeOf(underlying).code);
}

TEST_F(FailureDiagnosticsTest, AStateRootOpenToItsGroupReceivesNothing) {
  TemporarySystemRoot::setMode(stateRoot_, 0750);
  EXPECT_FALSE(saveHostReturn(std::make_exception_ptr(V2BrokerError(Code::replay))));
  EXPECT_FALSE(fs::exists(file("host-return-")));
}

// A write cut short leaves neither the name taken nor a temporary behind,
// so the next failure of the operation can still be written.
TEST_F(FailureDiagnosticsTest, AFailedWriteNeverBlocksItsName) {
  {
    // The document is far longer than 16 bytes, so its write breaks off partway; the limit ends
    // with this block, before the retry.
    const testing::ScopedFileSizeLimit tiny(16);
    EXPECT_FALSE(saveHostReturn(std::make_exception_ptr(V2BrokerError(Code::replay))));
  }
  EXPECT_FALSE(fs::exists(file("host-return-")));
  // An empty folder also rules out a leftover under another name, which the check above would
  // miss.
  EXPECT_TRUE(fs::is_empty(stateRoot_));
  EXPECT_TRUE(saveHostReturn(std::make_exception_ptr(V2BrokerError(Code::replay))));
  EXPECT_EQ(Json::parse(contentOf(file("host-return-"))).at("error"), "replay");
}

}  // namespace
}  // namespace morve
