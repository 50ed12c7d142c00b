// A stand-in source reader for the carrier tests: serves one borrow.
//   hathel_peer <client uid> <client identifier> <identity> <generation>
//               <source file> ro|rw
// Listens below the system root's temporary folder, prints
// "RESULT <what it did>" when done.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "carrier/testing/source_borrow_peer.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  using namespace morve;
  const std::string mode = argv[6];
  const UniqueFd source(::open(argv[5], (mode == "rw" ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  struct stat status {};
  if (!source.valid() || ::fstat(source.get(), &status) != 0) return 3;
  const VerifiedCodeManifest manifest =
      VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
  const std::string contents = *currentBundleContentsFolder();
  carrier_testing::SourceBorrowPeer peer(temporaryFolder());
  const std::string result = peer.serveOne(
      static_cast<uid_t>(std::stoul(argv[1])),
      applicationHelpersOf(contents) + "/MorveRuntime.app/Contents/Library/Helpers/" + argv[2], argv[2], manifest,
      {.sourceIdentity = argv[3], .sourceGeneration = argv[4], .rdev = 0,
       .capacity = static_cast<std::uint64_t>(status.st_size), .device = false},
      source.get());
  std::printf("RESULT %s\n", result.c_str());
  return 0;
}
