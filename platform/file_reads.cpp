#include "platform/file_reads.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "platform/storage_media.h"

namespace morve {

namespace {

bool anySpins(const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [](const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && isRotationalDevice(status.st_dev);
  });
}

// Hashing one file takes about a core; past a few readers the disk or the
// memory bus is the limit.
unsigned defaultThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

}  // namespace

FileReads::FileReads(const std::vector<std::string>& paths) : FileReads(paths, defaultThreads()) {}

FileReads::FileReads(const std::vector<std::string>& paths, unsigned threads)
    : spinning_(anySpins(paths)), tasks_(threads) {}

void FileReads::read(UniqueFd file, std::uint64_t sizeBytes, std::function<void(int fd)> read) {
  if (spinning_ && !isInPageCache(file.get(), sizeBytes)) {
    read(file.get());
    return;
  }
  auto shared = std::make_shared<UniqueFd>(std::move(file));
  tasks_.add([shared, read = std::move(read)] { read(shared->get()); });
}

}  // namespace morve
