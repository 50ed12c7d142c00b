#include "core/broker/runtime_enable.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/model/broker_error.h"
#include "core/source/maintenance_interlock.h"
#include "platform/canonical_json.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/syscall_fault.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

using testing::kOtherUser;
using testing::ScopedFileSizeLimit;
using testing::ScopedUmask;
using testing::TemporarySystemRoot;
namespace fs = std::filesystem;

const Uuid kOperation = *Uuid::parse("6F1C2A34-5B6D-4E7F-8A9B-0C1D2E3F4A5B");
const Uuid kOtherOperation = *Uuid::parse("6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5c");
const std::string kDigest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOtherDigest(64, 'e');
const std::string kRecordName =
    "physical-qualification-6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b.json";
const std::string kRecord = R"({"operation_uuid":"6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b",)"
                            R"("schema":1,"target_token_digest":")" +
                            kDigest + R"("})";

std::string readText(const fs::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// `text` widened with blanks before its closing brace to exactly `size` bytes.
std::string paddedTo(std::string text, std::size_t size) {
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

bool refusedAsUnavailable(const std::function<void()>& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error == V2BrokerError(V2BrokerErrorCode::productionUnavailable);
  }
  return false;
}

bool installRefused(const Uuid& operation, std::string_view digest) {
  return refusedAsUnavailable([&] { V2BrokerRuntimeEnable::install(operation, digest); });
}

bool requireRefused(const Uuid& operation, std::string_view digest) {
  return refusedAsUnavailable([&] { V2BrokerRuntimeEnable::requireEnabled(operation, digest); });
}

// A system root with the broker's state root as the daemon makes it (root,
// 0700) and no maintenance lease.
class RuntimeEnableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "the enable record is written only by root";
    root_.makeFolders(stateRootLocation(), 0700);
  }

  static std::string stateRootLocation() {
    return V2BrokerRuntimeEnable::root().substr(systemRoot().size());
  }
  fs::path stateRoot() const { return V2BrokerRuntimeEnable::root(); }
  fs::path record() const { return stateRoot() / kRecordName; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(stateRoot())) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  void writeRecord(std::string_view content, mode_t mode = 0600) const {
    TemporarySystemRoot::writeFile(record(), content, mode);
  }

  TemporarySystemRoot root_;
};

TEST_F(RuntimeEnableTest, StateRootIsTheBrokerStateRoot) {
  EXPECT_EQ(V2BrokerRuntimeEnable::root(), brokerStateRoot());
}

TEST_F(RuntimeEnableTest, InstallWritesTheFixedRecordUnderTheLowercaseName) {
  {
    const ScopedUmask umask(0777);
    V2BrokerRuntimeEnable::install(kOperation, kDigest);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{kRecordName});
  EXPECT_EQ(readText(record()), kRecord);
  struct stat status {};
  ASSERT_EQ(::lstat(record().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_size, 157);
  EXPECT_NO_THROW(V2BrokerRuntimeEnable::requireEnabled(kOperation, kDigest));
}

TEST_F(RuntimeEnableTest, SecondInstallIsRefusedAndLeavesTheRecordUntouched) {
  V2BrokerRuntimeEnable::install(kOperation, kDigest);
  struct stat before {};
  ASSERT_EQ(::stat(record().c_str(), &before), 0);

  EXPECT_TRUE(installRefused(kOperation, kDigest));
  EXPECT_TRUE(installRefused(kOperation, kOtherDigest));

  struct stat after {};
  ASSERT_EQ(::stat(record().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(readText(record()), kRecord);
  EXPECT_NO_THROW(V2BrokerRuntimeEnable::requireEnabled(kOperation, kDigest));
  EXPECT_TRUE(requireRefused(kOperation, kOtherDigest));
}

TEST_F(RuntimeEnableTest, InstallRefusesMalformedDigestsWithoutWriting) {
  const std::vector<std::string> digests = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",
      "0123456789abcdeg0123456789abcdef0123456789abcdef0123456789abcdef",
      std::string(62, 'a') + "\xc3\xa9",
      std::string(63, 'a') + '\0',
  };
  for (const std::string& digest : digests) {
    SCOPED_TRACE(digest);
    EXPECT_TRUE(installRefused(kOperation, digest));
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(RuntimeEnableTest, InstallRefusesWhileMaintenanceIsNotRuledOut) {
  const std::string leaseFolder = linuxPathFor(R4MaintenanceInterlock::directory, "");
  const fs::path lease = root_.makeFolders(leaseFolder) / R4MaintenanceInterlock::name;
  TemporarySystemRoot::writeFile(lease, "{}", 0644);
  EXPECT_TRUE(installRefused(kOperation, kDigest));
  EXPECT_TRUE(entries().empty());

  fs::remove(lease);
  TemporarySystemRoot::setMode(root_ / leaseFolder, 0777);
  EXPECT_TRUE(installRefused(kOperation, kDigest));
  EXPECT_TRUE(entries().empty());

  TemporarySystemRoot::setMode(root_ / leaseFolder, 0755);
  EXPECT_NO_THROW(V2BrokerRuntimeEnable::install(kOperation, kDigest));
}

TEST_F(RuntimeEnableTest, InstallRefusesAProcessThatIsNotRoot) {
  // A child changes its own effective user so the test process keeps root.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::seteuid(kOtherUser) != 0) ::_exit(2);
    ::_exit(installRefused(kOperation, kDigest) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(entries().empty());
}

struct StateRootCase {
  std::string label;
  std::function<void(const fs::path& stateRoot)> spoil;
};

// Each spoils the state root after a sound record was installed in it.
std::vector<StateRootCase> unsafeStateRoots() {
  return {
      {"readable by its group",
       [](const fs::path& p) { TemporarySystemRoot::setMode(p, 0750); }},
      {"searchable by others", [](const fs::path& p) { TemporarySystemRoot::setMode(p, 0701); }},
      {"owned by another user",
       [](const fs::path& p) { TemporarySystemRoot::setOwner(p, kOtherUser); }},
      {"a link to a sound folder",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "real");
         fs::create_symlink("real", p);
       }},
      {"missing", [](const fs::path& p) { fs::rename(p, p.parent_path() / "moved"); }},
      {"a file",
       [](const fs::path& p) {
         fs::rename(p, p.parent_path() / "moved");
         TemporarySystemRoot::writeFile(p, "", 0600);
       }},
  };
}

TEST_F(RuntimeEnableTest, BothRefuseAStateRootThatIsNotRootOwnedAndPrivate) {
  for (const StateRootCase& testCase : unsafeStateRoots()) {
    SCOPED_TRACE(testCase.label);
    const TemporarySystemRoot root;
    const fs::path stateRoot = root.makeFolders(stateRootLocation(), 0700);
    V2BrokerRuntimeEnable::install(kOperation, kDigest);
    testCase.spoil(stateRoot);

    EXPECT_TRUE(requireRefused(kOperation, kDigest));
    EXPECT_TRUE(installRefused(kOtherOperation, kDigest));
    const std::string otherRecord =
        "physical-qualification-" + kOtherOperation.lowercase() + ".json";
    for (const char* folder : {"real", "moved"}) {
      EXPECT_FALSE(fs::exists(stateRoot.parent_path() / folder / otherRecord));
    }
    EXPECT_FALSE(fs::exists(stateRoot / otherRecord));
  }
}

struct PlantedCase {
  std::string label;
  std::function<void(const fs::path& name)> plant;
};

TEST_F(RuntimeEnableTest, InstallLeavesWhateverHoldsTheNameUntouched) {
  const fs::path outside = root_ / "outside.json";
  const std::vector<PlantedCase> cases = {
      {"link to a file elsewhere",
       [&](const fs::path& name) {
         TemporarySystemRoot::writeFile(outside, "outside", 0600);
         fs::create_symlink(outside, name);
       }},
      {"dangling link",
       [&](const fs::path& name) { fs::create_symlink(root_ / "nowhere.json", name); }},
      {"older record", [](const fs::path& name) { TemporarySystemRoot::writeFile(name, "older"); }},
      {"FIFO", [](const fs::path& name) { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& name) { fs::create_directory(name); }},
  };
  for (const PlantedCase& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    testCase.plant(record());
    const fs::file_status before = fs::symlink_status(record());
    const std::string content = fs::is_regular_file(before) ? readText(record()) : "";

    EXPECT_TRUE(installRefused(kOperation, kDigest));

    EXPECT_EQ(fs::symlink_status(record()).type(), before.type());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(readText(record()), content);
    }
    if (fs::exists(outside)) {
      EXPECT_EQ(readText(outside), "outside");
    }
    EXPECT_FALSE(fs::exists(root_ / "nowhere.json"));
    fs::remove(record());
    fs::remove(outside);
  }
}

TEST_F(RuntimeEnableTest, InstallCutShortRemovesItsRecordSoALaterInstallCanSucceed) {
  {
    const ScopedFileSizeLimit limit(100);
    EXPECT_TRUE(installRefused(kOperation, kDigest));
  }
  EXPECT_TRUE(entries().empty());
  V2BrokerRuntimeEnable::install(kOperation, kDigest);
  EXPECT_EQ(readText(record()), kRecord);
}

TEST_F(RuntimeEnableTest, ARecordThatCannotBeWrittenIsRefusedWithItsStepAndErrnoAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::function<void()>&)> inject;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"disk full while writing",
       [](const std::function<void()>& work) {
         const ScopedFileSizeLimit limit(8);
         ASSERT_TRUE(limit.applied());
         work();
       },
       "enable record: write " + kRecordName + ": EFBIG (File too large)"},
      {"flush refused",
       [](const std::function<void()>& work) { ASSERT_TRUE(testing::runWithFailingCall(SYS_fsync, EIO, work)); },
       "enable record: fsync " + kRecordName + ": EIO (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<V2BrokerError> failure;
    c.inject([&] {
      try {
        V2BrokerRuntimeEnable::install(kOperation, kDigest);
      } catch (const V2BrokerError& error) {
        failure = error;
      }
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), V2BrokerErrorCode::productionUnavailable);
    EXPECT_STREQ(failure->what(), "productionUnavailable");
    EXPECT_EQ(failure->detail(), c.detail);
    EXPECT_TRUE(entries().empty()) << "neither the record nor its temporary";
  }
  V2BrokerRuntimeEnable::install(kOperation, kDigest);
  EXPECT_EQ(readText(record()), kRecord);
}

TEST_F(RuntimeEnableTest, RequireEnabledChecksContentNotLayout) {
  const std::string uuid = kOperation.lowercase();
  const std::vector<std::string> accepted = {
      kRecord,
      "{ \"target_token_digest\" : \"" + kDigest + "\",\n  \"schema\" : 1 ,\"operation_uuid\":\"" +
          uuid + "\" }\n",
      paddedTo(kRecord, 1023),
  };
  for (const std::string& content : accepted) {
    SCOPED_TRACE(content);
    writeRecord(content);
    EXPECT_NO_THROW(V2BrokerRuntimeEnable::requireEnabled(kOperation, kDigest));
  }
}

TEST_F(RuntimeEnableTest, RequireEnabledRefusesRecordsThatDoNotNameExactlyThisOperation) {
  const std::string uuid = kOperation.lowercase();
  const auto body = [&](std::string_view uuidValue, std::string_view schemaValue,
                        std::string_view digestValue, std::string_view extra = "") {
    return "{\"operation_uuid\":" + std::string(uuidValue) + ",\"schema\":" +
           std::string(schemaValue) + ",\"target_token_digest\":" + std::string(digestValue) +
           std::string(extra) + "}";
  };
  const std::string quotedUuid = "\"" + uuid + "\"";
  const std::string quotedDigest = "\"" + kDigest + "\"";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"fourth key", body(quotedUuid, "1", quotedDigest, ",\"slot\":\"1\"")},
      {"missing key", "{\"operation_uuid\":" + quotedUuid + ",\"schema\":1}"},
      {"schema 2", body(quotedUuid, "2", quotedDigest)},
      {"schema as text", body(quotedUuid, "\"1\"", quotedDigest)},
      {"schema as true", body(quotedUuid, "true", quotedDigest)},
      {"schema with a fraction", body(quotedUuid, "1.0", quotedDigest)},
      {"schema negative", body(quotedUuid, "-1", quotedDigest)},
      {"upper-case UUID", body("\"" + kOperation.uppercase() + "\"", "1", quotedDigest)},
      {"other operation", body("\"" + kOtherOperation.lowercase() + "\"", "1", quotedDigest)},
      {"UUID not text", body("null", "1", quotedDigest)},
      {"other digest", body(quotedUuid, "1", "\"" + kOtherDigest + "\"")},
      {"digest not text", body(quotedUuid, "1", "[]")},
      {"not an object", "[" + quotedUuid + ",1," + quotedDigest + "]"},
  };
  for (const auto& [label, content] : refused) {
    SCOPED_TRACE(label);
    writeRecord(content);
    EXPECT_TRUE(requireRefused(kOperation, kDigest));
  }
}

TEST_F(RuntimeEnableTest, RequireEnabledPassesOnTheJsonReadersErrorForABodyThatIsNotJson) {
  const std::vector<std::string> bodies = {
      "not JSON",
      kRecord.substr(0, kRecord.size() - 1),
      R"({"schema":1,"schema":1,"operation_uuid":")" + kOperation.lowercase() +
          R"(","target_token_digest":")" + kDigest + R"("})",
      "{\"operation_uuid\":\"\xff\"}",
  };
  for (const std::string& content : bodies) {
    SCOPED_TRACE(content);
    writeRecord(content);
    EXPECT_THROW(V2BrokerRuntimeEnable::requireEnabled(kOperation, kDigest), CanonicalJsonError);
  }
}

struct RecordFileCase {
  std::string label;
  std::function<void(const fs::path& name)> place;
  bool accepted;
};

TEST_F(RuntimeEnableTest, RequireEnabledAcceptsOnlyARootOwnedPrivateRegularRecord) {
  const std::vector<RecordFileCase> cases = {
      {"read-only for its owner",
       [](const fs::path& p) { TemporarySystemRoot::writeFile(p, kRecord, 0400); }, true},
      {"readable by its group",
       [](const fs::path& p) { TemporarySystemRoot::writeFile(p, kRecord, 0640); }, false},
      {"readable by others",
       [](const fs::path& p) { TemporarySystemRoot::writeFile(p, kRecord, 0604); }, false},
      {"owned by another user",
       [](const fs::path& p) {
         TemporarySystemRoot::writeFile(p, kRecord);
         TemporarySystemRoot::setOwner(p, kOtherUser);
       },
       false},
      {"link to a sound record",
       [](const fs::path& p) {
         TemporarySystemRoot::writeFile(p.parent_path() / "elsewhere.json", kRecord);
         fs::create_symlink("elsewhere.json", p);
       },
       false},
      {"empty", [](const fs::path& p) { TemporarySystemRoot::writeFile(p, ""); }, false},
      {"1024 bytes",
       [](const fs::path& p) { TemporarySystemRoot::writeFile(p, paddedTo(kRecord, 1024)); },
       false},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"missing", [](const fs::path&) {}, false},
  };
  for (const RecordFileCase& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    testCase.place(record());
    EXPECT_EQ(!requireRefused(kOperation, kDigest), testCase.accepted);
    fs::remove(record());
    fs::remove(stateRoot() / "elsewhere.json");
  }
}

TEST_F(RuntimeEnableTest, RecordEnablesOnlyItsOwnOperation) {
  V2BrokerRuntimeEnable::install(kOperation, kDigest);
  EXPECT_TRUE(requireRefused(kOtherOperation, kDigest));
  V2BrokerRuntimeEnable::install(kOtherOperation, kOtherDigest);
  EXPECT_NO_THROW(V2BrokerRuntimeEnable::requireEnabled(kOtherOperation, kOtherDigest));
  EXPECT_TRUE(requireRefused(kOtherOperation, kDigest));
}

}  // namespace
}  // namespace morve
