/*
 * Exercises code identity from end to end on real files, sockets and processes below a temporary
 * system root. A signing key signs a manifest of digests, the matching verifying key is read from
 * a protected setting file, and the VerifiedCodeManifest that results is what programs, running
 * processes, bundles and a broker are compared with. Tests therefore write their files first,
 * build the manifest from them, and only then alter something and expect one particular error
 * code. Several tests depend on inodes and file times, so rewriting a file in place and replacing
 * it are kept apart throughout.
 */
#include "platform/codeid.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_system_root.h"

namespace morve {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTeam = kTeamIdentifier;
constexpr std::string_view kCarrier = "Falvane";

// An existing file is truncated and rewritten under its old inode. The mode is set with chmod
// because the umask would trim the mode given at creation, and the refusal tests need exact modes
// such as 0664. A failed ASSERT leaves only this helper, not the test that called it.
void writeFile(const fs::path& path, std::string_view content, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Puts a new file at `path` under a new inode, as an installer would.
void replaceFile(const fs::path& path, std::string_view content, mode_t mode) {
  // The temporary name lies in the same folder, so the rename stays on one file system and swaps
  // the name in one step. The old inode lives on for any descriptor or process that still uses it.
  const fs::path temporary = path.string() + ".new";
  writeFile(temporary, content, mode);
  fs::rename(temporary, path);
}

// A file that cannot be opened yields empty text, not an error.
std::string fileContent(const fs::path& path) {
  std::ifstream input(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(input), {});
}

// Passes only if the step throws CodeIdentityError with exactly this code; a step that returns is
// a failure too. Another type of exception is not caught here and ends the test. The label tells
// the cases of a table apart in the output.
template <typename Step>
void expectCodeError(CodeIdentityErrorCode expected, Step&& step, std::string_view label = "") {
  try {
    step();
    ADD_FAILURE() << label << ": accepted, expected " << name(expected);
  } catch (const CodeIdentityError& error) {
    EXPECT_EQ(error.code(), expected) << label << ": " << error.what();
  }
}

// A system root in a temporary folder (MORVE_SYSROOT) holding the verifying
// key, a manifest and program files; the previous root is put back after.
class CodeIdentityTest : public ::testing::Test {
 protected:
  // /etc/morve is deliberately not among these folders: the test of the older manifest place makes
  // it itself, after looking at the state without it.
  void SetUp() override {
    system_.makeFolders("/var/lib/morve", 0755);
    system_.makeFolders("/usr/share/morve", 0755);
  }

  // The trust class is written beside the public key, so a manifest gets its class from this
  // setting and not from its own text.
  void installKey(const CodeSigningKey& key, CodeTrustClass trustClass) {
    writeFile(codeVerifyingKeyPath(), codeVerifyingKeyText({trustClass, key.publicKey()}), 0644);
  }

  fs::path helperPath(std::string_view name) const {
    return root_ / "opt/Morve.app/Contents/Library/Helpers" / name;
  }

  // Hashes the program as it is on disk at this moment. The program must be written before the
  // call, and whatever is written to it later counts as a change.
  CodeManifest manifestWith(std::string_view identifier, const fs::path& program) const {
    return CodeManifest{.teamIdentifier = std::string(kTeam),
                        .programs = {{std::string(identifier), sha256Hex(fileContent(program))}},
                        .bundles = {}};
  }

  // Takes the full route through signed text and the key file instead of building the verified
  // object directly. It replaces any key setting already installed, with the developmentTest
  // class.
  VerifiedCodeManifest signedManifest(const CodeManifest& manifest) {
    installKey(signingKey_, CodeTrustClass::developmentTest);
    return VerifiedCodeManifest::verify(signCodeManifest(manifest, signingKey_),
                                        loadCodeVerifyingKey(codeVerifyingKeyPath()));
  }

  static CodeRequirement carrierRequirement() {
    return CodeRequirement{.identifier = std::string(kCarrier), .teamIdentifier = std::string(kTeam)};
  }

  // Members are initialised in the order of their declaration, and root_ is read from system_, so
  // system_ has to stay first.
  const testing::TemporarySystemRoot system_;
  const fs::path root_ = system_.path();
  CodeSigningKey signingKey_ = CodeSigningKey::generate();
};

// The digests have the right form, 64 lower-case hex digits, but belong to no real file, so this
// manifest serves only for signing and parsing. A bundle without files is valid.
CodeManifest sampleManifest() {
  return CodeManifest{
      .teamIdentifier = std::string(kTeam),
      .programs = {{"Falvane", std::string(64, 'a')}, {"com.brindlemoss.qel-dcp-morve.roro.Runtime", std::string(64, '0')}},
      .bundles = {{"Morve.app", {{"Contents/Info.plist", std::string(64, 'b')}, {"Contents/MacOS/Morve", std::string(64, 'c')}}},
                  {"Empty.app", {}}},
  };
}

TEST_F(CodeIdentityTest, SignedManifestVerifiesWithTheTrustClassOfItsKey) {
  const std::string text = signCodeManifest(sampleManifest(), signingKey_);
  // The text is signed once and verified under both classes, which shows that the class is no part
  // of what is signed.
  for (const CodeTrustClass trustClass : {CodeTrustClass::developmentTest, CodeTrustClass::productionSigned}) {
    installKey(signingKey_, trustClass);
    const VerifiedCodeManifest verified = VerifiedCodeManifest::verify(text, loadCodeVerifyingKey(codeVerifyingKeyPath()));
    EXPECT_EQ(verified.manifest(), sampleManifest());
    EXPECT_EQ(verified.trustClass(), trustClass);
  }
  const fs::path manifestPath = installedCodeManifestPath();
  writeFile(manifestPath, text, 0644);
  EXPECT_EQ(VerifiedCodeManifest::load(manifestPath, loadCodeVerifyingKey(codeVerifyingKeyPath())).manifest(),
            sampleManifest());
}

// An older build kept its manifest in /etc/morve: it stays the one in force
// until an installation publishes its own below /var/lib, which then wins.
TEST_F(CodeIdentityTest, TheManifestInForceIsThePublishedOneOrElseAnOlderBuildsInEtc) {
  // With neither file present the published place is the answer, so a later load reports the new
  // path as missing, not the old one.
  EXPECT_EQ(installedCodeManifestPath(), publishedCodeManifestPath()) << "neither there";
  system_.makeFolders("/etc/morve", 0755);
  writeFile(formerCodeManifestPath(), "older build's", 0644);
  EXPECT_EQ(installedCodeManifestPath(), root_ / "etc/morve/code-manifest.json");
  writeFile(publishedCodeManifestPath(), "this build's", 0644);
  EXPECT_EQ(installedCodeManifestPath(), root_ / "var/lib/morve/code-manifest.json");
  fs::remove(publishedCodeManifestPath());
  // The link leads nowhere, so a test for existence that follows links would report nothing there
  // and fall back to the older manifest, which is still in place.
  fs::create_symlink("/nowhere", publishedCodeManifestPath());
  EXPECT_EQ(installedCodeManifestPath(), publishedCodeManifestPath()) << "a link in the place is refused, not passed over";
}

TEST_F(CodeIdentityTest, EveryChangedByteOfASignedManifestIsRefused) {
  const std::string text = signCodeManifest(sampleManifest(), signingKey_);
  const CodeVerifyingKey key{CodeTrustClass::developmentTest, signingKey_.publicKey()};
  for (std::size_t position = 0; position < text.size(); ++position) {
    std::string tampered = text;
    // Flipping the lowest bit often leaves a valid character: '0' in a digest becomes '1', which
    // keeps the form intact and can be caught only by the signature. Other flips break the JSON or
    // the form instead, so any CodeIdentityError is accepted here, whatever its code.
    tampered[position] = static_cast<char>(tampered[position] ^ 0x01);
    EXPECT_THROW(VerifiedCodeManifest::verify(tampered, key), CodeIdentityError)
        << "byte " << position << " of " << text;
  }
  expectCodeError(CodeIdentityErrorCode::manifestInvalid,
                  [&] { VerifiedCodeManifest::verify(text.substr(0, text.size() / 2), key); }, "truncated");
}

TEST_F(CodeIdentityTest, RefusesManifestsOutsideTheirForm) {
  const CodeVerifyingKey key{CodeTrustClass::developmentTest, signingKey_.publicKey()};
  const std::string text = signCodeManifest(sampleManifest(), signingKey_);
  const Json document = *parseJsonStrict(text);
  // Changes the body and signs it again with the right key. Without the new signature each case
  // could be refused for its signature, and the check of the form would go untested.
  const auto resigned = [&](const std::function<void(Json&)>& change) {
    Json body = document.at("manifest");
    change(body);
    // A body without a canonical form is signed as it is; it is refused
    // before its signature counts.
    std::string bytes = body.dump();
    try {
      bytes = canonicalJson(body, CanonicalForm::escapedSlash);
    } catch (const CanonicalJsonError&) {
    }
    // The signature covers the bytes of the body alone, in the escapedSlash form, and not the
    // document around it. Layout outside the body, such as that of dump() below, does not affect
    // it.
    const Json changed = {{"manifest", body}, {"signature", lowerHex(signingKey_.sign(asBytes(bytes)))}};
    return changed.dump();
  };
  // The duplicate key is written out by hand because a Json object cannot hold the same key twice.
  // The first three cases alter the outer document; the others alter the body and carry a fresh
  // signature.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra top-level key", [&] { Json extra = document; extra["note"] = "x"; return extra.dump(); }()},
      {"duplicate key", "{\"manifest\":{},\"manifest\":{},\"signature\":\"00\"}"},
      {"upper-case signature", [&] {
         Json upper = document;
         std::string signature = upper["signature"];
         for (char& c : signature) c = static_cast<char>(std::toupper(c));
         upper["signature"] = signature;
         return upper.dump();
       }()},
      {"extra body key", resigned([](Json& body) { body["extra"] = 1; })},
      {"version 2", resigned([](Json& body) { body["version"] = 2; })},
      {"version as text", resigned([](Json& body) { body["version"] = "1"; })},
      {"upper-case digest", resigned([](Json& body) { body["programs"]["Falvane"] = std::string(64, 'A'); })},
      {"identifier with a slash", resigned([](Json& body) { body["programs"]["a/b"] = std::string(64, 'a'); })},
      {"bundle path leaving the bundle", resigned([](Json& body) { body["bundles"]["Morve.app"]["../x"] = std::string(64, 'a'); })},
      {"empty team", resigned([](Json& body) { body["team_identifier"] = ""; })},
      {"fractional version", resigned([](Json& body) { body["version"] = 1.0; })},
  };
  for (const auto& [label, candidate] : cases) {
    expectCodeError(CodeIdentityErrorCode::manifestInvalid, [&] { VerifiedCodeManifest::verify(candidate, key); }, label);
  }
  // Signing applies the same rules of form, so a manifest that could never be verified is stopped
  // where it is made. Here an identifier contains a blank.
  expectCodeError(CodeIdentityErrorCode::manifestInvalid, [&] {
    CodeManifest bad = sampleManifest();
    bad.programs["with blank"] = std::string(64, 'a');
    signCodeManifest(bad, signingKey_);
  }, "signing refuses what verifying would");
}

TEST_F(CodeIdentityTest, RefusesAManifestSignedByAnotherKey) {
  const CodeSigningKey other = CodeSigningKey::generate();
  installKey(signingKey_, CodeTrustClass::productionSigned);
  const CodeVerifyingKey key = loadCodeVerifyingKey(codeVerifyingKeyPath());
  // The manifest itself is well formed, so the error must be signatureInvalid; manifestInvalid
  // would hide from the caller that the key is the wrong one.
  expectCodeError(CodeIdentityErrorCode::signatureInvalid,
                  [&] { VerifiedCodeManifest::verify(signCodeManifest(sampleManifest(), other), key); });
}

TEST_F(CodeIdentityTest, SigningKeySurvivesItsPemForm) {
  // The PEM text holds the private key, and the public key is recovered from it, so comparing the
  // public halves shows that the pair came through.
  const CodeSigningKey copy = CodeSigningKey::fromPrivateKeyPem(signingKey_.privateKeyPem());
  EXPECT_EQ(copy.publicKey(), signingKey_.publicKey());
  EXPECT_NE(CodeSigningKey::generate().publicKey(), signingKey_.publicKey());
  expectCodeError(CodeIdentityErrorCode::signingKeyInvalid, [] { CodeSigningKey::fromPrivateKeyPem("not a key"); });
}

TEST_F(CodeIdentityTest, VerifyingKeyMustBeBeyondOthersReach) {
  installKey(signingKey_, CodeTrustClass::developmentTest);
  const fs::path keyPath = codeVerifyingKeyPath();
  ASSERT_NO_THROW(loadCodeVerifyingKey(keyPath));

  // Each case pairs a step that spoils the setting with one that restores it. The key content
  // stays valid throughout, so only the mode or the kind of a path component can cause the
  // refusal.
  const std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>>> cases = {
      {"group-writable key", [&] { fs::permissions(keyPath, fs::perms(0664)); },
       [&] { fs::permissions(keyPath, fs::perms(0644)); }},
      {"other-writable key", [&] { fs::permissions(keyPath, fs::perms(0646)); },
       [&] { fs::permissions(keyPath, fs::perms(0644)); }},
      {"writable folder", [&] { fs::permissions(keyPath.parent_path(), fs::perms(0777)); },
       [&] { fs::permissions(keyPath.parent_path(), fs::perms(0755)); }},
      {"writable system root", [&] { fs::permissions(root_, fs::perms(0733)); },
       [&] { fs::permissions(root_, fs::perms(0700)); }},
      {"key behind a link", [&] {
         // The link points to the same good file inside the same root, so it is refused for being
         // a link, not for where it leads.
         fs::rename(keyPath, root_ / "real-key.json");
         fs::create_symlink(root_ / "real-key.json", keyPath);
       }, [&] {
         fs::remove(keyPath);
         fs::rename(root_ / "real-key.json", keyPath);
       }},
      {"folder behind a link", [&] {
         // Here the last component is an ordinary file and the link sits one level higher. A check
         // of the final file alone would miss it.
         fs::rename(keyPath.parent_path(), root_ / "morve-real");
         fs::create_directory_symlink(root_ / "morve-real", keyPath.parent_path());
       }, [&] {
         fs::remove(keyPath.parent_path());
         fs::rename(root_ / "morve-real", keyPath.parent_path());
       }},
  };
  for (const auto& [label, breakIt, mendIt] : cases) {
    breakIt();
    expectCodeError(CodeIdentityErrorCode::keySettingUnsafe, [&] { loadCodeVerifyingKey(keyPath); }, label);
    mendIt();
    // A case that was not fully restored would make the next one pass for the wrong reason, so
    // loading has to work again before the loop goes on.
    ASSERT_NO_THROW(loadCodeVerifyingKey(keyPath)) << "after " << label;
  }
  // Outside the system root the walk starts at "/" and meets /tmp, which
  // everyone may write to.
  const fs::path outside = fs::temp_directory_path() / ("morve-codeid-key-" + std::to_string(::getpid()) + ".json");
  writeFile(outside, fileContent(keyPath), 0644);
  expectCodeError(CodeIdentityErrorCode::keySettingUnsafe, [&] { loadCodeVerifyingKey(outside); }, "outside the root");
  fs::remove(outside);
}

TEST_F(CodeIdentityTest, VerifyingKeyOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "giving a file to another user needs root";
  installKey(signingKey_, CodeTrustClass::productionSigned);
  // The mode stays as installed, so the owner is the only thing wrong with the file.
  ASSERT_EQ(::chown(codeVerifyingKeyPath().c_str(), 12345, 12345), 0);
  expectCodeError(CodeIdentityErrorCode::keySettingUnsafe, [] { loadCodeVerifyingKey(codeVerifyingKeyPath()); });
}

TEST_F(CodeIdentityTest, RefusesMissingOrMalformedKeySettings) {
  // No key has been installed yet. A missing setting shares its code with a malformed one, while
  // keySettingUnsafe is kept for a setting that exists in a place or state others could alter.
  expectCodeError(CodeIdentityErrorCode::keySettingInvalid, [] { loadCodeVerifyingKey(codeVerifyingKeyPath()); },
                  "missing");
  const std::string good = codeVerifyingKeyText({CodeTrustClass::developmentTest, signingKey_.publicKey()});
  const std::string hex = lowerHex(signingKey_.publicKey());
  // In order: both fields absent, no trust class, an unknown class name, a key one byte short, and
  // a surplus field. The last is a good setting behind 5000 blanks; blanks are valid JSON, so its
  // length is what gets it refused.
  for (const std::string& malformed :
       {std::string("{}"), "{\"public_key_hex\":\"" + hex + "\"}",
        "{\"public_key_hex\":\"" + hex + "\",\"trust_class\":\"production\"}",
        "{\"public_key_hex\":\"" + hex.substr(2) + "\",\"trust_class\":\"developmentTest\"}",
        "{\"public_key_hex\":\"" + hex + "\",\"trust_class\":\"developmentTest\",\"x\":1}",
        std::string(5000, ' ') + good}) {
    writeFile(codeVerifyingKeyPath(), malformed, 0644);
    expectCodeError(CodeIdentityErrorCode::keySettingInvalid, [] { loadCodeVerifyingKey(codeVerifyingKeyPath()); },
                    malformed.substr(0, 80));
  }
}

TEST_F(CodeIdentityTest, StaticCheckComparesTheFileWithTheManifest) {
  const fs::path program = helperPath(kCarrier);
  writeFile(program, "carrier build 1", 0755);
  const VerifiedCodeManifest manifest = signedManifest(manifestWith(kCarrier, program));
  EXPECT_NO_THROW(openCheckedProgram(program, manifest, carrierRequirement()));

  // The file is untouched in this case and the next. Only the requirement is wrong, so the
  // identifier and the team have to be compared as well as the digest.
  expectCodeError(CodeIdentityErrorCode::unknownCode, [&] {
    openCheckedProgram(program, manifest, {.identifier = "Drisk", .teamIdentifier = std::string(kTeam)});
  }, "unknown identifier");
  expectCodeError(CodeIdentityErrorCode::teamMismatch, [&] {
    openCheckedProgram(program, manifest, {.identifier = std::string(kCarrier), .teamIdentifier = "OTHERTEAM1"});
  }, "other team");

  // The new content has the same length as the old, so a comparison of sizes would not notice it.
  writeFile(program, "carrier build 2", 0755);
  expectCodeError(CodeIdentityErrorCode::codeMismatch,
                  [&] { openCheckedProgram(program, manifest, carrierRequirement()); }, "changed content");
}

TEST_F(CodeIdentityTest, StaticCheckIsOfTheOpenedFileNotOfItsPath) {
  const fs::path program = helperPath(kCarrier);
  writeFile(program, "signed carrier", 0755);
  const VerifiedCodeManifest manifest = signedManifest(manifestWith(kCarrier, program));
  // Opened before the file is replaced, so this descriptor goes on referring to the signed content
  // while the path comes to name another file.
  const UniqueFd opened(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  replaceFile(program, "a carrier put in its place", 0755);

  EXPECT_NO_THROW(requireStaticCodeIdentity(opened.get(), manifest, carrierRequirement()));
  // The same call through the path opens the new file and fails. A caller that has checked a
  // descriptor must go on using that descriptor and not open the path again.
  expectCodeError(CodeIdentityErrorCode::codeMismatch,
                  [&] { openCheckedProgram(program, manifest, carrierRequirement()); });
}

TEST_F(CodeIdentityTest, StaticCheckRefusesFilesOthersCouldRewrite) {
  const fs::path program = helperPath(kCarrier);
  writeFile(program, "carrier", 0755);
  const VerifiedCodeManifest manifest = signedManifest(manifestWith(kCarrier, program));
  const fs::path link = helperPath("link-to-carrier");
  fs::create_symlink(program, link);

  const auto check = [&](const fs::path& path) { openCheckedProgram(path, manifest, carrierRequirement()); };
  // The target of the link is the signed program itself, and it is still refused: the last
  // component may not be a link.
  expectCodeError(CodeIdentityErrorCode::unsuitableFile, [&] { check(link); }, "symbolic link");
  expectCodeError(CodeIdentityErrorCode::unsuitableFile, [&] { check(program.parent_path()); }, "folder");
  // The content still matches the manifest. A file its group can write to is refused because it
  // could change after the check.
  fs::permissions(program, fs::perms(0775));
  expectCodeError(CodeIdentityErrorCode::unsuitableFile, [&] { check(program); }, "group-writable");
  fs::permissions(program, fs::perms(0755));
  // Giving a file away needs root, so other users run the test without this part. It comes last
  // because the owner is not put back.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(program.c_str(), 12345, 12345), 0);
    expectCodeError(CodeIdentityErrorCode::unsuitableFile, [&] { check(program); }, "another user's file");
  }
}

TEST_F(CodeIdentityTest, CheckedStartRunsTheCheckedFileAndTheLiveCheckFollowsIt) {
  const fs::path program = helperPath(kCarrier);
  // A copy of a real program is needed, as the process has to stay alive while it is inspected.
  // The arguments below start with argv[0], so the child sleeps for 30 seconds.
  const std::string sleepProgram = fileContent("/bin/sleep");
  writeFile(program, sleepProgram, 0755);
  const VerifiedCodeManifest manifest = signedManifest(manifestWith(kCarrier, program));
  const UniqueFd checked = openCheckedProgram(program, manifest, carrierRequirement());
  // The child is started from the checked descriptor and not from the path, so a file put at the
  // path in between could not be run instead.
  ChildProcess child = spawnCheckedProgram(checked.get(), manifest, carrierRequirement(),
                                           {.arguments = {"Falvane", "30"}, .environment = minimalEnvironment()});
  // The pin is taken while the child is alive and is reused for every later check, including the
  // one after its end.
  const PinnedProcess pinned = PinnedProcess::pin(child.pid());
  EXPECT_NO_THROW(requireLiveCodeIdentity(pinned, program, manifest, carrierRequirement()));
  EXPECT_NO_THROW(requireLiveCodeIdentity(child.pid(), program, manifest, carrierRequirement()));

  // The same content under a new inode is not the file the peer runs.
  replaceFile(program, sleepProgram, 0755);
  expectCodeError(CodeIdentityErrorCode::processMismatch,
                  [&] { requireLiveCodeIdentity(pinned, program, manifest, carrierRequirement()); }, "new inode");
  expectCodeError(CodeIdentityErrorCode::processMismatch, [&] {
    // This process runs the test binary, so a good file at the expected path is not enough: the
    // process must be running that very file.
    requireLiveCodeIdentity(::getpid(), program, manifest, carrierRequirement());
  }, "another program");

  ASSERT_TRUE(child.signal(SIGKILL));
  // Once the child is reaped its number may be given to another process, so a pinned process that
  // has ended must be refused and not looked up by number again.
  child.wait();
  expectCodeError(CodeIdentityErrorCode::processMismatch,
                  [&] { requireLiveCodeIdentity(pinned, program, manifest, carrierRequirement()); }, "ended");
}

TEST_F(CodeIdentityTest, LiveCheckFailsWhenTheRunningFileDiffersFromTheManifest) {
  const fs::path program = helperPath(kCarrier);
  writeFile(program, fileContent("/bin/sleep"), 0755);
  const VerifiedCodeManifest signedForOther = signedManifest(CodeManifest{
      .teamIdentifier = std::string(kTeam), .programs = {{std::string(kCarrier), sha256Hex("other build")}}, .bundles = {}});
  const UniqueFd opened(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor comes from a plain open, not from openCheckedProgram. The start has to make its
  // own check, or a caller could run an unchecked file by leaving that step out.
  expectCodeError(CodeIdentityErrorCode::codeMismatch, [&] {
    spawnCheckedProgram(opened.get(), signedForOther, carrierRequirement(),
                        {.arguments = {"Falvane", "30"}, .environment = minimalEnvironment()});
  }, "checked start");
  // This start makes no comparison with the manifest, which gives the live check a running process
  // to refuse. The process does run the file at the path, so the digest is the only difference and
  // the code is codeMismatch.
  ChildProcess child = ChildProcess::spawnExecutable(
      opened.get(), {.arguments = {"Falvane", "30"}, .environment = minimalEnvironment()});
  expectCodeError(CodeIdentityErrorCode::codeMismatch,
                  [&] { requireLiveCodeIdentity(child.pid(), program, signedForOther, carrierRequirement()); });
}

// Bytes this process has read so far, through any read call.
std::uint64_t bytesReadByThisProcess() {
  // Each line is a name and a number. rchar also counts bytes served from the page cache, so
  // reading a file again shows up even when the disk is not touched.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Waits until the file's last change lies well before now, as an installed
// program's does: only then does a process keep its digest.
void waitUntilSettled(const fs::path& path) {
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // Uses the change time, which programs cannot set to a value of their choice as they can the
  // modification time. The fraction of a second is dropped, so the wait ends between two and three
  // seconds after the change: a change at 10.9 s is settled at 13 s.
  const auto settled = std::chrono::system_clock::time_point(std::chrono::seconds(status.st_ctim.tv_sec + 3));
  while (std::chrono::system_clock::now() < settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// A process hashes a settled program once; every way of changing the file
// afterwards (rewritten in place with its size and times kept, or replaced
// under a new inode) is hashed again and refused.
TEST_F(CodeIdentityTest, AProgramIsHashedOncePerProcessAndEveryChangeIsSeen) {
  const std::string build1(1024 * 1024, 'a');
  std::string build2 = build1;
  // One byte in the middle differs, so neither the size nor a look at the beginning or end would
  // reveal the change.
  build2[build2.size() / 2] = 'b';
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
      {"rewritten in place, size kept",
       [&](const fs::path& path) {
         // Opened without O_TRUNC and overwritten from offset 0, so the file keeps both its inode
         // and its size throughout.
         const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(file);
         ASSERT_EQ(::pwrite(file.get(), build2.data(), build2.size(), 0), static_cast<ssize_t>(build2.size()));
       }},
      {"rewritten in place, times set back",
       [&](const fs::path& path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
         ASSERT_TRUE(file);
         ASSERT_EQ(::pwrite(file.get(), build2.data(), build2.size(), 0), static_cast<ssize_t>(build2.size()));
         // Putting the access and modification times back itself moves the change time forward,
         // which leaves a trace although the other values look as before.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::futimens(file.get(), times), 0);
       }},
      {"replaced under a new inode", [&](const fs::path& path) { replaceFile(path, build2, 0755); }},
  };
  CodeManifest body{.teamIdentifier = std::string(kTeam), .programs = {}, .bundles = {}};
  // Each change gets its own program because it is not undone. They are all written before the
  // first wait, so the files settle side by side and the waiting is about three seconds in total,
  // not per file.
  for (std::size_t index = 0; index < changes.size(); ++index) {
    const std::string identifier = "Program" + std::to_string(index);
    writeFile(helperPath(identifier), build1, 0755);
    body.programs.emplace(identifier, sha256Hex(build1));
  }
  const VerifiedCodeManifest manifest = signedManifest(body);
  for (std::size_t index = 0; index < changes.size(); ++index) {
    waitUntilSettled(helperPath("Program" + std::to_string(index)));
  }

  for (std::size_t index = 0; index < changes.size(); ++index) {
    const auto& [label, change] = changes[index];
    SCOPED_TRACE(label);
    const fs::path program = helperPath("Program" + std::to_string(index));
    const CodeRequirement requirement{.identifier = "Program" + std::to_string(index),
                                      .teamIdentifier = std::string(kTeam)};
    EXPECT_NO_THROW(openCheckedProgram(program, manifest, requirement));
    // The first check has hashed the settled file. The second may still read a little, and reading
    // the counter adds some bytes of its own, so the limit is the size of the program, 1048576
    // bytes, and not zero.
    const std::uint64_t before = bytesReadByThisProcess();
    EXPECT_NO_THROW(openCheckedProgram(program, manifest, requirement));
    EXPECT_LT(bytesReadByThisProcess() - before, build1.size()) << "the settled program was read again";
    // The check after the change runs in the same process, which already accepted this path twice.
    // A digest remembered by path alone would let the new content through.
    change(program);
    expectCodeError(CodeIdentityErrorCode::codeMismatch,
                    [&] { openCheckedProgram(program, manifest, requirement); });
  }
}

TEST_F(CodeIdentityTest, ClientTrustsOnlyARootBrokerBehindARootFolder) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "a broker peer of uid 0 needs root";
  const fs::path daemon = root_ / "usr/libexec/morve/Quenlow";
  writeFile(daemon, "broker daemon", 0755);
  const VerifiedCodeManifest manifest = signedManifest(manifestWith("Quenlow", daemon));
  const CodeRequirement requirement{.identifier = "Quenlow", .teamIdentifier = std::string(kTeam)};
  const fs::path socketFolder = root_ / "run/morve";
  fs::create_directories(socketFolder);
  fs::permissions(socketFolder, fs::perms(0755));
  int ends[2];
  // Both ends belong to this process, so the peer the client sees has the uid of the test, which
  // is why the test needs root.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd client(ends[0]);
  const UniqueFd broker(ends[1]);

  // No daemon is running here, and the call still succeeds: it looks at the uid of the peer, the
  // socket folder and the daemon's file, and does not require the peer to be running that file.
  EXPECT_NO_THROW(requireRootBroker(client.get(), socketFolder, daemon, manifest, requirement));
  fs::permissions(socketFolder, fs::perms(0775));
  expectCodeError(CodeIdentityErrorCode::untrustedBroker,
                  [&] { requireRootBroker(client.get(), socketFolder, daemon, manifest, requirement); }, "open folder");
  fs::permissions(socketFolder, fs::perms(0755));
  // The mode is back to 0755, so the owner is the only fault: whoever owns the folder could put
  // another socket in it.
  ASSERT_EQ(::chown(socketFolder.c_str(), 12345, 0), 0);
  expectCodeError(CodeIdentityErrorCode::untrustedBroker,
                  [&] { requireRootBroker(client.get(), socketFolder, daemon, manifest, requirement); }, "user's folder");
  ASSERT_EQ(::chown(socketFolder.c_str(), 0, 0), 0);
  // With the folder restored, the changed daemon file is reported as codeMismatch, apart from the
  // untrustedBroker cases about the folder.
  writeFile(daemon, "another daemon", 0755);
  expectCodeError(CodeIdentityErrorCode::codeMismatch,
                  [&] { requireRootBroker(client.get(), socketFolder, daemon, manifest, requirement); }, "daemon");
}

TEST_F(CodeIdentityTest, BundleMustHoldExactlyTheSignedFiles) {
  const fs::path bundle = root_ / "opt/Morve.app";
  writeFile(bundle / "Contents/Info.plist", "<plist/>", 0644);
  writeFile(bundle / "Contents/MacOS/Morve", "program", 0755);
  writeFile(bundle / "Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";", 0644);
  // The keys are paths relative to the bundle, and only files are entries; the folders between
  // them are not counted.
  const std::map<std::string, std::string> files = hashBundleFiles(bundle);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("Contents/MacOS/Morve"), sha256Hex("program"));
  const VerifiedCodeManifest manifest = signedManifest(
      CodeManifest{.teamIdentifier = std::string(kTeam), .programs = {}, .bundles = {{"Morve.app", files}}});
  const CodeRequirement requirement{.identifier = "Morve.app", .teamIdentifier = std::string(kTeam)};
  EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement));

  // Surplus, absent and altered files all give codeMismatch, because the bundle must match the
  // signed list in both directions. Each case is undone, so the next starts from the signed state.
  const std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>>> cases = {
      {"added file", [&] { writeFile(bundle / "Contents/extra", "x", 0644); },
       [&] { fs::remove(bundle / "Contents/extra"); }},
      {"missing file", [&] { fs::rename(bundle / "Contents/Info.plist", root_ / "aside"); },
       [&] { fs::rename(root_ / "aside", bundle / "Contents/Info.plist"); }},
      {"changed file", [&] { writeFile(bundle / "Contents/Info.plist", "<plist></plist>", 0644); },
       [&] { writeFile(bundle / "Contents/Info.plist", "<plist/>", 0644); }},
  };
  for (const auto& [label, breakIt, mendIt] : cases) {
    breakIt();
    expectCodeError(CodeIdentityErrorCode::codeMismatch, [&] { requireBundleIdentity(bundle, manifest, requirement); },
                    label);
    mendIt();
  }
  EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement));
  // The link leads to a signed file in the same bundle and is refused all the same, under a
  // different code. It stays in place, so this has to be the last check.
  fs::create_symlink("Info.plist", bundle / "Contents/link");
  expectCodeError(CodeIdentityErrorCode::unsuitableFile, [&] { requireBundleIdentity(bundle, manifest, requirement); },
                  "symbolic link");
}

// A bundle of several hundred files, more than are hashed at once: each
// file's digest is its own, every file counts, and a change to any one of
// them, or a link after them, is still found and named.
TEST_F(CodeIdentityTest, ALargeBundleIsHashedFileByFile) {
  const fs::path bundle = root_ / "opt/Large.app";
  std::map<std::string, std::string> contents;
  std::map<std::string, std::string> texts;
  // Seven folders of 41 files make 287 files.
  for (int folder = 0; folder < 7; ++folder) {
    for (int file = 0; file < 41; ++file) {
      const std::string relative =
          "Contents/Resources/f" + std::to_string(folder) + "/file" + std::to_string(file) + ".bin";
      // Sizes differ, so files finish hashing out of their order.
      const std::string text(static_cast<std::size_t>((file * 7919 + folder * 104729) % 300000 + 1),
                             static_cast<char>('a' + (file + folder) % 26));
      // The size is at least 1 because of the + 1, so no file is empty. File 1 of folder 0 has
      // 7920 bytes; file 40 of folder 6 has 945134 % 300000 + 1 = 45135 bytes.
      writeFile(bundle / relative, text, 0644);
      contents.emplace(relative, sha256Hex(text));
      texts.emplace(relative, text);
    }
  }
  const std::map<std::string, std::string> files = hashBundleFiles(bundle);
  // The expected digests were computed one at a time from the texts, so this catches a digest
  // assigned to the wrong path as well as a file left out.
  EXPECT_EQ(files, contents);
  const VerifiedCodeManifest manifest = signedManifest(
      CodeManifest{.teamIdentifier = std::string(kTeam), .programs = {}, .bundles = {{"Large.app", files}}});
  const CodeRequirement requirement{.identifier = "Large.app", .teamIdentifier = std::string(kTeam)};
  EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement));

  // One file each from the first, a middle and the last folder, so a check that stopped early or
  // skipped a part of the list would be noticed.
  for (const std::string changed : {"Contents/Resources/f0/file0.bin", "Contents/Resources/f3/file17.bin",
                                    "Contents/Resources/f6/file40.bin"}) {
    writeFile(bundle / changed, "changed", 0644);
    try {
      requireBundleIdentity(bundle, manifest, requirement);
      ADD_FAILURE() << changed << ": accepted";
    } catch (const CodeIdentityError& error) {
      EXPECT_EQ(error.code(), CodeIdentityErrorCode::codeMismatch) << changed;
      // The message has to name the path inside the bundle, or nobody could find one bad file
      // among hundreds.
      EXPECT_NE(std::string(error.what()).find(changed), std::string::npos) << error.what();
    }
    // The original text gives the original digest back, so the loop goes on from an intact bundle
    // and the next error can name only the next file.
    writeFile(bundle / changed, texts.at(changed), 0644);
    EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement)) << changed << ", mended";
  }
  // The name sorts after every file of the last folder, so a link is still found when a long row
  // of good files comes before it.
  fs::create_symlink("file0.bin", bundle / "Contents/Resources/f6/zz-link");
  expectCodeError(CodeIdentityErrorCode::unsuitableFile, [&] { requireBundleIdentity(bundle, manifest, requirement); },
                  "symbolic link after every file");
}

// A long-lived checker reads a settled bundle once; every later check still
// compares every file, reads again only what changed and refuses each way
// of changing it.
TEST_F(CodeIdentityTest, ABundleIsReadOncePerProcessAndEveryChangeIsSeen) {
  const fs::path bundle = root_ / "opt/Kept.app";
  // At 4 MiB this file outweighs the rest of the bundle by far, so its size can serve below as the
  // line between reading it again and not.
  const std::string kernel(4 * 1024 * 1024, 'k');
  const fs::path plist = bundle / "Contents/Info.plist";
  writeFile(plist, "<plist/>", 0644);
  writeFile(bundle / "Contents/Resources/guest/vmlinuz", kernel, 0644);
  // Group write access is accepted for a file in a bundle, unlike for a program opened on its own,
  // where it gives unsuitableFile.
  writeFile(bundle / "Contents/Resources/notes.txt", "group may write", 0664);
  const VerifiedCodeManifest manifest = signedManifest(
      CodeManifest{.teamIdentifier = std::string(kTeam), .programs = {}, .bundles = {{"Kept.app", hashBundleFiles(bundle)}}});
  const CodeRequirement requirement{.identifier = "Kept.app", .teamIdentifier = std::string(kTeam)};
  // The digests above were taken while the files were still fresh. Waiting here means that the
  // first check below meets settled files, whose digests may be kept.
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) waitUntilSettled(entry.path());

  EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement));
  const std::uint64_t before = bytesReadByThisProcess();
  EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement));
  // The small files and the counter itself may add some bytes, so the second check only has to
  // stay below the 4194304 bytes of the kernel file.
  EXPECT_LT(bytesReadByThisProcess() - before, kernel.size()) << "the unchanged kernel image was read again";

  const std::vector<std::tuple<std::string, std::function<void()>, std::function<void()>>> cases = {
      {"rewritten in place, size and times kept",
       [&] {
         // The times are read before the rewrite, since afterwards they are lost. "<PLIST/>" is as
         // long as "<plist/>", so the inode, the size and both restored times agree with the
         // signed file, and the change time is what still differs.
         struct stat was {};
         ASSERT_EQ(::stat(plist.c_str(), &was), 0);
         writeFile(plist, "<PLIST/>", 0644);
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, plist.c_str(), times, 0), 0);
       },
       [&] { writeFile(plist, "<plist/>", 0644); }},
      {"replaced under a new inode", [&] { replaceFile(plist, "<PLIST/>", 0644); },
       [&] { replaceFile(plist, "<plist/>", 0644); }},
      {"added file", [&] { writeFile(bundle / "Contents/extra", "x", 0644); },
       [&] { fs::remove(bundle / "Contents/extra"); }},
      {"missing file", [&] { fs::rename(plist, root_ / "aside"); }, [&] { fs::rename(root_ / "aside", plist); }},
  };
  for (const auto& [label, breakIt, mendIt] : cases) {
    breakIt();
    expectCodeError(CodeIdentityErrorCode::codeMismatch, [&] { requireBundleIdentity(bundle, manifest, requirement); },
                    label);
    mendIt();
    // Must pass at once, without waiting for the mended file to settle. A refusal is not
    // remembered, and a file changed so recently is simply read again.
    EXPECT_NO_THROW(requireBundleIdentity(bundle, manifest, requirement)) << label << ", mended";
  }
}

}  // namespace
}  // namespace morve
