// The writing carrier's source borrow alone, for the source reader's tests:
//   writer_borrow <access record JSON> <operation> <profile> <manifest>
// prints "BORROWED mode=<access mode> kind=<disk|file> rdev=<n> bytes=<n>"
// or "FAILED <error>".
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdio>

#include "carrier/source_borrow.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace morve;
  CarrierOptions options;
  options.binding.operationUUID = *Uuid::parse(argv[2]);
  options.binding.profileDigest = argv[3];
  options.binding.manifestDigest = argv[4];
  try {
    const UniqueFd borrowed = SourceBorrow::receive(Json::parse(argv[1]), options);
    struct stat status {};
    ::fstat(borrowed.get(), &status);
    const bool disk = S_ISBLK(status.st_mode);
    unsigned long long bytes = static_cast<unsigned long long>(status.st_size);
    if (disk) ::ioctl(borrowed.get(), BLKGETSIZE64, &bytes);
    std::printf("BORROWED mode=%d kind=%s rdev=%llu bytes=%llu\n", ::fcntl(borrowed.get(), F_GETFL) & O_ACCMODE,
                disk ? "disk" : "file", static_cast<unsigned long long>(disk ? status.st_rdev : 0), bytes);
  } catch (const std::exception& error) {
    std::printf("FAILED %s\n", error.what());
  }
  return 0;
}
