// The emulator's command line built from a machine record: what the guest
// is given and what QEMU must refuse to be given.
#include "platform/vm.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace morve {
namespace {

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
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option && n-- == 0) return args[i + 1];
  }
  return "<absent>";
}

TEST(VirtualMachineArguments, DescribeTheMachineTheGuestExpects) {
  const auto args = VirtualMachine::arguments(machine());
  for (const char* fixed : {"-nodefaults", "-no-user-config", "-no-reboot"}) {
    EXPECT_NE(std::find(args.begin(), args.end(), fixed), args.end()) << fixed;
  }
  EXPECT_EQ(valueOf(args, "-nic"), "none");
  EXPECT_EQ(valueOf(args, "-smp"), "2");
  EXPECT_EQ(valueOf(args, "-m"), "1024M");
  EXPECT_EQ(valueOf(args, "-accel"), "tcg");
  EXPECT_EQ(valueOf(args, "-append"), "console=hvc0 panic=0 rdinit=/init morve.mode=write");
  // Disks by descriptor, numbered from 3 in order; the read-only one says so twice.
  EXPECT_EQ(valueOf(args, "-add-fd", 0), "fd=3,set=1");
  EXPECT_EQ(valueOf(args, "-add-fd", 1), "fd=4,set=2");
  EXPECT_EQ(valueOf(args, "-drive", 0),
            "file=/dev/fdset/1,format=raw,if=none,id=disk0,cache=none,auto-read-only=off,werror=report,rerror=report");
  EXPECT_EQ(valueOf(args, "-drive", 1),
            "file=/dev/fdset/2,format=raw,if=none,id=disk1,cache=none,auto-read-only=off,readonly=on,werror=report,rerror=report");
  EXPECT_EQ(valueOf(args, "-device", 0), "virtio-blk-pci,drive=disk0,serial=ALPHA_3f2504e04f89");
  EXPECT_EQ(valueOf(args, "-fsdev", 1),
            "local,id=share1,path=/src/control,security_model=none,multidevs=remap,readonly=on");
  EXPECT_EQ(valueOf(args, "-action"), "panic=exit-failure");
}

TEST(VirtualMachineArguments, RefuseValuesThatWouldChangeAnOption) {
  struct Case {
    const char* name;
    void (*change)(VmConfiguration&);
  };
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

}  // namespace
}  // namespace morve
