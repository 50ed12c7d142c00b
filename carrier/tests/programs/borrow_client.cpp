// A writer carrier's source borrow alone, for the carrier tests:
//   borrow_client <access record JSON> <operation> <profile> <manifest>
// prints "BORROWED mode=<access mode> size=<bytes>" or "FAILED <error>".
#include <fcntl.h>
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
    std::printf("BORROWED mode=%d size=%lld\n", ::fcntl(borrowed.get(), F_GETFL) & O_ACCMODE,
                static_cast<long long>(status.st_size));
  } catch (const std::exception& error) {
    std::printf("FAILED %s\n", error.what());
  }
  return 0;
}
