// Sabrette's authorized road as a user runs it: nobody in the group disk,
// the broker's authorization service in this process over its real socket,
// the installed authorized-open tool (checked against a signed code
// manifest) run through the relay beside Sabrette, over a loop device
// standing in for the USB stick "sdb" of a system root. The drive is opened
// read-only and left byte for byte as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include "append-inspector/inspector.h"
#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/native/testing/usb_stand_in.h"
#include "core/protocol/inspected_drive_record.h"
#include "core/target/target_token.h"
#include "platform/authz.h"
#include "platform/authz_service.h"
#include "platform/canonical_json.h"
#include "platform/codeid.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/testing/program_run.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"
#include "platform/vm.h"

namespace morve::sabrette {
namespace {

namespace fs = std::filesystem;

// 64 MiB are 131072 sectors of 512 bytes; the partition size and the file system's block count
// below are worked out from this.
constexpr std::uint64_t kDiskBytes = 64ull << 20;

// The digest a code manifest entry needs. It throws instead of using ASSERT, which cannot be used
// in a function that returns a value.
std::string fileHash(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("cannot open " + path.string());
  return sha256OfOpenFile(fd.get());
}

// Each test gets its own loop device, system root, signing key and authorization service. SetUp
// builds them in the order they depend on each other: the device, its description as a USB stick,
// the installed programs, the manifest over those programs, then the service that uses them. The
// test process stays root throughout; only Sabrette is started as nobody.
class AppendInspectorAuthorizedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
      MORVE_SKIP_PRIVILEGED() << "needs root (device nodes) and setpriv";
    }
    const struct group* disks = ::getgrnam("disk");
    if (disks == nullptr) MORVE_SKIP_PRIVILEGED() << "no group disk on this machine";
    // getgrnam returns storage that a later call may overwrite, so just the number is kept.
    diskGroup_ = disks->gr_gid;
    std::string whyNot;
    loop_ = testing::LoopDevice::create(kDiskBytes, 512, whyNot);
    // A machine that cannot give a loop device skips the test with the reason left in whyNot.
    if (!loop_) MORVE_SKIP_PRIVILEGED() << whyNot;
    // nobody has to pass through this folder to reach the programs and the stick's description.
    testing::TemporarySystemRoot::setMode(root_.path(), 0755);
    const std::vector<testing::StandInStick> sticks = testing::describeUsbSticks(root_.path(), {loop_->path()});
    ASSERT_EQ(sticks.size(), 1u);
    // Entries under /sys/block are links in a real sysfs; resolving the path puts the partition
    // inside the device's own folder.
    const fs::path partition = fs::canonical(root_ / "sys/block/sdb") / "sdb1";
    fs::create_directories(partition / "power");
    // In sysfs this file is what marks a folder as a partition. The inspector requires exactly one
    // on the drive, so without it the identity check would refuse the stick.
    testing::TemporarySystemRoot::writeFile(partition / "partition", "1\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "start", "2048\n", 0444);
    // 131072 sectors less the 2048 before the start leave 129024, so the partition runs to the end
    // of the disk.
    testing::TemporarySystemRoot::writeFile(partition / "size", std::to_string(kDiskBytes / 512 - 2048) + "\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "dev", "259:241\n", 0444);
    testing::TemporarySystemRoot::writeFile(partition / "ro", "0\n", 0444);
    // Something on the disk to keep.
    {
      const UniqueFd disk(::open(loop_->path().c_str(), O_WRONLY | O_CLOEXEC));
      // One MiB of the letter m, written 4 MiB into the disk and so inside the partition. On a
      // disk of zeros alone, a stray write of zeros would leave the digest unchanged.
      const std::string marks(1 << 20, 'm');
      ASSERT_EQ(::pwrite(disk.get(), marks.data(), marks.size(), 4 << 20), static_cast<ssize_t>(marks.size()));
      ASSERT_EQ(::fsync(disk.get()), 0);
    }

    // The installed tool and the relay beside Sabrette, both signed.
    root_.makeFolders("/usr/libexec", 0755);
    root_.makeFolders("/var/lib/morve", 0755);
    root_.makeFolders("/usr/share/morve", 0755);
    root_.makeFolders("/run/morve", 0755);
    root_.makeFolders("/tmp", 01777);
    testing::copyProgram(MORVE_TEST_AUTHOPEN, root_ / "usr/libexec/morve-authopen");
    helpers_ = root_.makeFolders("/opt/Hathel.app/Contents/Library/Helpers", 0755);
    // Sabrette and the relay Riskal are copied into one folder, because the relay is looked for
    // beside the running program.
    testing::copyProgram(MORVE_TEST_SABRETTE, helpers_ / "Sabrette");
    testing::copyProgram(MORVE_TEST_RISKAL, helpers_ / "Riskal");
    CodeManifest manifest{.teamIdentifier = std::string(kTeamIdentifier), .programs = {}, .bundles = {}};
    // The digests are taken from the copies just made, not from the build's files. A program
    // replaced after this point would no longer match its entry.
    manifest.programs[std::string(kAuthorizedOpenToolIdentifier)] = fileHash(root_ / "usr/libexec/morve-authopen");
    manifest.programs["Riskal"] = fileHash(helpers_ / "Riskal");
    // The key lives only for this test. Its private half signs the manifest and its public half is
    // written below as the verifying key, so the two files belong together.
    const CodeSigningKey key = CodeSigningKey::generate();
    testing::TemporarySystemRoot::writeFile(root_ / "var/lib/morve/code-manifest.json", signCodeManifest(manifest, key),
                                            0644);
    testing::TemporarySystemRoot::writeFile(
        root_ / "usr/share/morve/code-verifying-key.json",
        codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = key.publicKey()}), 0644);

    AuthorizationServicePolicy policy;
    policy.diskGroup = "disk";
    // No polkit: membership of the disk group decides.
    policy.pkcheckPath = (root_ / "no-pkcheck").string();
    // The service has to name the same copy whose digest went into the manifest.
    policy.toolPath = (root_ / "usr/libexec/morve-authopen").string();
    // Comes after the files it relies on are in place. It runs in this process with the fixture's
    // registry, which is how the tests can count the forms still alive.
    service_ = AuthorizationService::start(registry_, policy);
    testing::TemporarySystemRoot::setMode(work_.path(), 0755);
  }

  // Runs after a skipped SetUp too, when service_ is still null and the reset does nothing.
  void TearDown() override { service_.reset(); }

  // Observes the stick as it is now, so the digests fit this attachment and a later change to its
  // description makes the request stale. The kernel and initrd named here do not exist; a test
  // that boots a guest puts its own paths in.
  Json matchingRequest() {
    v2_phaseb_target_observation observation{};
    EXPECT_EQ(v2_phaseb_observe_target("sdb", &observation), V2_PHASEB_OK);
    const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
    return Json{{"bsd", "sdb"},
                {"token", "ALPHA_0123456789ab"},
                {"serial", identity.serialSHA256()},
                {"generation", identity.generationDigest()},
                {"capacity", identity.exactBytes()},
                {"kernel", (work_.path() / "no-kernel").string()},
                {"initrd", (work_.path() / "no-initrd").string()},
                {"source", work_.path().string()},
                {"control", work_.path().string()}};
  }

  // The line naming the drive a request's run reads, first in its output.
  static std::string driveLine(const Json& request) {
    // Built from the request's own values, so a run that announced another drive, or another
    // generation of this one, would not match.
    return InspectedDrive{request.at("bsd"), request.at("serial"), request.at("generation"), request.at("capacity")}
               .line() +
           "\n";
  }

  // Runs Sabrette as nobody with disk as its only supplementary group, which is what the
  // observation of the drive and the service's policy go by. The request file is overwritten on
  // each call.
  testing::ProgramRun sabrette(const Json& request) {
    const fs::path path = work_.path() / "request.json";
    testing::TemporarySystemRoot::writeFile(path, request.dump(), 0644);
    return testing::runProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534",
                                                    "--groups=" + std::to_string(diskGroup_),
                                                    (helpers_ / "Sabrette").string(), path.string()});
  }

  // Digests every byte the device gives, in pieces of up to 1 MiB, so that a test can compare the
  // stick before and after a run. A read may return less than was asked for; only the n bytes it
  // delivered are fed in.
  std::string wholeDigest() const {
    const UniqueFd fd(::open(loop_->path().c_str(), O_RDONLY | O_CLOEXEC));
    Sha256 digest;
    std::vector<unsigned char> buffer(1 << 20);
    for (ssize_t n; (n = ::read(fd.get(), buffer.data(), buffer.size())) > 0;) {
      digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    return digest.finishHex();
  }

  testing::TemporarySystemRoot root_;
  testing::TemporaryFolder work_{"sabrette-authorized"};
  std::unique_ptr<testing::LoopDevice> loop_;
  gid_t diskGroup_ = 0;
  fs::path helpers_;
  // Declared before service_, and so destroyed after it: the service works on this registry and
  // must not outlive it.
  AuthorizationRegistry registry_;
  std::unique_ptr<AuthorizationService> service_;
};

TEST_F(AppendInspectorAuthorizedRead, OpensTheDriveReadOnlyThroughTheToolAndGivesTheFormBack) {
  const std::string before = wholeDigest();
  // No guest kernel: QEMU stops with an error, after the open.
  const Json request = matchingRequest();
  const testing::ProgramRun run = sabrette(request);
  EXPECT_EQ(run.status, 1) << run.err;
  // An exact comparison: the drive line comes first and nothing follows the two state lines,
  // because without a kernel there is no guest console.
  EXPECT_EQ(run.out, driveLine(request) +
                         "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n");
  // QEMU's own messages share standard error and come earlier, so the comparison starts at the
  // last failure line. If there were none, substr would throw and fail the test.
  EXPECT_EQ(run.err.substr(run.err.rfind("APPEND_READ_FAILED")), "APPEND_READ_FAILED vm\n") << run.err;
  EXPECT_EQ(registry_.liveForms(), 0u) << "the form is destroyed on the way out";
  EXPECT_EQ(wholeDigest(), before);
}

TEST_F(AppendInspectorAuthorizedRead, EndsAtTheUsersAnswerAndACancelWhileTheQuestionIsOpenComesFirst) {
  struct Case {
    const char* what;
    // 0 grants the right; 1 and 3 stand for a refusal and a dismissed question, which have to end
    // the run alike.
    int answer;  // the polkit checker's exit status
    bool cancelWhileAsking;
    const char* failure;
  };
  const fs::path cancel = work_.path() / "cancel.req";
  // The last case matters most: the user said yes, yet the cancel made during the question has to
  // win over the granted right.
  for (const Case& c : std::vector<Case>{{"refused", 1, false, "authorization"},
                                         {"dismissed", 3, false, "authorization"},
                                         {"refused after a cancel", 1, true, "cancelled"},
                                         {"granted after a cancel", 0, true, "cancelled"}}) {
    // A file left by the case before would stop the run before it asks anything, and the expected
    // BEGIN line would be missing.
    fs::remove(cancel);
    std::string checker = "#!/bin/sh\n";
    // The checker makes the cancel file itself, so it appears after the question was put and
    // before the answer is given, without any timing in the test.
    if (c.cancelWhileAsking) checker += "touch '" + cancel.string() + "'\n";
    checker += "exit " + std::to_string(c.answer) + "\n";
    // This is the path the policy names as its checker. SetUp left it absent; once the script
    // exists, its exit status decides in place of the group.
    testing::TemporarySystemRoot::writeFile(root_ / "no-pkcheck", checker, 0755);
    Json request = matchingRequest();
    request["cancelPath"] = cancel.string();
    const std::string before = wholeDigest();
    const testing::ProgramRun run = sabrette(request);
    EXPECT_EQ(run.status, 1) << c.what;
    // The BEGIN line without the PASS line: the question was asked and the drive was never
    // reported as opened, even where the answer was yes.
    EXPECT_EQ(run.out, driveLine(request) + "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\n") << c.what;
    EXPECT_EQ(run.err, std::string("APPEND_READ_FAILED ") + c.failure + "\n") << c.what;
    EXPECT_EQ(registry_.liveForms(), 0u) << c.what;
    EXPECT_EQ(wholeDigest(), before) << c.what;
  }
}

TEST_F(AppendInspectorAuthorizedRead, RefusesTheRightToAUserOutsideTheDiskGroup) {
  const fs::path path = work_.path() / "request.json";
  // Written by hand because sabrette() would add the disk group. The request itself is correct, so
  // the missing group is all that differs from the runs that get further.
  testing::TemporarySystemRoot::writeFile(path, matchingRequest().dump(), 0644);
  // Sabrette's own observation needs the disk group too; a user outside it
  // is refused no later than the question.
  const testing::ProgramRun run = testing::runProgram(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", (helpers_ / "Sabrette").string(), path.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err == "APPEND_READ_FAILED identity\n" || run.err == "APPEND_READ_FAILED authorization\n")
      << run.err;
  EXPECT_EQ(run.out.find("READ_AUTHORIZATION_PASS"), std::string::npos);
  EXPECT_EQ(registry_.liveForms(), 0u);
}

// The first word is both the program's path and its argv[0], so the list must not be empty. The
// tool gets nothing but a fixed PATH as its environment. A failure throws, which ends the test
// before it goes on with a half-made stick.
void runTool(const std::vector<std::string>& arguments) {
  const SpawnRequest request{.arguments = arguments, .environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}};
  const ExitStatus status = ChildProcess::spawn(arguments.front(), request).wait();
  if (!status.succeeded()) throw std::runtime_error(arguments.front() + " failed: " + describe(status));
}

// The whole inspection over a stick holding a DCP: one MBR partition with
// ext3, the reference inspection guest booted over the read-only disk with
// the new DCP and the append's reference manifest shared.
TEST_F(AppendInspectorAuthorizedRead, PassesAStickHoldingADcpAndLeavesItAsItWas) {
  const fs::path images = MORVE_TEST_GUEST_IMAGES;
  if (::access(kQemuProgram, X_OK) != 0 || !fs::exists(images / "initrd-append-inspector.cpio")) {
    MORVE_SKIP_PRIVILEGED() << "needs QEMU and the reference guest images";
  }
  // The stick: an MBR partition from sector 2048 holding ext3 with a DCP.
  unsigned char table[512] = {};
  // The MBR's four partition entries begin at byte 446, and this is the first. The rest of the
  // sector stays zero, so the other three are empty.
  unsigned char* entry = table + 446;
  // Type 0x83 is a Linux partition.
  entry[4] = 0x83;
  const std::uint32_t start = 2048, sectors = static_cast<std::uint32_t>(kDiskBytes / 512) - start;
  // Start and length are 32-bit little-endian sector numbers at bytes 8 and 12 of the entry. 2048
  // is 0x800 and is stored as 00 08 00 00; 129024 is 0x1F800 and is stored as 00 F8 01 00.
  for (int i = 0; i < 4; ++i) {
    entry[8 + i] = static_cast<unsigned char>(start >> (8 * i));
    entry[12 + i] = static_cast<unsigned char>(sectors >> (8 * i));
  }
  // Without the signature 55 AA in its last two bytes the sector does not count as a partition
  // table.
  table[510] = 0x55;
  table[511] = 0xaa;
  {
    const UniqueFd disk(::open(loop_->path().c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(disk.get(), table, sizeof table, 0), static_cast<ssize_t>(sizeof table));
    ASSERT_EQ(::fsync(disk.get()), 0);
  }
  const fs::path old = work_.path() / "old";
  fs::create_directories(old / "Old_FTR");
  testing::TemporarySystemRoot::writeFile(old / "Old_FTR/ASSETMAP.xml",
                                          "<AssetMap><Id>urn:uuid:11111111-2222-3333-4444-555555555555</Id></AssetMap>\n",
                                          0644);
  // The offset of 1048576 bytes is sector 2048 times 512, the partition's start in the table. The
  // block count is (67108864 - 1048576) / 4096 = 16128, which fills the partition to its end. -d
  // copies the old DCP in while the file system is made, so nothing has to be mounted.
  runTool({"/sbin/mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-E", "offset=1048576", "-d", old.string(),
           loop_->path(), std::to_string((kDiskBytes - (1 << 20)) / 4096)});

  // The new DCP and the append's reference manifest.
  const std::string operation = "5ab2e77e-0c1d-4d3e-9a0c-0305e82c3301";
  const fs::path source = work_.path() / "New_FTR";
  const fs::path control = work_.path() / "control";
  fs::create_directories(source);
  fs::create_directories(control);
  testing::TemporarySystemRoot::setMode(source, 0755);
  testing::TemporarySystemRoot::setMode(control, 0755);
  // Kept in a variable because the file, its size and its digest in the manifest all have to come
  // from the same bytes.
  const std::string assetMap = "<AssetMap><Id>urn:uuid:66666666-7777-8888-9999-000000000000</Id></AssetMap>\n";
  testing::TemporarySystemRoot::writeFile(source / "ASSETMAP.xml", assetMap, 0644);
  Sha256 contentDigest;
  contentDigest.update(ByteView(reinterpret_cast<const unsigned char*>(assetMap.data()), assetMap.size()));
  // Describes the source folder exactly: one directory, with size 0 and no digest, and one file.
  // Paths begin with New_FTR, the name that is also the destination root, and the payload total is
  // the size of that one file.
  Json manifest = {
      {"schema_version", 2},
      {"state", "FROZEN"},
      {"kind", "direct_reference_manifest"},
      {"operation_uuid", operation},
      {"delivery_profile",
       {{"id", "org.qel.dcp-morve.direct.mbr-ext3"},
        {"canonical_sha256", "be4ce82522ac0804a2a1273f1250a0161303b7e1cb616b57126116ac89dcb485"}}},
      {"included",
       {{"entries",
         Json::array({{{"path", "New_FTR"}, {"type", "directory"}, {"size_bytes", 0}, {"sha256", nullptr}},
                      {{"path", "New_FTR/ASSETMAP.xml"},
                       {"type", "regular_file"},
                       {"size_bytes", assetMap.size()},
                       {"sha256", contentDigest.finishHex()}}})},
        {"file_count", 1},
        {"directory_count", 1},
        {"total_payload_bytes", assetMap.size()}}},
      {"source_roots", Json::array({{{"destination_root", "New_FTR"}}})}};
  manifest["manifest_sha256"] = std::string(64, 'a');
  testing::TemporarySystemRoot::writeFile(control / "REFERENCE_MANIFEST.json", manifest.dump() + "\n", 0644);

  // Observed only now, after the stick has its final content, and then pointed at a guest that
  // boots.
  Json request = matchingRequest();
  // The part after ALPHA_ is the first twelve hex digits of the operation's UUID without its dash:
  // 5ab2e77e-0c1d gives 5ab2e77e0c1d.
  request["token"] = "ALPHA_5ab2e77e0c1d";
  request["kernel"] = (images / "vmlinuz").string();
  request["initrd"] = (images / "initrd-append-inspector.cpio").string();
  request["source"] = source.string();
  request["control"] = control.string();
  const std::string before = wholeDigest();
  const testing::ProgramRun run = sabrette(request);
  // When the run fails, the last 4000 bytes of the console are shown with the error, since a
  // guest's failure stands near the end.
  EXPECT_EQ(run.status, 0) << run.err << run.out.substr(run.out.size() > 4000 ? run.out.size() - 4000 : 0);
  EXPECT_EQ(run.err.find("APPEND_READ_FAILED"), std::string::npos) << run.err;
  // Only the beginning is compared here, because the guest's console follows these lines.
  EXPECT_TRUE(run.out.starts_with(driveLine(request) +
                                  "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n"))
      << run.out.substr(0, 400);
  EXPECT_TRUE(holdsPassLine(Bytes(run.out.begin(), run.out.end()))) << "the console went through";
  EXPECT_EQ(wholeDigest(), before) << "the stick is byte for byte as it was";
  EXPECT_EQ(registry_.liveForms(), 0u);
  // No QEMU of this run is left: none names the disk's identifier.
  for (const fs::directory_entry& process : fs::directory_iterator("/proc")) {
    // The words in cmdline are separated by zero bytes, so the file is read as binary and searched
    // whole. Sabrette's own command line holds just the path of the request, so the token can be
    // found only where it was passed on. A folder in /proc that is no process has no such file and
    // gives an empty text.
    std::ifstream in(process.path() / "cmdline", std::ios::binary);
    const std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(command.find("ALPHA_5ab2e77e0c1d"), std::string::npos) << process.path();
  }
}

// Guests that never pass: one that only echoes the pass text inside a file
// name, and one whose console passes its cap after its pass line (the cap
// lowered to 64 KiB, below the 128 KiB that guest prints).
TEST_F(AppendInspectorAuthorizedRead, FailsAGuestWithoutAPassLineOfItsOwnOrWithAConsoleOverItsCap) {
  const fs::path images = MORVE_TEST_GUEST_IMAGES;
  if (::access(kQemuProgram, X_OK) != 0 || !fs::exists(images / "initrd-probe.cpio")) {
    MORVE_SKIP_PRIVILEGED() << "needs QEMU and the reference guest images";
  }
  fs::create_directories(work_.path() / "control");
  testing::TemporarySystemRoot::setMode(work_.path() / "control", 0755);
  constexpr std::size_t kLoweredCap = 64 * 1024;
  // Has to be in the environment before sabrette() starts the program, which reads its cap from
  // there. It covers both cases.
  const testing::ScopedEnvironmentVariable cap("MORVE_PROBE_CONSOLE_BYTES", std::to_string(kLoweredCap));
  struct Case {
    const char* behaviour;
    const char* failure;
    const char* passedThrough;
  };
  // The two guests fail at different points. The first ends normally and is refused for the
  // missing line, as transcript. The second does print the line, but its console goes over the
  // cap, so the machine's wait() fails with vm before the line is looked for.
  for (const Case& c : std::vector<Case>{{"echo", "transcript", "New_FTR/NATIVE_APPEND_EVENT RESULT=PASS.xml"},
                                         {"flood", "vm", "NATIVE_APPEND_EVENT RESULT=PASS"}}) {
    // The probe image with the test program in place of the guest program.
    const fs::path tree = work_.path() / (std::string("tree-") + c.behaviour);
    fs::create_directories(tree / "bin");
    fs::copy_file(MORVE_TEST_GUEST_INIT, tree / "bin/morve-guest");
    // The file tells the test program inside the guest which of its parts to play.
    testing::TemporarySystemRoot::writeFile(tree / "behaviour", c.behaviour, 0644);
    const fs::path initrd = work_.path() / (std::string("initrd-") + c.behaviour + ".cpio");
    // A copy for each case, because the next command appends to it and the shared image must stay
    // as it is.
    fs::copy_file(images / "initrd-probe.cpio", initrd);
    // The kernel unpacks joined cpio archives one after the other, and a later file replaces an
    // earlier one of the same name. Appending a small archive is therefore enough to swap the
    // guest program. cpio wants a folder named before what is in it, so bin comes first.
    const std::string command = "cd '" + tree.string() + "' && printf 'bin\\nbin/morve-guest\\nbehaviour\\n' | " +
                                "cpio -o -H newc --quiet >> '" + initrd.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ::chmod(initrd.c_str(), 0644);

    Json request = matchingRequest();
    request["kernel"] = (images / "vmlinuz").string();
    request["initrd"] = initrd.string();
    request["control"] = (work_.path() / "control").string();
    const std::string before = wholeDigest();
    const testing::ProgramRun run = sabrette(request);
    EXPECT_EQ(run.status, 1) << c.behaviour;
    // Checked first, because substr at a position that was not found would throw and hide the
    // message.
    ASSERT_NE(run.err.rfind("APPEND_READ_FAILED"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(run.err.rfind("APPEND_READ_FAILED")), std::string("APPEND_READ_FAILED ") + c.failure + "\n")
        << c.behaviour;
    EXPECT_NE(run.out.find(c.passedThrough), std::string::npos) << c.behaviour << ": passed through";
    // The 200 bytes leave room for the drive line and the two state lines, which Sabrette prints
    // itself and which do not count towards the cap.
    EXPECT_LE(run.out.size(), kLoweredCap + 200u) << c.behaviour << ": the console is capped";
    EXPECT_EQ(wholeDigest(), before) << c.behaviour;
  }
}

// The stick is pulled and put back while the guest reads it: the drive the
// run ends with is no longer the one it began with, even after a pass line.
TEST_F(AppendInspectorAuthorizedRead, FailsWhenTheStickWasReattachedDuringTheRun) {
  const fs::path images = MORVE_TEST_GUEST_IMAGES;
  if (::access(kQemuProgram, X_OK) != 0 || !fs::exists(images / "initrd-append-inspector.cpio")) {
    MORVE_SKIP_PRIVILEGED() << "needs QEMU and the reference guest images";
  }
  const fs::path tree = work_.path() / "tree";
  fs::create_directories(tree / "bin");
  fs::copy_file(MORVE_TEST_GUEST_INIT, tree / "bin/morve-guest");
  // This guest prints that it is waiting and passes only once a file named release appears in the
  // control folder, which lets the test act in the middle of a run.
  testing::TemporarySystemRoot::writeFile(tree / "behaviour", "wait", 0644);
  const fs::path initrd = work_.path() / "initrd-wait.cpio";
  fs::copy_file(images / "initrd-append-inspector.cpio", initrd);
  const std::string command = "cd '" + tree.string() + "' && printf 'bin\\nbin/morve-guest\\nbehaviour\\n' | " +
                              "cpio -o -H newc --quiet >> '" + initrd.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ::chmod(initrd.c_str(), 0644);
  const fs::path control = work_.path() / "control";
  fs::create_directories(control);
  testing::TemporarySystemRoot::setMode(control, 0755);

  // Taken before the stick is changed, so the request and the first identity check agree and only
  // the check at the end can differ.
  Json request = matchingRequest();
  request["kernel"] = (images / "vmlinuz").string();
  request["initrd"] = initrd.string();
  request["control"] = control.string();
  const fs::path path = work_.path() / "request.json";
  testing::TemporarySystemRoot::writeFile(path, request.dump(), 0644);
  const fs::path output = work_.path() / "out.txt";
  // Output goes to files, not through runProgram, because the test has to read it while the
  // program is still running.
  const UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const UniqueFd err(::open((work_.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  std::vector<std::string> environment;
  // The spawn request takes its environment as a list, so the test's own is copied over in full.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  ChildProcess run = ChildProcess::spawn(
      "/usr/bin/setpriv",
      SpawnRequest{.arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                 "--groups=" + std::to_string(diskGroup_), (helpers_ / "Sabrette").string(),
                                 path.string()},
                   .environment = environment,
                   .descriptors = {{1, out.get()}, {2, err.get()}}});
  // Opens the file anew on each call and so sees what has been written since the last one.
  const auto text = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // The guest is reading: the stick comes back as a new attachment.
  while (!run.poll() && text(output).find("waiting for release") == std::string::npos) {
    // The loop also ends when the program exits early, so a failed start does not make the test
    // wait forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A status here means the program ended before the guest was waiting; its standard error then
  // says why.
  ASSERT_FALSE(run.status()) << text(work_.path() / "err.txt");
  // The kernel gives a disk a new sequence number on each attachment, so another number means the
  // stick was put back in. It has to be written before the release, or the run could finish its
  // last check on the old one.
  testing::TemporarySystemRoot::writeFile(fs::canonical(root_ / "sys/block/sdb") / "diskseq", "987654\n", 0444);
  // Written on the host; the guest sees it through the control share, which is read-only only from
  // its side.
  testing::TemporarySystemRoot::writeFile(control / "release", "", 0644);
  const ExitStatus status = run.wait();
  EXPECT_EQ(status, ExitStatus::exited(1));
  const std::string console = text(output);
  const std::string failure = text(work_.path() / "err.txt");
  // The pass line did arrive, so the failure below comes from the check of the drive after the run
  // and not from the guest.
  EXPECT_TRUE(holdsPassLine(Bytes(console.begin(), console.end()))) << console;
  ASSERT_NE(failure.rfind("APPEND_READ_FAILED"), std::string::npos) << failure;
  EXPECT_EQ(failure.substr(failure.rfind("APPEND_READ_FAILED")), "APPEND_READ_FAILED identity\n");
}

}  // namespace
}  // namespace morve::sabrette
