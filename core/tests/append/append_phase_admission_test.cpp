/*
 * Takes append phases through admission: a preparation is validated, its files are staged in a
 * folder of their own, the bundle's check program runs, a socket listens and one permitted carrier
 * is accepted. The fixture builds a signed bundle and a temporary system root, and admit()
 * supplies valid values, so a test changes one input and looks at the error, the staging folders
 * and the open descriptors. An admitted phase must be ended by its test: the listener is closed,
 * by hand or by acceptSignedConsumer, and cleanupFiles removes the folder. Every test on the
 * fixture needs root.
 */
#include "core/append/append_phase_admission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/append/append_bundle_integrity.h"
#include "core/append/append_durable.h"
#include "core/model/broker_error.h"
#include "core/tests/append/append_test_support.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/uuid.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace integrity = AppendBundleIntegrity;

// The owner and the session must both be non-zero, because the gate refuses uid 0 and session 0.
constexpr std::uint32_t kOwner = 1000;
constexpr std::uint32_t kSession = 7;
// 2049 in decimal, the number the "rdev as text" row spells out.
constexpr std::uint64_t kRdev = 0x0801;

std::string fileContent(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

// Creates the parent folders first, so the bundle can be laid out file by file in any order.
void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  testing::TemporarySystemRoot::writeFile(path, content, mode);
}

// Uses lstat, so a symbolic link is reported as itself, and keeps the file type bits beside the
// permissions; a caller that wants only the permissions masks with 07777. When lstat fails the
// result is 0, which matches no mode the tests expect.
mode_t modeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

Bytes bytesOf(std::string_view text) { return toBytes(text); }

// The error code of what `step` throws as V2BrokerError; nothing when it
// threw nothing or something else.
template <typename Step>
std::optional<V2BrokerErrorCode> brokerErrorOf(Step&& step) {
  try {
    step();
  } catch (const V2BrokerError& error) {
    return error.code();
  } catch (...) {
  }
  return std::nullopt;
}

// A product bundle whose check and carriers are the stand-in program, a
// manifest signed over it, and a temporary system root whose /tmp holds the
// staging folders.
class AppendPhaseAdmissionTest : public ::testing::Test {
 protected:
  // The bundle files must be written before sign(), which hashes them as they stand. A file
  // changed later without another sign() no longer matches the manifest.
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "needs root: the broker admits phases as root";
    // The consumers run as the owner and must reach the socket.
    fs::permissions(root_.path(), fs::perms(0755));
    // World-writable with the sticky bit, the usual mode of /tmp.
    root_.makeFolders("/tmp", 01777);
    fs::permissions(bundleFolder_.path(), fs::perms(0755));
    const std::string standIn = fileContent(MORVE_TEST_APPEND_ADMISSION_STAND_IN);
    writeFile(contents_ / "Info.plist", "<plist/>");
    writeFile(contents_ / "Resources/Append/Nottle", "nottle");
    // The name appended to the program's bytes gives Marnock and Drisk hashes of their own, so the
    // manifest can tell the three programs apart although they run the same code.
    writeFile(contents_ / "Helpers/Marnock", standIn + "Marnock", 0755);
    writeFile(carrier("Falvane"), standIn, 0755);
    writeFile(carrier("Drisk"), standIn + "Drisk", 0755);
    sign();
    // Lies beside the app folder, not in it, so the bundle hash does not cover it; the digest in
    // the preparation does.
    writeFile(initrd_, "070701 a phase image");
  }

  fs::path carrier(std::string_view name) const { return contents_ / std::string(integrity::consumerFolder) / name; }

  // Can be called again after a bundle file changes: it hashes the present files, signs with a new
  // key and replaces the manifest. The verifying key comes from the same pair, so the verification
  // does not depend on any installed key.
  void sign() {
    const auto hash = [](const fs::path& path) { return sha256Hex(fileContent(path)); };
    // The three programs are listed by their own hashes and the app as a whole by a bundle hash.
    // That second hash is what catches a change to a file that is no program, such as Nottle.
    const CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier),
                                .programs = {{"Falvane", hash(carrier("Falvane"))},
                                             {"Drisk", hash(carrier("Drisk"))},
                                             {"Marnock", hash(contents_ / "Helpers/Marnock")}},
                                .bundles = {{std::string(integrity::appBundleIdentifier), hashBundleFiles(app_)}}};
    const CodeSigningKey key = CodeSigningKey::generate();
    setting_.manifest.emplace(VerifiedCodeManifest::verify(
        signCodeManifest(manifest, key), CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()}));
  }

  // The digest is taken from the file at the time of the call. A test that resizes initrd_ first
  // therefore gets a matching digest, and the refusal it sees is about the size.
  Json preparation(int phase) const {
    return Json{{"operationId", binding_.operationId},
                {"attemptId", binding_.attemptId},
                {"initrd", initrd_.string()},
                {"initrdSHA256", sha256Hex(fileContent(initrd_))},
                {"rdev", kRdev},
                {"phase", phase},
                {"kernel", "/opt/vmlinuz"}};
  }

  // The tree goes with phases 3 and 4 only: validate refuses them without one and refuses the
  // other phases with one.
  static std::optional<Bytes> treeFor(int phase) {
    if (phase != 3 && phase != 4) return std::nullopt;
    return bytesOf("tree\n");
  }

  // Arguments left out take values valid for the phase. A tree of nullopt means the default from
  // treeFor, so a test that wants no tree at phase 3 or 4 has to call validate itself, while an
  // empty Bytes is passed on as it is.
  AppendPhaseAdmission admit(int phase, const std::optional<Json>& given = std::nullopt,
                             const std::string& reference = R"({"manifest":1})",
                             const std::optional<Bytes>& tree = std::nullopt, std::uint32_t audit = kSession) {
    return AppendPhaseAdmission::validate(given.value_or(preparation(phase)), binding_, phase, kOwner, audit,
                                          bytesOf(reference), bytesOf("baseline\n"), kRdev, false,
                                          tree ? tree : treeFor(phase), setting_);
  }

  std::vector<fs::path> stagingFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root_ / "/tmp")) found.push_back(entry.path());
    return found;
  }

  // `step` fails as `expected` says, leaving no folder and no descriptor.
  void expectRefusedLeavingNothing(const std::function<void()>& step, V2BrokerErrorCode expected,
                                   const std::string& label) {
    // Taken before the step, so a file or socket the refused admission left open shows up as a
    // higher count afterwards.
    const testing::ProcessResources before = testing::currentResources();
    EXPECT_EQ(brokerErrorOf(step), expected) << label;
    EXPECT_TRUE(stagingFolders().empty()) << label;
    EXPECT_EQ(testing::currentResources().descriptors, before.descriptors) << label;
  }

  const testing::TemporarySystemRoot root_;
  // The order of these members matters: app_ and initrd_ are built from the folder, contents_ from
  // app_ and setting_ from contents_, so each must come after what it uses.
  const testing::TemporaryFolder bundleFolder_{"append-admission-bundle"};
  const fs::path app_ = bundleFolder_.path() / "QEL DCP Morve v2.app";
  const fs::path contents_ = app_ / "Contents";
  const fs::path initrd_ = bundleFolder_.path() / "initrd.cpio.gz";
  const AppendDispatchBinding binding_ = append_test::bindingFor(1'048'576);
  AppendAdmissionSetting setting_{.contents = contents_, .manifest = std::nullopt};
};

TEST_F(AppendPhaseAdmissionTest, ARefusedGateOrPreparationCreatesNothing) {
  const std::string digest = sha256Hex(fileContent(initrd_));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string label;
    std::function<void(Json&)> change;
  };
  // Each row spoils one field of a preparation that is otherwise valid for phase 1. The two "as
  // text" rows keep the right value and change only its type, so a lenient conversion would let
  // them through.
  const std::vector<Case> cases = {
      {"uppercase digest", [&](Json& p) { p["initrdSHA256"] = upper; }},
      {"63-character digest", [&](Json& p) { p["initrdSHA256"] = digest.substr(1); }},
      {"65-character digest", [&](Json& p) { p["initrdSHA256"] = digest + "0"; }},
      {"another file's digest", [&](Json& p) { p["initrdSHA256"] = std::string(64, '0'); }},
      {"rdev zero", [](Json& p) { p["rdev"] = 0; }},
      {"another rdev", [](Json& p) { p["rdev"] = kRdev + 1; }},
      {"rdev as text", [](Json& p) { p["rdev"] = "2049"; }},
      {"another phase", [](Json& p) { p["phase"] = 2; }},
      {"phase as text", [](Json& p) { p["phase"] = "1"; }},
      {"another operation", [](Json& p) { p["operationId"] = Uuid::random().lowercase(); }},
      {"another attempt", [](Json& p) { p["attemptId"] = Uuid::random().lowercase(); }},
      {"no initrd", [](Json& p) { p.erase("initrd"); }},
      {"no digest", [](Json& p) { p.erase("initrdSHA256"); }},
  };
  for (const Case& variant : cases) {
    Json given = preparation(1);
    variant.change(given);
    expectRefusedLeavingNothing([&] { admit(1, given); }, V2BrokerErrorCode::bindingDrift, variant.label);
  }
  // Here the preparation stays valid and the refusal must come from the arguments beside it. The
  // returned step runs after gate() has ended, so it holds copies of the three values.
  const auto gate = [&](bool ownedFixture, std::uint32_t uid, std::uint32_t audit) {
    return [=, this] {
      AppendPhaseAdmission::validate(preparation(1), binding_, 1, uid, audit, bytesOf("{}"), std::nullopt, kRdev,
                                     ownedFixture, std::nullopt, setting_);
    };
  };
  expectRefusedLeavingNothing(gate(true, kOwner, kSession), V2BrokerErrorCode::bindingDrift, "owned fixture");
  expectRefusedLeavingNothing(gate(false, 0, kSession), V2BrokerErrorCode::bindingDrift, "root consumer");
  expectRefusedLeavingNothing(gate(false, kOwner, 0), V2BrokerErrorCode::bindingDrift, "session zero");
  expectRefusedLeavingNothing(gate(false, kOwner, kNoAuditSession), V2BrokerErrorCode::bindingDrift, "no session");
}

TEST_F(AppendPhaseAdmissionTest, OnlyPhasesThreeAndFourTakeAVerifiedTreeOfAtMostTwoMebibytes) {
  // 2 x 1,048,576 = 2,097,152 bytes, the largest tree accepted; one byte more is refused below.
  const Bytes largest(2'097'152, 'T');
  for (const int phase : {3, 4}) {
    AppendPhaseAdmission admission = admit(phase, std::nullopt, "{}", largest);
    const fs::path tree = fs::path(admission.preparation["control"].get<std::string>()) / "VERIFIED_STAGE_TREE.txt";
    EXPECT_EQ(modeOf(tree) & 07777, 0644u) << phase;
    EXPECT_EQ(toBytes(fileContent(tree)), largest) << phase;
    ::close(admission.listener);
    // Has to come before the refusals that follow, since they expect no staging folder at all.
    admission.cleanupFiles();
    Bytes over = largest;
    over.push_back('T');
    expectRefusedLeavingNothing([&] { admit(phase, std::nullopt, "{}", over); }, V2BrokerErrorCode::bindingDrift,
                                "a tree one byte over, phase " + std::to_string(phase));
    // The optional holds an empty tree, so admit() does not replace it with the default. This is a
    // tree that is present but empty, unlike the missing one in the next step.
    expectRefusedLeavingNothing([&] { admit(phase, std::nullopt, "{}", Bytes{}); }, V2BrokerErrorCode::bindingDrift,
                                "an empty tree, phase " + std::to_string(phase));
    expectRefusedLeavingNothing(
        [&] {
          // Called directly because admit() would fill in a tree for these phases.
          AppendPhaseAdmission::validate(preparation(phase), binding_, phase, kOwner, kSession, bytesOf("{}"),
                                         std::nullopt, kRdev, false, std::nullopt, setting_);
        },
        V2BrokerErrorCode::bindingDrift, "no tree, phase " + std::to_string(phase));
  }
  for (const int phase : {0, 1, 2, 5}) {
    expectRefusedLeavingNothing([&] { admit(phase, std::nullopt, "{}", bytesOf("tree\n")); },
                                V2BrokerErrorCode::bindingDrift, "a tree for phase " + std::to_string(phase));
  }
}

TEST_F(AppendPhaseAdmissionTest, TheInitialRamDiskMustBeARegularFileOfOneByteToSixtyFourMebibytes) {
  {
    const int fd = ::open(initrd_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Extends the emptied file to 64 x 1,048,576 = 67,108,864 bytes without writing them, so the
    // largest size costs the test little.
    ASSERT_EQ(::ftruncate(fd, 67'108'864), 0);
    ::close(fd);
  }
  AppendPhaseAdmission largest = admit(0);
  // The returned preparation names the staged copy, so this measures the copy and not the source.
  EXPECT_EQ(fs::file_size(largest.preparation["initrd"].get<std::string>()), 67'108'864u);
  ::close(largest.listener);
  largest.cleanupFiles();

  const fs::path link = bundleFolder_.path() / "link.cpio.gz";
  fs::create_symlink(initrd_, link);
  const auto withInitrd = [&](const fs::path& path) {
    // Only the path changes; the digest remains that of initrd_. The codes expected below differ
    // from the bindingDrift of a wrong digest, so each refusal is about the file itself.
    Json given = preparation(0);
    given["initrd"] = path.string();
    return [=, this] { admit(0, given); };
  };
  // A link as the last part of the path is refused even though its target is a valid image. Like a
  // missing file it counts as journalIO, while a folder or a wrong size is an invalidRequest.
  expectRefusedLeavingNothing(withInitrd(link), V2BrokerErrorCode::journalIO, "a final symbolic link");
  expectRefusedLeavingNothing(withInitrd(bundleFolder_.path() / "missing"), V2BrokerErrorCode::journalIO, "missing");
  expectRefusedLeavingNothing(withInitrd(bundleFolder_.path()), V2BrokerErrorCode::invalidRequest, "a folder");
  // One byte over the limit. The file is resized before withInitrd reads it for the digest, so
  // only the size is wrong.
  ASSERT_EQ(::truncate(initrd_.c_str(), 67'108'865), 0);
  expectRefusedLeavingNothing(withInitrd(initrd_), V2BrokerErrorCode::invalidRequest, "one byte over 64 MiB");
  ASSERT_EQ(::truncate(initrd_.c_str(), 0), 0);
  expectRefusedLeavingNothing(withInitrd(initrd_), V2BrokerErrorCode::invalidRequest, "empty");
}

TEST_F(AppendPhaseAdmissionTest, AnAdmittedPhaseHasItsOwnFolderWithEveryStagedFile) {
  // source_access names root before mode here. The staged SOURCE_COPY_ACCESS.json is expected with
  // its keys sorted and its slashes escaped, so the order in the table below is not a slip.
  const std::string reference = R"({"generator":{"source_access":{"root":"/src/a","mode":"copy"}},"x":1})";
  AppendPhaseAdmission admission = admit(1, std::nullopt, reference);
  // The channel lies directly in the staging folder, so the folder is found from the socket's
  // path.
  const fs::path folder = fs::path(admission.socket).parent_path();
  EXPECT_EQ(folder.parent_path(), root_ / "/tmp");
  EXPECT_TRUE(folder.filename().string().starts_with(kAppendStagingPrefix));
  EXPECT_TRUE(Uuid::parse(folder.filename().string().substr(kAppendStagingPrefix.size())));
  // Parsing the last part and writing it in lowercase again must give the same name, which shows
  // it to be a UUID in lowercase. The 23 characters skipped are the length of the prefix
  // "v2-user-carrier-append-".
  EXPECT_EQ(folder.filename().string(), std::string(kAppendStagingPrefix) +
                                            Uuid::parse(folder.filename().string().substr(23))->lowercase());
  EXPECT_EQ(admission.nonce, Uuid::parse(admission.nonce)->lowercase());
  EXPECT_EQ(admission.phase, 1);
  EXPECT_EQ(admission.uid, kOwner);
  EXPECT_EQ(admission.audit, kSession);
  EXPECT_EQ(admission.rdev, kRdev);
  EXPECT_TRUE(admission.physical);
  EXPECT_EQ(admission.requirement, integrity::consumerRequirement(1, contents_, *setting_.manifest).text());

  const fs::path control = folder / "control";
  // The preparation comes back rewritten: initrd and control now point into the staging folder,
  // while the kernel and the digest pass through unchanged.
  EXPECT_EQ(admission.preparation["initrd"], (folder / "phase.cpio.gz").string());
  EXPECT_EQ(admission.preparation["control"], control.string());
  EXPECT_EQ(admission.preparation["kernel"], "/opt/vmlinuz");
  EXPECT_EQ(admission.preparation["initrdSHA256"], preparation(1)["initrdSHA256"]);

  // The modes include the file type. The folder's 0711 lets another user reach the channel by its
  // path but not list the folder; the files directly in it are 0600 except the image, and those
  // under control are readable by everyone. An entry without content is checked for its mode only.
  const std::vector<std::tuple<fs::path, mode_t, std::optional<std::string>>> files = {
      {folder, S_IFDIR | 0711, std::nullopt},
      {folder / "phase.cpio.gz", S_IFREG | 0644, fileContent(initrd_)},
      {folder / "reference.json", S_IFREG | 0600, reference},
      {folder / "baseline.txt", S_IFREG | 0600, "baseline\n"},
      {folder / "admission.log", S_IFREG | 0600, std::nullopt},
      {folder / "channel", S_IFSOCK | 0666, std::nullopt},
      {control, S_IFDIR | 0755, std::nullopt},
      {control / "Nottle", S_IFREG | 0644, "nottle"},
      {control / "REFERENCE_MANIFEST.json", S_IFREG | 0644, reference},
      {control / "SOURCE_COPY_ACCESS.json", S_IFREG | 0644, R"({"mode":"copy","root":"\/src\/a"})"},
  };
  for (const auto& [path, mode, content] : files) {
    EXPECT_EQ(modeOf(path), mode) << path;
    if (content) {
      EXPECT_EQ(fileContent(path), *content) << path;
    }
  }
  EXPECT_FALSE(fs::exists(control / "VERIFIED_STAGE_TREE.txt"));

  // The check ran from the bundle with the staged files, the binding's
  // facts, one PATH, the broker's system root (where the installed code
  // manifest lies) and nothing on its standard input.
  const std::string expectedLog = "arg validate-initrd\narg " + (folder / "phase.cpio.gz").string() + "\narg 1\narg " +
                                  binding_.operationId + "\narg " + binding_.sourceDigest + "\narg " +
                                  binding_.profileDigest + "\narg 1048576\narg " + (folder / "reference.json").string() +
                                  "\narg " + (folder / "baseline.txt").string() +
                                  "\nenv PATH=/usr/bin:/bin:/usr/sbin:/sbin\nenv MORVE_SYSROOT=" +
                                  root_.path().string() + "\nstdin null\n";
  // The log is compared as a whole, so one extra argument or environment variable given to the
  // check would fail here.
  EXPECT_EQ(fileContent(folder / "admission.log"), expectedLog);

  int listening = 0;
  socklen_t length = sizeof listening;
  // SO_ACCEPTCONN reads 1 only once listen() has been called, so a consumer can connect as soon as
  // the admission returns.
  ASSERT_EQ(::getsockopt(admission.listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length), 0);
  EXPECT_EQ(listening, 1);
  // Close-on-exec keeps the listener out of the programs this process starts.
  EXPECT_NE(::fcntl(admission.listener, F_GETFD) & FD_CLOEXEC, 0);

  // The same operation and phase admitted twice get a folder and a nonce each. Removing the first
  // folder below must leave the second one's channel in place.
  AppendPhaseAdmission second = admit(1, std::nullopt, reference);
  EXPECT_NE(second.socket, admission.socket);
  EXPECT_NE(second.nonce, admission.nonce);

  ::close(admission.listener);
  ::close(second.listener);
  admission.cleanupFiles();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(second.socket));
  second.cleanupFiles();
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(AppendPhaseAdmissionTest, OnlyPhaseOneReadsTheReferenceAsJson) {
  // Valid JSON without a generator entry: no access file is written, and that is no error.
  AppendPhaseAdmission plain = admit(1, std::nullopt, R"({"manifest":{"a":1}})");
  const fs::path control = plain.preparation["control"].get<std::string>();
  EXPECT_FALSE(fs::exists(control / "SOURCE_COPY_ACCESS.json"));
  ::close(plain.listener);
  plain.cleanupFiles();

  const std::string notJson = "not json {";
  const testing::ProcessResources before = testing::currentResources();
  // The parse error arrives as the JSON library's own type, which brokerErrorOf does not report,
  // so the leftovers are checked by hand here instead of through expectRefusedLeavingNothing.
  EXPECT_THROW(admit(1, std::nullopt, notJson), Json::parse_error);
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_EQ(testing::currentResources().descriptors, before.descriptors);

  // The same text is accepted at phase 0 and staged byte for byte.
  AppendPhaseAdmission inspector = admit(0, std::nullopt, notJson);
  EXPECT_EQ(fileContent(fs::path(inspector.preparation["control"].get<std::string>()) / "REFERENCE_MANIFEST.json"),
            notJson);
  ::close(inspector.listener);
  inspector.cleanupFiles();
}

TEST_F(AppendPhaseAdmissionTest, NottleMustBeTheSignedOneAndUnderFourMebibytes) {
  writeFile(contents_ / "Resources/Append/Nottle", std::string(4'194'303, 'n'));
  // Needed after every change to the bundle. Without it the refusal further down would be
  // untrustedPeer for the stale hash, not invalidRequest for the size.
  sign();
  AppendPhaseAdmission admission = admit(0);
  EXPECT_EQ(fs::file_size(fs::path(admission.preparation["control"].get<std::string>()) / "Nottle"), 4'194'303u);
  ::close(admission.listener);
  admission.cleanupFiles();

  // 4 x 1,048,576 = 4,194,304 bytes. This limit is exclusive, unlike those of the image and the
  // tree, which are accepted at exactly 64 and 2 MiB.
  writeFile(contents_ / "Resources/Append/Nottle", std::string(4'194'304, 'n'));
  sign();
  expectRefusedLeavingNothing([&] { admit(0); }, V2BrokerErrorCode::invalidRequest, "Nottle of 4 MiB");

  // Left unsigned on purpose, so that the bundle differs from its manifest.
  writeFile(contents_ / "Resources/Append/Nottle", "changed after signing");
  expectRefusedLeavingNothing([&] { admit(0); }, V2BrokerErrorCode::untrustedPeer, "an unsigned bundle");
}

TEST_F(AppendPhaseAdmissionTest, ARefusingCheckFailsTheAdmissionWithItsStatusAndItsFirstWords) {
  struct Case {
    std::string label;
    std::string reference;
    int status;
    std::string description;
  };
  // The byte FF never occurs in valid UTF-8. It is expected back as the replacement character
  // U+FFFD, whose bytes are EF BF BD.
  const std::string invalid = "bad \xff byte";
  // The reference text steers the check program: the first line sets its exit status and the rest
  // is what it explains. Of the 10,000 bytes in the second row, the error keeps the first 2048.
  const std::vector<Case> cases = {
      {"eleven bytes", "check-exit=3\nhello world", 3, "hello world"},
      {"a long explanation", "check-exit=1\n" + std::string(10'000, 'e'), 1, std::string(2048, 'e')},
      {"invalid UTF-8", "check-exit=2\n" + invalid, 2, "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& variant : cases) {
    const testing::ProcessResources before = testing::currentResources();
    try {
      admit(0, std::nullopt, variant.reference);
      ADD_FAILURE() << variant.label << ": admitted";
    } catch (const AppendInitAdmissionError& error) {
      EXPECT_EQ(AppendInitAdmissionError::domain, "AppendInitAdmission");
      EXPECT_EQ(error.status(), variant.status) << variant.label;
      EXPECT_EQ(std::string(error.what()), variant.description) << variant.label;
    }
    EXPECT_TRUE(stagingFolders().empty()) << variant.label;
    EXPECT_EQ(testing::currentResources().descriptors, before.descriptors) << variant.label;
  }
  // A check that never ends is stopped at its limit.
  setting_.checkWithin = 100ms;
  try {
    admit(0, std::nullopt, "check-hang");
    ADD_FAILURE() << "a hanging check admitted";
  } catch (const AppendInitAdmissionError& error) {
    // By the usual convention a process ended by a signal reports 128 plus the signal's number,
    // for example 137 for signal 9.
    EXPECT_GT(error.status(), 128);
  }
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(AppendPhaseAdmissionTest, ASocketPathBeyondTheAddressFieldIsRefused) {
  // These 61 bytes, "/tmp/" with 5, the staging folder's name with 23 + 36 and "/channel" with 8
  // make 133 before the root itself is counted, more than the 108 bytes of sun_path.
  const std::string deep = "/" + std::string(60, 'd');
  root_.makeFolders(deep + "/tmp", 01777);
  const testing::ScopedEnvironmentVariable longRoot("MORVE_SYSROOT", (root_ / deep).string());
  const testing::ProcessResources before = testing::currentResources();
  EXPECT_EQ(brokerErrorOf([&] { admit(0); }), V2BrokerErrorCode::invalidRequest);
  // stagingFolders() looks below the usual root, so the folder under the longer root is checked
  // directly.
  EXPECT_TRUE(fs::is_empty(root_ / (deep + "/tmp")));
  EXPECT_EQ(testing::currentResources().descriptors, before.descriptors);
}

// The carrier holds at most 103 bytes of socket path: a system root that
// makes the channel's path longer is refused at once, by its path, before
// anything is staged, instead of the carrier's wait running out.
TEST_F(AppendPhaseAdmissionTest, ASocketPathTheCarrierCannotReachIsRefusedByItsPath) {
  // The channel is "<root>/tmp/v2-user-carrier-append-<uuid>/channel".
  const std::size_t base = (root_ / "/x").string().size() - 2 + std::string("/tmp/").size() +
                           kAppendStagingPrefix.size() + 36 + std::string("/channel").size();
  // base is the length of the channel's path without the added folder; the 2 taken off is the
  // "/x". 104 is the first length over the carrier's limit, and 107 is the longest that still fits
  // sun_path with its terminating null, so only the carrier's own limit can refuse it.
  for (const std::size_t length : {std::size_t{104}, std::size_t{107}}) {
    // One slash and length - base - 1 letters bring the path to exactly length bytes. The
    // subtraction is unsigned, so base has to stay below 104 or it would wrap to a huge count.
    const std::string deep = "/" + std::string(length - base - 1, 'd');
    root_.makeFolders(deep + "/tmp", 01777);
    const testing::ScopedEnvironmentVariable longRoot("MORVE_SYSROOT", (root_ / deep).string());
    std::string refusal;
    try {
      admit(0);
    } catch (const V2BrokerError& error) {
      EXPECT_EQ(error.code(), V2BrokerErrorCode::invalidRequest);
      refusal = error.detail();
    }
    // The path is compared only up to the staging prefix, because the UUID after it is random.
    EXPECT_NE(refusal.find("socket path too long (" + std::to_string(length) + " bytes, at most 103): " +
                           (root_ / deep).string() + "/tmp/" + std::string(kAppendStagingPrefix)),
              std::string::npos)
        << refusal;
    EXPECT_TRUE(fs::is_empty(root_ / (deep + "/tmp"))) << length;
  }
  // Below the limit the phase is admitted (this root leaves no room for a
  // folder that makes the path exactly 103 bytes).
  AppendPhaseAdmission admitted = admit(0);
  // longRoot ended with the loop, so this admission ran under the fixture's own root again.
  EXPECT_LE(admitted.socket.size(), 103u);
  ::close(admitted.listener);
  admitted.cleanupFiles();
}

TEST_F(AppendPhaseAdmissionTest, CleanupRemovesOnlyAStagingFolder) {
  const fs::path other = root_ / "/tmp/other";
  const fs::path elsewhere = root_ / ("/var/" + std::string(kAppendStagingPrefix) + Uuid::random().lowercase());
  const fs::path bare = root_ / ("/tmp/" + std::string(kAppendStagingPrefix));
  // Three near misses: another name in /tmp, a full staging name outside /tmp, and the prefix
  // without a UUID. Only the socket is set in the record, so the folder to remove has to be worked
  // out from its path.
  for (const fs::path& folder : {other, elsewhere, bare}) {
    fs::create_directories(folder);
    writeFile(folder / "keep", "keep");
    AppendPhaseAdmission record;
    record.socket = (folder / "channel").string();
    record.cleanupFiles();
    EXPECT_TRUE(fs::exists(folder / "keep")) << folder;
  }
}

// A phase consumer: the bundle's carrier `name`, started from its checked
// file, which opens a session of its own as `uid` and connects when told.
class StandInConsumer {
 public:
  StandInConsumer(const fs::path& program, const VerifiedCodeManifest& manifest, const std::string& name,
                  std::uint32_t uid) {
    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    input_ = UniqueFd(toChild[1]);
    output_ = UniqueFd(fromChild[0]);
    // These two close the parent's copies of the child's ends when the constructor returns. If the
    // parent kept the write end, firstLine() would wait forever for a consumer that died without
    // printing.
    const UniqueFd childInput(toChild[0]);
    const UniqueFd childOutput(fromChild[1]);
    const CodeRequirement requirement{.identifier = name, .teamIdentifier = std::string(kTeamIdentifier)};
    const UniqueFd checked = openCheckedProgram(program, manifest, requirement);
    // All pipe ends are close-on-exec, so the child gets just the two listed here, as its standard
    // input and output.
    process_.emplace(spawnCheckedProgram(
        checked.get(), manifest, requirement,
        {.arguments = {name, "consume", std::to_string(uid), std::to_string(uid)},
         .environment = minimalEnvironment(),
         .descriptors = {{.childFd = 0, .parentFd = childInput.get()}, {.childFd = 1, .parentFd = childOutput.get()}}}));
  }

  // The first line it prints: "session N", or why it could not start.
  std::string firstLine() {
    // Reads one byte at a time so that nothing after the newline is taken. At the end of the pipe
    // or on an error it returns what it has, perhaps nothing, and the caller's check for "session
    // " then fails.
    std::string line;
    char c = 0;
    while (::read(output_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The consumer waits for this line before it connects, so it can be started before the socket
  // exists.
  void connectTo(const std::string& socket) {
    const std::string line = socket + "\n";
    ASSERT_EQ(::write(input_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  pid_t pid() const { return process_->pid(); }

 private:
  UniqueFd input_;
  UniqueFd output_;
  std::optional<ChildProcess> process_;
};

TEST_F(AppendPhaseAdmissionTest, WithoutAConsumerTheWaitEndsAndTheFolderStaysForCleanup) {
  AppendPhaseAdmission admission = admit(2);
  setting_.acceptWithin = 100ms;
  try {
    admission.acceptSignedConsumer(setting_);
    ADD_FAILURE() << "accepted without a consumer";
  } catch (const AppendTransportError& error) {
    EXPECT_EQ(error.code(), AppendTransportErrorCode::acceptTimeout);
  }
  // The listener is closed and set to -1 on failure too, so the caller has no descriptor left to
  // close. The folder stays until cleanupFiles, which still finds it through the socket's path.
  EXPECT_EQ(admission.listener, -1);
  EXPECT_TRUE(fs::exists(admission.socket));
  // The wait can be made once per admission: with the listener gone, a second call throws.
  EXPECT_THROW(admission.acceptSignedConsumer(setting_), AppendTransportError);
  admission.cleanupFiles();
  EXPECT_FALSE(fs::exists(fs::path(admission.socket).parent_path()));
}

TEST_F(AppendPhaseAdmissionTest, OnlyThePhasesCarrierOfTheOwnersSessionIsAccepted) {
  struct Case {
    std::string label;
    int phase;
    std::string carrier;
    std::uint32_t consumerUid;
    std::int64_t sessionOffset;  // added to the consumer's session for the admission
    bool accepted;
  };
  // Falvane belongs to phase 1 and Drisk to phase 4. Each refused row departs from an accepted one
  // in a single respect: the user, the session or the phase.
  const std::vector<Case> cases = {
      {"the writer at the writer phase", 1, "Falvane", kOwner, 0, true},
      {"the verifier at the final read", 4, "Drisk", kOwner, 0, true},
      {"another user", 1, "Falvane", kOwner + 1, 0, false},
      {"another session", 1, "Falvane", kOwner, 1, false},
      {"the writer at the inspector phase", 0, "Falvane", kOwner, 0, false},
      {"the verifier at the commit phase", 3, "Drisk", kOwner, 0, false},
  };
  for (const Case& variant : cases) {
    // The consumer starts before the admission because validate needs the number of its audit
    // session, which is known only once the consumer has opened it.
    StandInConsumer consumer(carrier(variant.carrier), *setting_.manifest, variant.carrier, variant.consumerUid);
    const std::string line = consumer.firstLine();
    // Skips the whole test, not just this row, since the later rows need a session too.
    if (line == "error loginuid") GTEST_SKIP() << "this kernel refuses to set a login uid (no audit support)";
    ASSERT_TRUE(line.starts_with("session ")) << variant.label << ": " << line;
    // Drops the 8 characters of "session " and reads the number. For the "another session" row
    // "session 12" becomes 13, so the consumer's real session is not the one admitted.
    const auto session = static_cast<std::uint32_t>(std::stoul(line.substr(8)) + variant.sessionOffset);
    AppendPhaseAdmission admission = admit(variant.phase, std::nullopt, "{}", std::nullopt, session);
    // The consumer may connect before the accept below; the socket has been listening since
    // admit(), so the connection waits in its queue.
    consumer.connectTo(admission.socket);
    if (variant.accepted) {
      const std::unique_ptr<AppendPhysicalConsumerSession> accepted = admission.acceptSignedConsumer(setting_);
      EXPECT_EQ(accepted->pid(), consumer.pid()) << variant.label;
      EXPECT_EQ(accepted->uid(), kOwner) << variant.label;
      EXPECT_EQ(accepted->nonce(), admission.nonce) << variant.label;
      EXPECT_EQ(accepted->rdev(), kRdev) << variant.label;
      EXPECT_EQ(accepted->phase(), variant.phase) << variant.label;
      EXPECT_TRUE(accepted->physical()) << variant.label;
    } else {
      // Must be untrustedPeer: a consumer that never arrived would end in an AppendTransportError,
      // which brokerErrorOf turns into nullopt unless that type is a V2BrokerError.
      EXPECT_EQ(brokerErrorOf([&] { admission.acceptSignedConsumer(setting_); }), V2BrokerErrorCode::untrustedPeer)
          << variant.label;
    }
    // Whatever the outcome, no further consumer can connect.
    EXPECT_EQ(admission.listener, -1) << variant.label;
    const UniqueFd late(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    // Copies at most one byte less than the field holds, and the field starts zeroed, so the path
    // is always terminated.
    std::strncpy(address.sun_path, admission.socket.c_str(), sizeof address.sun_path - 1);
    // Tried before cleanupFiles, so the connection is not refused merely because that call removed
    // the folder.
    EXPECT_NE(::connect(late.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << variant.label;
    admission.cleanupFiles();
  }
}

}  // namespace
}  // namespace morve
