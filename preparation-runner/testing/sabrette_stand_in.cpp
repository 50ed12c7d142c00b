// A stand-in for the read inspector Sabrette in the runner's tests, with
// its command line ("Sabrette <request file>") and its output: the two
// authorization lines, then an inspection guest's console with the drive's
// listing, its free-space line and the pass lines; a failure is one
// "APPEND_READ_FAILED <why>" line on standard error and status 1. Like the
// real one it writes much to its standard error (the carrier's messages),
// so a runner that does not read it stalls it. By the DCP folder's name:
// "SLOW…" holds the inspection until the request's cancel file appears,
// "BROKEN…" has the guest fail, "UNFINISHED…" has it find a DCP a
// cancelled copy left unfinished, "LINGER…" leaves a helper behind that
// holds its standard error open until Marnock's append began beside the
// cancel file (its job folder in "append", at most two minutes) and then
// writes "helper-gone" there,
// "HANG…" never ends on its own (a signal ends it), "STEP…" reads the
// drive once the test opens the step "INSPECTED" (step_gate.h), or fails
// once the cancel file appears.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/protocol/append_inspection_request.h"
#include "core/protocol/inspected_drive_record.h"
#include "core/protocol/malformed_document.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/target/target_token.h"
#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/canonical_json.h"
#include "platform/xpc_record.h"
#include "preparation-runner/testing/step_gate.h"

namespace {

namespace fs = std::filesystem;
using morve::Json;
namespace ev = morve::append_events;

// Free blocks of 4 KiB the stand-in drive has: 16 MiB.
constexpr std::uint64_t kFreeBlocks = 4096;

int failed(const std::string& why) {
  std::cerr << "APPEND_READ_FAILED " << why << '\n' << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return failed("arguments");
  std::ifstream file(argv[1]);
  std::stringstream text;
  text << file.rdbuf();
  morve::AppendInspectionRequest request;
  try {
    request = morve::AppendInspectionRequest::read(text.str());
  } catch (const morve::MalformedDocument& malformed) {
    return failed(malformed.what());
  }
  // The fields Sabrette compares, which the runner always writes.
  if (!request.serial || !request.generation) return failed("arguments");
  // Sabrette's own rule for the token (kernel command line, disk serial).
  if (!morve::isGuestTargetToken(request.token)) return failed("arguments");
  const fs::path cancel = request.cancelPath.value_or("");
  if (!fs::exists(fs::path(request.control) / "REFERENCE_MANIFEST.json")) return failed("arguments");
  for (int line = 0; line < 4096; ++line) std::cerr << "carrier: console line " << line << " of the inspection guest\n";
  std::cerr << std::flush;
  std::cout << morve::InspectedDrive{request.wholeDisk, *request.serial, *request.generation, request.capacity}.line()
            << "\nAPPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n" << std::flush;
  const std::string name = fs::path(request.source).filename().string();
  if (name.starts_with("LINGER") && ::fork() == 0) {
    const fs::path folder = cancel.parent_path();
    const auto began = [&] {
      std::error_code absent;
      return fs::is_directory(folder / "append", absent) && !fs::is_empty(folder / "append", absent);
    };
    for (int tick = 0; tick < 6000 && !began(); ++tick) ::usleep(20000);
    std::ofstream(folder / "helper-gone") << "gone\n";
    ::_exit(0);
  }
  if (name.starts_with("HANG")) {
    for (;;) ::pause();
  }
  if (name.starts_with("STEP") &&
      !morve::runner::testing::awaitStep("INSPECTED", [&] { return !cancel.empty() && fs::exists(cancel); })) {
    return failed("cancelled");
  }
  if (name.starts_with("SLOW")) {
    while (cancel.empty() || !fs::exists(cancel)) ::usleep(20000);
    return failed("cancelled");
  }
  const std::string listing = "MORVE_EXISTING_METADATA_V1\nM|" + morve::lowerHex(morve::asBytes("/FIRST_FTR")) +
                              "|D|12|4096|0|0|16877|2|1700000000|1700000001\n";
  const std::string encoded = morve::base64Encode(morve::asBytes(listing));
  std::cout << "Linux version 6.1 (guest)\r\n" << ev::eventLine(ev::kOldManifestBegin) << '\n';
  for (std::size_t at = 0; at < encoded.size(); at += 76) std::cout << encoded.substr(at, 76) << '\n';
  std::cout << ev::eventLine(ev::kOldManifestEnd) << '\n'
            << ev::eventLine(std::string(ev::kCapacity) + " FREE_BLOCKS=" + std::to_string(kFreeBlocks) +
                             " BLOCK_SIZE=4096 FREE_INODES=100000")
            << '\n';
  if (name.starts_with("BROKEN")) {
    std::cout << ev::eventLine(ev::kResultFail) << '\n' << std::flush;
    return failed("transcript");
  }
  if (name.starts_with("UNFINISHED")) {
    std::cout << ev::unfinishedDcpLine({"FIRST_FTR/j2c_picture.mxf", 1ULL << 20, 3ULL << 20}) << '\n'
              << ev::failLine(ev::kExistingDcpUnfinished) << '\n'
              << ev::eventLine(ev::kResultFail) << '\n'
              << std::flush;
    return failed("transcript");
  }
  std::cout << ev::eventLine(morve::append_phase::kPhases.front().passMarker) << '\n'
            << ev::eventLine(ev::kResultPass) << '\n'
            << std::flush;
  return 0;
}
