#include "core/append/append_bundle_integrity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/model/broker_error.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
namespace integrity = AppendBundleIntegrity;

constexpr uid_t kOwnerUid = 1000;
constexpr std::uint32_t kOwnerSession = 7;

void writeFile(const fs::path& path, std::string_view content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string fileContent(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

template <typename Step>
void expectUntrusted(Step&& step, std::string_view label) {
  try {
    step();
    ADD_FAILURE() << label << ": accepted";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::untrustedPeer) << label;
  }
}

// An installed application bundle with the append's resources and both
// carriers, and a manifest signed over it as the build signs the product.
// The carriers are the system's sleep program, so that they can run; the
// verifier carries its name after the program, as the real builds embed
// their identifiers, so that the two files differ.
class AppendBundleIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(contents_ / "Info.plist", "<plist/>");
    writeFile(contents_ / "Resources/Append/physical_gate.json", R"({"dispatcherRootIntegration":"PASS"})");
    writeFile(contents_ / "Resources/Append/Nottle", "nottle", 0755);
    writeFile(runtime_ / "Contents/Library/PrivilegedHelperTools/Quenlow", "daemon", 0755);
    writeFile(runtime_ / "Contents/Resources/guest/initrd-append-writer.cpio", "image");
    writeFile(carrier("Falvane"), fileContent("/bin/sleep"), 0755);
    writeFile(carrier("Drisk"), fileContent("/bin/sleep") + "Drisk", 0755);
    sign();
  }

  fs::path carrier(std::string_view name) const { return contents_ / std::string(integrity::consumerFolder) / name; }

  // Signs the bundle as it now is, under a fresh key.
  void sign() {
    const CodeManifest manifest{
        .teamIdentifier = std::string(kTeamIdentifier),
        .programs = {{"Falvane", sha256Hex(fileContent(carrier("Falvane")))},
                     {"Drisk", sha256Hex(fileContent(carrier("Drisk")))}},
        .bundles = {{std::string(integrity::appBundleIdentifier), hashBundleFiles(app_)}}};
    const CodeSigningKey key = CodeSigningKey::generate();
    manifest_.emplace(VerifiedCodeManifest::verify(
        signCodeManifest(manifest, key), CodeVerifyingKey{CodeTrustClass::developmentTest, key.publicKey()}));
  }

  // A carrier, started from its checked file.
  ChildProcess startCarrier(std::string_view name) const {
    const CodeRequirement requirement{.identifier = std::string(name), .teamIdentifier = std::string(kTeamIdentifier)};
    const UniqueFd checked = openCheckedProgram(carrier(name), *manifest_, requirement);
    return spawnCheckedProgram(checked.get(), *manifest_, requirement,
                               {.arguments = {std::string(name), "60"}, .environment = minimalEnvironment()});
  }

  static XpcPeer ownersPeer(pid_t pid) {
    return XpcPeer{.connectionID = {},
                   .pid = pid,
                   .startTicks = 0,
                   .effectiveUid = kOwnerUid,
                   .effectiveGid = kOwnerUid,
                   .realUid = kOwnerUid,
                   .realGid = kOwnerUid,
                   .auditSession = kOwnerSession};
  }

  const testing::TemporaryFolder folder_{"append-bundle"};
  const fs::path app_ = folder_.path() / "opt/QEL DCP Morve v2/QEL DCP Morve v2.app";
  const fs::path contents_ = app_ / "Contents";
  const fs::path runtime_ = contents_ / "Helpers/MorveRuntime.app";
  std::optional<VerifiedCodeManifest> manifest_;
};

TEST_F(AppendBundleIntegrityTest, ContentsFolderIsTheApplicationsWhereverTheProgramLiesInIt) {
  const fs::path daemon = runtime_ / "Contents/Library/PrivilegedHelperTools/Quenlow";
  const fs::path launcher = contents_ / "Helpers/Wembry";
  writeFile(launcher, "launcher", 0755);
  const fs::path link = folder_.path() / "daemon-link";
  fs::create_symlink(daemon, link);
  for (const auto& [label, program] : std::vector<std::pair<std::string, fs::path>>{
           {"daemon in the runtime bundle", daemon},
           {"carrier in the runtime bundle", carrier("Drisk")},
           {"program in the application's Contents", launcher},
           {"daemon reached through a link", link}}) {
    EXPECT_EQ(integrity::contents(program), fs::canonical(contents_)) << label;
  }
  const fs::path outside = folder_.path() / "usr/bin/tool";
  writeFile(outside, "tool", 0755);
  expectUntrusted([&] { integrity::contents(outside); }, "no Contents folder above");
  expectUntrusted([&] { integrity::contents(folder_.path() / "missing"); }, "no such program");
}

TEST_F(AppendBundleIntegrityTest, OnlyTheSignedBundleYieldsItsContentsAndConsumers) {
  EXPECT_EQ(integrity::requireValidBundle(contents_, *manifest_), contents_);
  EXPECT_NO_THROW(integrity::consumerRequirement(1, contents_, *manifest_));

  const fs::path gate = contents_ / "Resources/Append/physical_gate.json";
  const fs::path nottle = contents_ / "Resources/Append/Nottle";
  const fs::path aside = folder_.path() / "aside";
  const std::string gateText = fileContent(gate);
  const std::string writer = fileContent(carrier("Falvane"));
  const std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>>> cases = {
      {"a changed byte in the gate document",
       [&] { writeFile(gate, R"({"dispatcherRootIntegration":"PASs"})"); }, [&] { writeFile(gate, gateText); }},
      {"Nottle missing", [&] { fs::rename(nottle, aside); }, [&] { fs::rename(aside, nottle); }},
      {"an extra unsigned program", [&] { writeFile(contents_ / "Helpers/Extra", "program", 0755); },
       [&] { fs::remove(contents_ / "Helpers/Extra"); }},
      {"a changed byte in a carrier", [&] { writeFile(carrier("Falvane"), writer + "x", 0755); },
       [&] { writeFile(carrier("Falvane"), writer, 0755); }},
      {"a phase image missing",
       [&] { fs::rename(runtime_ / "Contents/Resources/guest/initrd-append-writer.cpio", aside); },
       [&] { fs::rename(aside, runtime_ / "Contents/Resources/guest/initrd-append-writer.cpio"); }},
  };
  for (const auto& [label, breakIt, mendIt] : cases) {
    breakIt();
    expectUntrusted([&] { integrity::requireValidBundle(contents_, *manifest_); }, label);
    for (const int phase : {0, 1}) {
      expectUntrusted([&] { integrity::consumerRequirement(phase, contents_, *manifest_); }, label);
    }
    mendIt();
    EXPECT_NO_THROW(integrity::requireValidBundle(contents_, *manifest_)) << "mended: " << label;
  }
}

TEST_F(AppendBundleIntegrityTest, EachPhaseIsPinnedToItsCarriersFile) {
  for (const auto& [phase, identifier] : std::vector<std::pair<int, std::string>>{
           {0, "Drisk"}, {1, "Falvane"}, {2, "Drisk"}, {3, "Falvane"}, {4, "Drisk"}, {5, "Falvane"}, {6, "Falvane"},
           {-1, "Falvane"}}) {
    const integrity::ConsumerRequirement pinned = integrity::consumerRequirement(phase, contents_, *manifest_);
    EXPECT_EQ(pinned.code.requirement.identifier, identifier) << phase;
    EXPECT_EQ(pinned.code.installedProgram, carrier(identifier).string()) << phase;
    EXPECT_EQ(pinned.codeHash, sha256Hex(fileContent(carrier(identifier)))) << phase;
    EXPECT_EQ(pinned.text(), "team \"" + std::string(kTeamIdentifier) + "\" and identifier \"" + identifier +
                                 "\" and sha256 \"" + pinned.codeHash + "\"")
        << phase;
  }
}

TEST_F(AppendBundleIntegrityTest, OnlyTheOwnersLivePhaseCarrierIsItsConsumer) {
  ChildProcess writer = startCarrier("Falvane");
  const PinnedProcess process = PinnedProcess::pin(writer.pid());
  const integrity::ConsumerOwner owner{.uid = kOwnerUid, .auditSession = kOwnerSession};
  const integrity::ConsumerRequirement writerPhase = integrity::consumerRequirement(1, contents_, *manifest_);
  EXPECT_NO_THROW(integrity::requireConsumer(writerPhase, owner, ownersPeer(writer.pid()), process));

  XpcPeer otherUser = ownersPeer(writer.pid());
  otherUser.effectiveUid = otherUser.realUid = kOwnerUid + 1;
  XpcPeer otherSession = ownersPeer(writer.pid());
  otherSession.auditSession = kOwnerSession + 1;
  XpcPeer noSession = ownersPeer(writer.pid());
  noSession.auditSession.reset();
  XpcPeer root = ownersPeer(writer.pid());
  root.effectiveUid = 0;
  const integrity::ConsumerRequirement inspectorPhase = integrity::consumerRequirement(0, contents_, *manifest_);
  for (const auto& [label, requirement, peer] :
       std::vector<std::tuple<std::string, integrity::ConsumerRequirement, XpcPeer>>{
           {"the writer carrier at the inspector phase", inspectorPhase, ownersPeer(writer.pid())},
           {"another user's carrier", writerPhase, otherUser},
           {"a carrier of another session", writerPhase, otherSession},
           {"a carrier without a session", writerPhase, noSession},
           {"a carrier running as root", writerPhase, root}}) {
    expectUntrusted([&] { integrity::requireConsumer(requirement, owner, peer, process); }, label);
  }
}

TEST_F(AppendBundleIntegrityTest, ACarrierOfAnOlderBuildIsNotTheRebuiltCarriersConsumer) {
  ChildProcess older = startCarrier("Falvane");
  const PinnedProcess process = PinnedProcess::pin(older.pid());
  const integrity::ConsumerOwner owner{.uid = kOwnerUid, .auditSession = kOwnerSession};
  const integrity::ConsumerRequirement before = integrity::consumerRequirement(1, contents_, *manifest_);

  // The rebuild is installed as a new file and the product signed again.
  const fs::path rebuilt = carrier("Falvane").string() + ".new";
  writeFile(rebuilt, fileContent(carrier("Falvane")) + "rebuilt", 0755);
  fs::rename(rebuilt, carrier("Falvane"));
  sign();
  const integrity::ConsumerRequirement after = integrity::consumerRequirement(1, contents_, *manifest_);
  EXPECT_NE(after.codeHash, before.codeHash);
  expectUntrusted([&] { integrity::requireConsumer(after, owner, ownersPeer(older.pid()), process); },
                  "the older build's process");
  expectUntrusted([&] { integrity::requireConsumer(before, owner, ownersPeer(older.pid()), process); },
                  "the requirement pinned before the rebuild, whose file is gone");
}

}  // namespace
}  // namespace morve
