// Reference measurements inside the guest, asked for by the benchmark only
// (kernel parameter morve.bench=, which no carrier sets): the guest's plain
// tools on the same payload and disk, to compare the writer and the
// verifier with. They print timing lines, never event lines.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "guest/program/disk.h"
#include "guest/program/roles.h"
#include "platform/crypto.h"

namespace morve::guest {

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void collectFiles(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == ".." || name == "lost+found") continue;
    const std::string path = folder + "/" + name;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) collectFiles(path, files);
    if (S_ISREG(status.st_mode)) files.push_back(path);
  }
  ::closedir(dir);
}

}  // namespace

// "mkfs": mke2fs -d of the payload share onto the whole target, single
// threaded and hashing nothing. "hash": every file of the written target,
// one at a time, through OpenSSL.
int runBench(Console& console, const BootParameters& parameters, const std::string& step) {
  const std::string disk = "/dev/" + diskBySerial(parameters.targetSerial).value_or("vda");
  if (step == "mkfs") {
    if (!mountShare("morve_payload", kPayloadRoot)) return 1;
    const auto start = std::chrono::steady_clock::now();
    const ToolResult made = runTool({"/sbin/mke2fs", "-q", "-F", "-t", "ext3", "-b", "4096", "-I",
                                     "128", "-i", "16384", "-m", "0", "-d", kPayloadRoot, disk});
    ::sync();
    console.line("MORVE_GUEST_TIMING step=mkfs status=" + std::to_string(made.status) +
                 " seconds=" + std::to_string(seconds(start)));
    return made.status == 0 ? 0 : 1;
  }
  if (step == "hash") {
    std::uint8_t record[512];
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && ::pread(fd, record, sizeof record, 0) == sizeof record;
    if (fd >= 0) ::close(fd);
    const auto span = read ? firstPartition(record, parameters.targetBlockSize) : std::nullopt;
    const std::string node = span ? disk + "1" : disk;
    ::mkdir("/run/morve", 0755);
    ::mkdir(kTargetRoot, 0755);
    if (!waitForNode(node, 10) || ::mount(node.c_str(), kTargetRoot, "ext4", MS_RDONLY, nullptr) != 0) {
      return 1;
    }
    std::vector<std::string> files;
    collectFiles(kTargetRoot, files);
    std::vector<std::uint8_t> buffer(kMiB);
    std::uint64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : files) {
      const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      Sha256 digest;
      ssize_t n = 0;
      while (file >= 0 && (n = ::read(file, buffer.data(), buffer.size())) > 0) {
        digest.update(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        bytes += static_cast<std::uint64_t>(n);
      }
      if (file >= 0) ::close(file);
      digest.finishHex();
    }
    console.line("MORVE_GUEST_TIMING step=hash files=" + std::to_string(files.size()) +
                 " bytes=" + std::to_string(bytes) + " seconds=" + std::to_string(seconds(start)));
    ::umount(kTargetRoot);
    return 0;
  }
  return 2;
}

}  // namespace morve::guest
