/*
 * Runs the signature policy against a bundle built below a temporary system root, using real child
 * processes where a running program must be judged. The fixture writes the programs, records their
 * SHA-256 hashes in a signed manifest and installs the matching verifying key. Tests then alter
 * one thing, such as a byte, a permission, the key or the place a program runs from, and expect
 * the same untrustedPeer error. Hashes are taken from the files on disk, so a change must be
 * followed by a new signing if it is meant to count as installed.
 */
#include "core/model/broker_signature_policy.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
namespace Policy = V2BrokerSignaturePolicy;

// Reads in binary so the bytes hashed here are the bytes on disk. A path that cannot be opened
// yields an empty string and no error.
std::string fileContent(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Passes only if the step throws V2BrokerError with the untrustedPeer code; another exception type
// is not caught here and fails the whole test. The failures recorded here are non-fatal, so the
// remaining cases of a table still run.
void expectUntrusted(const std::function<void()>& step, const std::string& label) {
  try {
    step();
    ADD_FAILURE() << label << ": accepted";
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), V2BrokerErrorCode::untrustedPeer) << label;
  }
}

// For the first path the parents are Helpers, Library, Contents and then Morve.app, the fourth,
// which is the answer. The same climb from Contents/MacOS/Corvath ends at /opt, which is no
// bundle. A folder named just .app and a relative path are refused as well.
TEST(SignaturePolicyTest, ContainingBundleIsFourLevelsUp) {
  struct Case {
    std::string executable;
    std::string app;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"/opt/Morve.app/Contents/Library/Helpers/Tessmoor", "/opt/Morve.app"},
      {"/opt/Morve.app/Contents/Library/PrivilegedHelperTools/Quenlow", "/opt/Morve.app"},
      {"/opt/A b.app/Contents/Library/Helpers/Falvane", "/opt/A b.app"},
      // Three levels deep: the folder above the bundle is not one.
      {"/opt/Morve.app/Contents/MacOS/Corvath", ""},
      {"/opt/Morve/Contents/Library/Helpers/Tessmoor", ""},
      {"/opt/.app/Contents/Library/Helpers/Tessmoor", ""},
      {"/Contents/Library/Helpers/Tessmoor", ""},
      {"Morve.app/Contents/Library/Helpers/Tessmoor", ""},
  };
  for (const Case& c : cases) {
    if (c.app.empty()) {
      expectUntrusted([&] { Policy::containingAppURL(c.executable); }, c.executable);
    } else {
      EXPECT_EQ(Policy::containingAppURL(c.executable), fs::path(c.app)) << c.executable;
    }
  }
  // The test program itself lies in no bundle.
  expectUntrusted([] { Policy::containingAppURL(); }, "this program");
  expectUntrusted([] { Policy::validateOwnSignature(); }, "own signature outside the manifest");
}

// A bundle below a temporary system root whose signed manifest names every
// program in it. The carriers are real programs (sleep) that differ by the
// identifier each build embeds, as the writer and verifier builds do.
class SignedBundleTest : public ::testing::Test {
 protected:
  // Leaves a complete, accepted bundle. Signing comes last because the manifest hashes whatever
  // the files hold at that moment. It can be called again within a test to undo damage, since
  // every program, the manifest and the key are written anew.
  void SetUp() override {
    system_.makeFolders("/var/lib/morve", 0755);
    system_.makeFolders("/usr/share/morve", 0755);
    for (const char* folder : {"Contents/MacOS", "Contents/Library/Helpers", "Contents/Library/PrivilegedHelperTools"}) {
      fs::create_directories(app_ / folder);
    }
    // Bytes appended after an executable's image do not stop it from running, so both carriers
    // still behave as sleep while their hashes differ. The other three programs are plain text:
    // they are hashed but never started.
    const std::string sleep = fileContent("/bin/sleep");
    write(helper("Falvane"), sleep + "\nFalvane\n");
    write(helper("Drisk"), sleep + "\nDrisk\n");
    write(helper("Tessmoor"), "Tessmoor build\n");
    write(app_ / "Contents/Library/PrivilegedHelperTools/Quenlow", "Quenlow build\n");
    write(app_ / "Contents/MacOS/Corvath", "Corvath build\n");
    signAll(CodeTrustClass::developmentTest);
  }

  // Kills before waiting, so a test need not sit out the rest of a child's 30-second sleep. A
  // child that could not be signalled is not waited for.
  void TearDown() override {
    for (ChildProcess& child : children_) {
      if (child.signal(SIGKILL)) child.wait();
    }
  }

  fs::path helper(std::string_view name) const { return app_ / "Contents/Library/Helpers" / name; }

  // A new file in place, as an installer does (a running program's file
  // cannot be written to).
  static void write(const fs::path& path, const std::string& content) {
    // The fresh file sits in the same folder, so the rename stays on one filesystem and swaps the
    // name in a single step. A process started earlier keeps running the old file, and the new one
    // gets mode 0755 whatever the old one had.
    const fs::path fresh = path.string() + ".new";
    testing::TemporarySystemRoot::writeFile(fresh, content, 0755);
    fs::rename(fresh, path);
  }

  // Signs the bundle's current files, leaving out `unsigned`.
  void signAll(CodeTrustClass trustClass, std::string_view unsignedIdentifier = "") {
    // Rereads the programs on each call and replaces both the manifest and the key file. The trust
    // class is written beside the public key, not into the manifest. The key pair stays the same
    // for the whole test, so calling again changes just the hashes, the class or the omitted
    // program.
    CodeManifest manifest{.teamIdentifier = std::string(V2BrokerConstants::teamID), .programs = {}, .bundles = {}};
    const std::vector<std::pair<std::string_view, fs::path>> programs = {
        {V2BrokerConstants::carrierID, helper("Falvane")},
        {V2BrokerConstants::verifierID, helper("Drisk")},
        {V2BrokerConstants::sourceProducerID, helper("Tessmoor")},
        {V2BrokerConstants::serviceID, app_ / "Contents/Library/PrivilegedHelperTools/Quenlow"},
        {V2BrokerConstants::appID, app_ / "Contents/MacOS/Corvath"},
    };
    for (const auto& [identifier, path] : programs) {
      if (identifier != unsignedIdentifier) manifest.programs[std::string(identifier)] = sha256Hex(fileContent(path));
    }
    testing::TemporarySystemRoot::writeFile(installedCodeManifestPath(), signCodeManifest(manifest, key_), 0644);
    testing::TemporarySystemRoot::writeFile(codeVerifyingKeyPath(),
                                            codeVerifyingKeyText({trustClass, key_.publicKey()}), 0644);
  }

  // The first argument is the program's own name and the second is sleep's duration in seconds,
  // which also bounds a child's life if a test dies early. The child is kept in children_ so that
  // TearDown can end it; callers hold just the pid.
  pid_t start(const fs::path& program) {
    children_.push_back(ChildProcess::spawn(program, {.arguments = {program.filename().string(), "30"},
                                                      .environment = minimalEnvironment()}));
    return children_.back().pid();
  }

  // Declared first because app_ is initialised from it, and so destroyed last, after the child
  // handles.
  const testing::TemporarySystemRoot system_;
  const fs::path app_ = system_ / "/opt/Morve.app";
  CodeSigningKey key_ = CodeSigningKey::generate();
  std::vector<ChildProcess> children_;
};

TEST_F(SignedBundleTest, ExactRequirementsPinTheBundlesOwnFiles) {
  EXPECT_EQ(Policy::exactAppRequirement(app_).installedProgram, (app_ / "Contents/MacOS/Corvath").string());
  EXPECT_EQ(Policy::exactAppRequirement(app_).requirement.identifier, V2BrokerConstants::appID);
  EXPECT_EQ(Policy::exactEmbeddedServiceRequirement(app_).installedProgram,
            (app_ / "Contents/Library/PrivilegedHelperTools/Quenlow").string());
  EXPECT_EQ(Policy::exactEmbeddedSourceProducerRequirement(app_).installedProgram, helper("Tessmoor").string());
  const Policy::CarrierRequirements carriers = Policy::exactEmbeddedCarrierRequirement(app_);
  EXPECT_EQ(carriers.write.installedProgram, helper("Falvane").string());
  EXPECT_EQ(carriers.write.requirement.identifier, "Falvane");
  EXPECT_EQ(carriers.verify.installedProgram, helper("Drisk").string());
  EXPECT_EQ(carriers.verify.requirement.identifier, "Drisk");
  EXPECT_EQ(carriers.verify.requirement.teamIdentifier, V2BrokerConstants::teamID);
  EXPECT_EQ(Policy::trustClass(Policy::installedManifest()), V2BrokerTrustClass::developmentTest);
  // The programs are unchanged here; signing again with another class is enough to change the
  // reported trust class.
  signAll(CodeTrustClass::productionSigned);
  EXPECT_EQ(Policy::trustClass(Policy::installedManifest()), V2BrokerTrustClass::productionSigned);
}

TEST_F(SignedBundleTest, RefusesChangedUnsignedAndMissingPrograms) {
  struct Case {
    std::string label;
    std::function<void()> spoil;
    std::function<void()> ask;
  };
  const std::vector<Case> cases = {
      {"the source producer changed by one byte",
       [&] {
         // Flipping the lowest bit turns the leading T (0x54) into U (0x55). Length, path and mode
         // stay as they were, so the hash is what gives the change away.
         std::string content = fileContent(helper("Tessmoor"));
         content[0] = static_cast<char>(content[0] ^ 0x01);
         write(helper("Tessmoor"), content);
       },
       [&] { Policy::exactEmbeddedSourceProducerRequirement(app_); }},
      {"an unsigned daemon", [&] { signAll(CodeTrustClass::developmentTest, V2BrokerConstants::serviceID); },
       [&] { Policy::exactEmbeddedServiceRequirement(app_); }},
      {"a missing verifier makes every carrier unacceptable", [&] { fs::remove(helper("Drisk")); },
       [&] { Policy::exactEmbeddedCarrierRequirement(app_); }},
      {"the writer build installed as the verifier",
       [&] { write(helper("Drisk"), fileContent(helper("Falvane"))); },
       [&] { Policy::exactCarrierRoleRequirement("verify", app_); }},
      {"a manifest signed by another key",
       [&] {
         // Only the verifying key is replaced. The manifest's hashes still match the files, but
         // its signature was made with the fixture's key and no longer verifies.
         const CodeSigningKey other = CodeSigningKey::generate();
         testing::TemporarySystemRoot::writeFile(
             codeVerifyingKeyPath(), codeVerifyingKeyText({CodeTrustClass::developmentTest, other.publicKey()}), 0644);
       },
       [&] { Policy::exactAppRequirement(app_); }},
      {"a program others may rewrite", [&] { fs::permissions(app_ / "Contents/MacOS/Corvath", fs::perms(0777)); },
       [&] { Policy::exactAppRequirement(app_); }},
  };
  for (const Case& c : cases) {
    // Repairs what the previous case spoiled, for instance a removed Drisk or a foreign verifying
    // key, so that each refusal has one cause. For the first case it merely repeats the fixture's
    // own setup.
    SetUp();
    c.spoil();
    expectUntrusted(c.ask, c.label);
  }
}

TEST_F(SignedBundleTest, CarrierRoleComesFromTheRunningBuild) {
  const pid_t writer = start(helper("Falvane"));
  const pid_t verifier = start(helper("Drisk"));
  EXPECT_EQ(Policy::roleForCarrierPID(writer, app_), "write");
  EXPECT_EQ(Policy::roleForCarrierPID(verifier, app_), "verify");
  EXPECT_NO_THROW(Policy::requireSatisfied(writer, Policy::exactCarrierRoleRequirement("write", app_)));

  // A writer presenting itself as the verifier.
  expectUntrusted([&] { Policy::requireSatisfied(writer, Policy::exactCarrierRoleRequirement("verify", app_)); },
                  "writer as verifier");
  // The same signed bytes run from outside the installed bundle.
  const fs::path outside = system_ / "/tmp/Falvane";
  // The copy has the writer's exact hash, so a check of content alone would admit it; the refusal
  // shows that the installed path counts too.
  fs::create_directories(outside.parent_path());
  write(outside, fileContent(helper("Falvane")));
  const pid_t stray = start(outside);
  expectUntrusted([&] { Policy::roleForCarrierPID(stray, app_); }, "program outside the bundle");
  // An unsigned program, and a process that is no carrier at all.
  const pid_t plain = start("/bin/sleep");
  expectUntrusted([&] { Policy::roleForCarrierPID(plain, app_); }, "unsigned program");
  expectUntrusted([&] { Policy::roleForCarrierPID(::getpid(), app_); }, "the test itself");

  // The hash is read per call: a carrier file rebuilt after the start no
  // longer admits the process still running the old one.
  write(helper("Falvane"), fileContent(helper("Falvane")) + "rebuilt");
  // Signing again makes the manifest agree with the rebuilt file. Without this step the stale
  // manifest alone would explain a refusal, and the test would say nothing about the process still
  // running the old bytes.
  signAll(CodeTrustClass::developmentTest);
  expectUntrusted([&] { Policy::roleForCarrierPID(writer, app_); }, "writer replaced on disk");
}

}  // namespace
}  // namespace morve
