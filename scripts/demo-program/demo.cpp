// Shows, on an image file standing in for a USB stick, what the system can do
// so far: observe a target drive, name it by its target token, bind an
// operation to it, and notice when the drive is unplugged and plugged back.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "core/native/native.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/scope/endpoint_scope.h"
#include "core/target/target_token.h"
#include "platform/uuid.h"

namespace {

using morve::testing::FakeUsbDisk;
using morve::testing::LoopDevice;

// Takes one simulated stick through the life of a target token. The run attaches an image file as
// a loop device, dresses it as a USB disk, observes it and derives a token and a generation digest
// bound to a random operation. It then changes the disk sequence number, observes again and
// expects the old binding to be refused. The first observation has to be kept to the end, because
// both the comparison and the refusal are made against it. A failed attachment or observation, or
// a binding that still passes, ends with status 1.
void heading(const std::string& text) { std::cout << "\n== " << text << "\n"; }

// Both observations use the same roots and the same disk name, so a difference between them comes
// from what changed on the described disk.
int observe(const FakeUsbDisk& disk, v2_phaseb_target_observation& record) {
  const v2_phaseb_roots roots = disk.roots();
  return v2_phaseb_observe_target_at(&roots, "sdb", &record);
}

void showObservation(const v2_phaseb_target_observation& record) {
  std::cout << "disk " << record.bsd << ": \"" << record.usb_model << "\", "
            << record.exact_bytes << " bytes, " << record.logical_sector_bytes
            << "-byte sectors, " << record.child_count << " partitions\n";
  for (std::size_t i = 0; i < record.child_count; ++i) {
    std::cout << "  partition " << record.children[i].bsd << ": " << record.children[i].exact_bytes
              << " bytes\n";
  }
  // The hexadecimal setting stays on the stream, so it is switched back before anything else is
  // printed.
  std::cout << "media registry ID " << record.media_registry_id << ", USB location 0x" << std::hex
            << record.usb_location_id << std::dec << "\n";
}

void listWhatIsNotBuilt() {
  heading("What is built, and what is still to come");
  std::cout << "Built and tested so far: the native layer, the broker's model, journal and core\n"
               "state, source identity, DCP classification and the ext2/ext3 capacity model,\n"
               "the batch scheduler and its native bridge, the broker daemon Quenlow with its\n"
               "runtime-client and source-producer services, the live lifetime, the broker side\n"
               "of the carriers, the reference Linux guest, the runtime client's command line\n"
               "and batch-slot channel, the serial adapter library Lunket, the batch\n"
               "coordinator Marnock and the installed product layout.\n"
               "Still to come on the road of a MORV: the carriers (Drisk, Falvane) and their\n"
               "service in the daemon, the batch provider, and the runtime client's physical\n"
               "runs. Once they are in, this demonstration has Marnock write the DCP onto the\n"
               "image files in Parallel and proves each target by reading it back.\n";
}

int run() {
  std::cout << "Morve demonstration: target identity\n";
  // Missing root rights end with an explanation and status 0, while a failed attachment further
  // down ends with 1.
  if (geteuid() != 0) {
    std::cout << "This demonstration attaches an image file as a loop device, which needs root.\n"
                 "Run it again as root (sudo scripts/demo).\n";
    listWhatIsNotBuilt();
    return 0;
  }

  std::string whyNot;
  // 64 << 20 is 67,108,864 bytes, or 131,072 sectors of 512. The reason is read only when no
  // device comes back.
  const auto loop = LoopDevice::create(64ULL << 20, 512, whyNot);
  if (!loop) {
    std::cout << "Could not attach an image file as a loop device: " << whyNot << "\n";
    listWhatIsNotBuilt();
    return 1;
  }
  // Declared after the loop device it presents, so it is destroyed before that device is.
  const FakeUsbDisk disk(*loop);
  heading("A 64 MiB image file on " + loop->path() + ", presented as the USB stick sdb");

  v2_phaseb_target_observation first{};
  const int32_t observed = observe(disk, first);
  std::cout << "observation result " << observed << "\n";
  if (observed != V2_PHASEB_OK) return 1;
  showObservation(first);

  const auto identity = morve::V2TargetIdentityV2::fromNative(first);
  const morve::Uuid operation = morve::Uuid::random();
  const std::string token = identity.operationToken(operation);
  const std::string generation = identity.generationDigest();
  heading("Target token");
  std::cout << identity.canonicalJson() << "\n";
  std::cout << "attachment generation " << generation << "\n";
  std::cout << "operation " << operation.lowercase() << "\n";
  std::cout << "operation target token " << token << "\n";
  // A mismatch is reported by an exception, not by a result. Nothing in this function catches one
  // here, so the success line is printed only if the binding holds.
  identity.requireBinding(operation, token, generation);
  std::cout << "binding check: the operation is bound to this drive\n";

  heading("The stick is unplugged and plugged back in (new disk sequence number)");
  // This one value is all that changes between the observations; image, size and model stay as
  // they were. The drift and the refusal below therefore rest on the sequence number alone.
  FakeUsbDisk::write(disk.diskDirectory() / "diskseq", std::to_string(FakeUsbDisk::kDiskSequence + 1) + "\n");
  v2_phaseb_target_observation second{};
  if (observe(disk, second) != V2_PHASEB_OK) return 1;
  std::cout << "comparison with the first observation: result "
            << v2_phaseb_compare_target(&first, &second) << " (123 means drift)\n";
  // The new identity is checked against the old token and generation, as when an operation meets
  // its drive again after a replug.
  const auto again = morve::V2TargetIdentityV2::fromNative(second);
  try {
    again.requireBinding(operation, token, generation);
    // Here success is the failure: a binding that survives the replug ends the demonstration with
    // status 1.
    std::cout << "binding check passed: this is a fault\n";
    return 1;
  } catch (const morve::V2TargetTokenError& error) {
    std::cout << "binding check refused: " << error.what()
              << " (an operation never continues on a drive that went away)\n";
  }

  heading("Batch policy");
  for (const char* mode : {"Serial", "Parallel"}) {
    std::cout << mode << ":";
    for (int count = 1; count <= 5; ++count) {
      // The counts come from the policy itself, so the printed line follows it when it changes;
      // only 1 to 5 are tried.
      if (morve::S4QualificationPolicy::permits(mode, count)) std::cout << " " << count;
    }
    std::cout << " targets\n";
  }

  listWhatIsNotBuilt();
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& error) {
    std::cerr << "MORVE_DEMO_FAIL " << error.what() << "\n";
    return 1;
  }
}
