// The emulator's command line built from a machine record: what the guest
// is given and what QEMU must refuse to be given.
#include "platform/vm.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/testing/temporary_folder.h"
#include "platform/testing/test_files.h"

namespace morve {
namespace {

// A configuration that arguments() accepts, used as the baseline. Tests change one thing in a
// fresh copy, so a refusal can be put down to that change. It has one writable and one read-only
// disk, to cover both forms of the -drive option.
VmConfiguration machine() {
  VmConfiguration configuration;
  configuration.kernel = "/images/vmlinuz";
  configuration.initrd = "/images/initrd-writer.cpio";
  configuration.commandLine = "console=hvc0 panic=0 rdinit=/init morve.mode=write";
  configuration.disks = {{7, false, "ALPHA_3f2504e04f89"}, {9, true, "EXT_SOURCE_RO"}};
  configuration.shares = {{"morve_payload", "/src/payload", true}, {"morve_control", "/src/control", true}};
  configuration.consoleFd = 5;
  return configuration;
}

// The value following `option` at its `n`-th occurrence.
std::string valueOf(const std::vector<std::string>& args, const std::string& option, int n = 0) {
  // `n` is decremented on matches alone, because && stops at a different option. For n = 1 the
  // first match compares 1 and leaves 0, and the second match returns. The bound i + 1 keeps an
  // option at the very end from reading past the list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option && n-- == 0) return args[i + 1];
  }
  return "<absent>";
}

// Compares whole option values, so a changed order of keys inside one value fails here too.
TEST(VirtualMachineArguments, DescribeTheMachineTheGuestExpects) {
  const auto args = VirtualMachine::arguments(machine());
  for (const char* fixed : {"-nodefaults", "-no-user-config", "-no-reboot"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), fixed), args.end()) << fixed;
  }
  EXPECT_EQ(valueOf(args, "-nic"), "none");
  EXPECT_EQ(valueOf(args, "-smp"), "2");
  EXPECT_EQ(valueOf(args, "-m"), "1024M");
  EXPECT_EQ(valueOf(args, "-accel"), "tcg");
  // No hot-plugging: the guest kernel then has no hot-plug slots to walk.
  EXPECT_EQ(valueOf(args, "-global", 0), "PIIX4_PM.acpi-pci-hotplug-with-bridge-support=off");
  EXPECT_EQ(valueOf(args, "-global", 1), "PIIX4_PM.acpi-root-pci-hotplug=off");
  EXPECT_EQ(valueOf(args, "-global", 2), "PIIX4_PM.memory-hotplug-support=off");
  // The emulated processor brings RDRAND to seed the guest kernel as it boots.
  EXPECT_EQ(valueOf(args, "-cpu"), "qemu64,+rdrand");
  EXPECT_EQ(valueOf(args, "-append"), "console=hvc0 panic=0 rdinit=/init morve.mode=write");
  // Disks by descriptor, numbered from 3 in order; the read-only one says so twice.
  EXPECT_EQ(valueOf(args, "-add-fd", 0), "fd=3,set=1");
  EXPECT_EQ(valueOf(args, "-add-fd", 1), "fd=4,set=2");
  // The set number ties -drive to -add-fd. Disk i gets descriptor 3 + i, set i + 1 and the id
  // disk<i>: the second disk, descriptor 9 in the configuration, is fd=4, set=2 and disk1 on the
  // command line.
  EXPECT_EQ(valueOf(args, "-drive", 0),
            "file=/dev/fdset/1,format=raw,if=none,id=disk0,cache=none,auto-read-only=off,werror=report,rerror=report");
  EXPECT_EQ(valueOf(args, "-drive", 1),
            "file=/dev/fdset/2,format=raw,if=none,id=disk1,cache=none,auto-read-only=off,readonly=on,werror=report,rerror=report");
  // drive= must repeat the id given in -drive, or the device has no backing disk. The serial is
  // how the guest can tell the disks apart, whatever order it finds them in.
  EXPECT_EQ(valueOf(args, "-device", 0), "virtio-blk-pci,drive=disk0,serial=ALPHA_3f2504e04f89");
  // Shares are numbered from 0 in their own sequence, apart from the disks; index 1 is
  // morve_control.
  EXPECT_EQ(valueOf(args, "-fsdev", 1),
            "local,id=share1,path=/src/control,security_model=none,multidevs=remap,readonly=on");
  // Makes QEMU exit with a failure status when the guest panics, so the parent can tell a panic
  // from an orderly shutdown.
  EXPECT_EQ(valueOf(args, "-action"), "panic=exit-failure");
}

TEST(VirtualMachineArguments, OnlyTheEmulatedProcessorIsChosen) {
  VmConfiguration configuration = machine();
  configuration.kvm = true;
  const auto args = VirtualMachine::arguments(configuration);
  EXPECT_EQ(valueOf(args, "-accel"), "kvm");
  // With KVM no model is named, so QEMU falls back to its default processor; the model with RDRAND
  // belongs to the emulated case.
  EXPECT_EQ(valueOf(args, "-cpu"), "<absent>");
}

TEST(VirtualMachineArguments, AMonitorSocketIsServedOnlyWhenAsked) {
  EXPECT_EQ(valueOf(VirtualMachine::arguments(machine()), "-qmp"), "<absent>");
  VmConfiguration configuration = machine();
  configuration.monitorSocket = "/run/stall/qmp";
  EXPECT_EQ(valueOf(VirtualMachine::arguments(configuration), "-qmp"), "unix:/run/stall/qmp,server=on,wait=off");
  // A relative path is refused, and so is a comma, which would end the path and start another key
  // of the -qmp value.
  for (const char* refused : {"run/qmp", "/run/qmp,server=off"}) {
    configuration.monitorSocket = refused;
    EXPECT_THROW(VirtualMachine::arguments(configuration), VmError) << refused;
  }
}

TEST(VirtualMachineArguments, RefuseValuesThatWouldChangeAnOption) {
  struct Case {
    const char* name;
    void (*change)(VmConfiguration&);
  };
  // QEMU splits these option values at commas, so "A,readonly=off" as a serial would add a key of
  // its own. The serial limit is 20 bytes, the size of the virtio block id; 21 is the first length
  // refused. A descriptor of -1 stands for none and is refused for the console and for a disk.
  const Case cases[] = {
      {"comma in serial", [](VmConfiguration& c) { c.disks[0].serial = "A,readonly=off"; }},
      {"serial over 20 bytes", [](VmConfiguration& c) { c.disks[0].serial = std::string(21, 'A'); }},
      {"comma in share path", [](VmConfiguration& c) { c.shares[0].path = "/src/a,security_model=passthrough"; }},
      {"relative share path", [](VmConfiguration& c) { c.shares[0].path = "payload"; }},
      {"relative kernel", [](VmConfiguration& c) { c.kernel = "vmlinuz"; }},
      {"no console", [](VmConfiguration& c) { c.consoleFd = -1; }},
      {"disk without descriptor", [](VmConfiguration& c) { c.disks[1].fd = -1; }},
  };
  for (const Case& c : cases) {
    VmConfiguration configuration = machine();
    c.change(configuration);
    EXPECT_THROW(VirtualMachine::arguments(configuration), VmError) << c.name;
  }
}

TEST(VirtualMachineArguments, AMultiDirectoryShareIsItsTagInTheStagingFolderAndAlwaysReadOnly) {
  VmConfiguration configuration = machine();
  configuration.stagingFolder = "/tmp/view";
  // A share with entries leaves `path` empty and takes its folder from the staging folder and its
  // tag: /tmp/view + morve_payload. readOnly is false here on purpose, as the expected value below
  // still ends in readonly=on.
  configuration.shares[0] = {.tag = "morve_payload", .path = "", .readOnly = false,
                             .entries = {{"dcp_0000", "/src/a"}, {"dcp_0001", "/src/b"}}};
  const auto args = VirtualMachine::arguments(configuration);
  EXPECT_EQ(valueOf(args, "-fsdev", 0),
            "local,id=share0,path=/tmp/view/morve_payload,security_model=none,multidevs=remap,readonly=on");

  struct Case {
    const char* name;
    void (*change)(VmConfiguration&);
  };
  // Tags and entry names become path components below the staging folder, so "..", a slash or a
  // repeated name is refused: each could lead outside the share or put two folders in one place.
  const Case cases[] = {
      {"no staging folder", [](VmConfiguration& c) { c.stagingFolder.clear(); }},
      {"a relative staging folder", [](VmConfiguration& c) { c.stagingFolder = "view"; }},
      {"an entry named ..", [](VmConfiguration& c) { c.shares[0].entries[0].name = ".."; }},
      {"an entry with a slash", [](VmConfiguration& c) { c.shares[0].entries[0].name = "a/b"; }},
      {"two entries of one name", [](VmConfiguration& c) { c.shares[0].entries[1].name = "dcp_0000"; }},
      {"a relative entry folder", [](VmConfiguration& c) { c.shares[0].entries[1].path = "src/b"; }},
      {"a tag with a slash", [](VmConfiguration& c) { c.shares[0].tag = "a/b"; }},
  };
  for (const Case& c : cases) {
    // Starts from the configuration accepted above, so the refusal comes from this case's change.
    VmConfiguration changed = configuration;
    c.change(changed);
    EXPECT_THROW(VirtualMachine::arguments(changed), VmError) << c.name;
  }
}

TEST(VirtualMachineArguments, AnInitrdGivenAsADescriptorIsReadThroughTheOneAfterTheDisks) {
  VmConfiguration configuration = machine();
  configuration.initrdFd = 11;
  // The path uses the number the descriptor has inside QEMU, not the 11 held here. Two disks take
  // 3 and 4, which leaves 5; with no disks it is 3.
  EXPECT_EQ(valueOf(VirtualMachine::arguments(configuration), "-initrd"), "/proc/self/fd/5");
  configuration.disks.clear();
  EXPECT_EQ(valueOf(VirtualMachine::arguments(configuration), "-initrd"), "/proc/self/fd/3");
  configuration.initrdFd = -1;
  // With -1 the initrd is named by its path again.
  EXPECT_EQ(valueOf(VirtualMachine::arguments(configuration), "-initrd"), "/images/initrd-writer.cpio");
}

// Reads the whole file with pread from offset 0, so neither the descriptor's current position nor
// an earlier read matters. End of file and an error both end the loop and return what was read so
// far.
std::string descriptorText(int fd) {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

TEST(UnpackedInitrd, IsTheArchiveOfWholeGzipMembersSealedAndNothingForAnyOtherImage) {
  // A newc archive's start and enough of a body to span several inflate
  // buffers.
  std::string archive = "070701" + std::string(300'000, 'a');
  // Starts at 6 to leave the "070701" magic intact, then varies every seventh byte: index 6
  // becomes 'g' and index 13 'n'. With a body of one repeated letter, output chunks that were
  // swapped could go unnoticed.
  for (std::size_t n = 6; n < archive.size(); n += 7) archive[n] = static_cast<char>('a' + n % 23);
  const std::string second = "070701TRAILER!!!";
  using morve::testing::gzipMember;
  const std::string member = gzipMember(archive);
  struct Case {
    const char* name;
    std::string image;
    std::optional<std::string> unpacked;
  };
  // An image is unpacked when the whole file consists of complete gzip members and the result
  // starts as a newc archive. Back-to-back members are joined into one output. Trailing zero
  // bytes, a truncated member or an uncompressed archive gives nullopt, not an exception, and so
  // does a file that does not exist.
  const Case cases[] = {
      {"one member", member, archive},
      {"two members back to back", member + gzipMember(second), archive + second},
      {"an archive not compressed", archive, std::nullopt},
      {"a member holding no newc archive", gzipMember("not an archive"), std::nullopt},
      {"a member and zero bytes after it", member + std::string(512, '\0'), std::nullopt},
      {"a member cut short", member.substr(0, member.size() / 2), std::nullopt},
      {"an empty file", "", std::nullopt},
  };
  const morve::testing::TemporaryFolder folder("morve-initrd");
  for (const Case& c : cases) {
    const std::filesystem::path image = folder.path() / "initrd.cpio.gz";
    std::ofstream(image, std::ios::binary | std::ios::trunc) << c.image;
    const std::optional<UniqueFd> unpacked = unpackedInitrd(image.string());
    // An assertion, because the lines below dereference both optionals.
    ASSERT_EQ(unpacked.has_value(), c.unpacked.has_value()) << c.name;
    if (!unpacked) continue;
    EXPECT_EQ(descriptorText(unpacked->get()), *c.unpacked) << c.name;
    // Sealed: what QEMU reads is what was unpacked.
    EXPECT_EQ(::pwrite(unpacked->get(), "x", 1, 0), -1) << c.name;
    // EPERM is the error of a sealed file; a descriptor merely opened for reading would give
    // EBADF.
    EXPECT_EQ(errno, EPERM) << c.name;
    // Truncation is tried as well, since sealing the contents against writes and sealing the size
    // against shrinking are separate.
    EXPECT_EQ(::ftruncate(unpacked->get(), 1), -1) << c.name;
  }
  EXPECT_FALSE(unpackedInitrd((folder.path() / "missing").string()).has_value());
}

// What a child started in a private folder view sees: each host folder under
// its name, nothing it can write, and nothing of it outside.
TEST(PrivateFolderView, ShowsEachHostFolderReadOnlyToTheChildAlone) {
  namespace fs = std::filesystem;
  testing::TemporaryFolder base("morve-view");
  // Lets users other than the owner enter the folder, whatever mode it was created with.
  fs::permissions(base.path(), fs::perms(0755));
  const fs::path first = base.path() / "first";
  const fs::path second = base.path() / "second";
  const fs::path staging = base.path() / "staging";
  fs::create_directories(first);
  fs::create_directories(second);
  fs::create_directories(staging);
  std::ofstream(first / "a.txt") << "first\n";
  std::ofstream(second / "b.txt") << "second\n";
  const fs::path output = base.path() / "output";
  const UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  SpawnRequest request;
  // Each command leaves its mark on standard output: the two reads print the files' text, and the
  // two attempts to write print "refused" when they fail. mkdir is aimed at `share` itself, so the
  // folder that holds the entries must be read-only too, not just the entries.
  const std::string script = "cat " + (staging / "share/one/a.txt").string() + " " +
                             (staging / "share/two/b.txt").string() + "; touch " +
                             (staging / "share/one/new").string() + " 2>/dev/null || echo refused; mkdir " +
                             (staging / "share/three").string() + " 2>/dev/null || echo refused";
  request.arguments = {"/bin/sh", "-c", script};
  request.environment = minimalEnvironment();
  // Maps the output file to the child's descriptor 1. The original was opened with O_CLOEXEC, so
  // it does not also leak into the child under its old number.
  request.descriptors = {{1, out.get()}};
  request.privateFolders = PrivateFolderView{
      .stagingFolder = staging.string(),
      .readOnlyFolders = {{"share/one", first.string()}, {"share/two", second.string()}}};
  // Called on the spot so that `child` is initialized once, while a failure to set up the view is
  // rethrown with a message that names the step.
  ChildProcess child = [&] {
    try {
      return ChildProcess::spawn("/bin/sh", request);
    } catch (const ProcessError& error) {
      throw std::runtime_error(std::string("no private view: ") + error.what());
    }
  }();
  // The status is that of the script's last command, and a refused mkdir still ends in a
  // successful echo. Waiting also ensures that the output is complete before it is read.
  EXPECT_TRUE(child.wait().succeeded());
  std::ifstream in(output);
  const std::string seen((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(seen, "first\nsecond\nrefused\nrefused\n");
  EXPECT_FALSE(fs::exists(first / "new"));
  // The staging folder has stayed empty on the host, so there is nothing to unmount or remove
  // there afterwards.
  EXPECT_TRUE(fs::is_empty(staging)) << "the view is the child's alone";

  // An entry name that climbs out of the staging folder makes spawn itself throw, so no child is
  // returned.
  request.privateFolders->readOnlyFolders = {{"../escape", first.string()}};
  EXPECT_THROW(ChildProcess::spawn("/bin/sh", request), ProcessError);
}

}  // namespace
}  // namespace morve
