// The read-only probe: one disk, never written. It reports the disk's size
// and, when the disk holds an ext2 or ext3 file system (on its first MBR
// partition or on the whole disk), the file system's figures, label and the
// entries of its root folder, all within the console cap and a time budget.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "guest/program/disk.h"
#include "guest/program/events.h"
#include "guest/program/roles.h"

namespace morve::guest {

namespace {

// The host keeps at most 64 KiB of console; kernel lines take some of it.
constexpr std::size_t kReportBytes = 56 * 1024;
// The host stops the machine after 300 s; the guest answers well before.
constexpr unsigned kBudgetSeconds = 120;

// The signal handler receives nothing but the signal number, so runProbe leaves the console here
// before it sets the alarm.
Console* budgetConsole = nullptr;

void budgetSpent(int) {
  static const std::string line = std::string(probePrefix) + "STATUS=UNKNOWN ERROR=TIME_BUDGET\n";
  if (budgetConsole != nullptr) budgetConsole->text(line);
  ::_exit(0);
}

bool looksLikeDcp(const std::string& folder) {
  for (const char* name : {"ASSETMAP", "ASSETMAP.xml"}) {
    struct stat status {};
    // lstat does not follow links, so a link named ASSETMAP does not count.
    if (::lstat((folder + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
  }
  return false;
}

// Lists one level of the folder, sorted by name because readdir gives no fixed order. Folders,
// links and regular files are kept, the last with the entry's default kind; devices, sockets and
// pipes are left out. A folder that cannot be opened gives the same empty list as an empty one.
std::vector<ProbeEntry> rootEntries(const std::string& root) {
  std::vector<ProbeEntry> entries;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* item = ::readdir(dir)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::lstat((root + "/" + name).c_str(), &status) != 0) continue;
    ProbeEntry entry{.name = name};
    if (S_ISDIR(status.st_mode)) {
      entry.kind = ProbeEntry::Kind::dir;
      entry.dcpLike = looksLikeDcp(root + "/" + name);
    } else if (S_ISLNK(status.st_mode)) {
      entry.kind = ProbeEntry::Kind::link;
    } else if (!S_ISREG(status.st_mode)) {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const ProbeEntry& a, const ProbeEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace

int runProbe(Console& console) {
  budgetConsole = &console;
  ::signal(SIGALRM, budgetSpent);
  ::alarm(kBudgetSeconds);

  const std::string disk = onlyVirtioDisk();
  // The verdict travels in the printed text, so the return value is 0 for each outcome and
  // runProbe can return it directly.
  const auto report = [&](std::uint64_t bytes, const ProbeFilesystem* filesystem,
                          std::string_view status, std::string_view error) {
    console.text(probeReport(bytes, filesystem, status, error, kReportBytes));
    return 0;
  };
  if (disk.empty()) return report(0, nullptr, "UNKNOWN", "NO_DISK");
  const std::string device = "/dev/" + disk;
  const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t bytes = 0;
  int sector = 512;
  if (fd < 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0 || bytes == 0) {
    if (fd >= 0) ::close(fd);
    return report(0, nullptr, "UNKNOWN", "DEVICE_UNREADABLE");
  }
  ::ioctl(fd, BLKSSZGET, &sector);

  std::uint8_t record[512];
  std::uint64_t offset = 0;
  std::string node = device;
  if (::pread(fd, record, sizeof record, 0) == sizeof record) {
    const auto span = firstPartition(record, static_cast<std::uint32_t>(sector));
    // Only a Linux partition that ends within the disk is taken; otherwise offset stays 0 and the
    // whole disk is examined. A partition starting at sector 2048 of 512 bytes has offset 1048576,
    // so its superblock is read at 1049600.
    if (span && span->type == 0x83 && span->offsetBytes + span->lengthBytes <= bytes) {
      offset = span->offsetBytes;
      node = device + "1";
    }
  }
  std::uint8_t superblock[1024];
  const bool read = ::pread(fd, superblock, sizeof superblock,
                            static_cast<off_t>(offset + 1024)) == sizeof superblock;
  ::close(fd);
  const auto parsed = read ? parseSuperblock(superblock) : std::nullopt;
  if (!parsed) return report(bytes, nullptr, "OTHER", "NOT_EXT");
  if (!parsed->plainExt2OrExt3()) return report(bytes, nullptr, "OTHER", "UNSUPPORTED_FEATURES");
  // Figures that contradict each other or the room available stop the probe before the kernel is
  // asked to mount. The subtraction cannot wrap, as offset is either 0 or the start of a partition
  // already found to end within the disk.
  if (parsed->freeBlocks > parsed->blocks || parsed->reservedBlocks > parsed->blocks ||
      parsed->blocks == 0 || parsed->blocks * parsed->blockBytes > bytes - offset) {
    return report(bytes, nullptr, "UNKNOWN", "SUPERBLOCK_INCONSISTENT");
  }

  ProbeFilesystem filesystem{.ext3 = parsed->hasJournal(),
                             .blocks = parsed->blocks,
                             .freeBlocks = parsed->freeBlocks,
                             .reservedBlocks = parsed->reservedBlocks,
                             .blockBytes = parsed->blockBytes,
                             .label = parsed->labelText(),
                             .entries = {}};
  ::mkdir("/run/morve", 0755);
  ::mkdir(kTargetRoot, 0755);
  // A read-only ext3 mount would still replay the journal and so write to the disk; noload
  // prevents that. The partition's node can appear late, hence the wait of up to ten seconds.
  if (!waitForNode(node, 10) ||
      ::mount(node.c_str(), kTargetRoot, filesystem.ext3 ? "ext3" : "ext2",
              MS_RDONLY | MS_NODEV | MS_NOSUID | MS_NOEXEC, filesystem.ext3 ? "noload" : nullptr) != 0) {
    return report(bytes, nullptr, "UNKNOWN", "MOUNT_FAILED");
  }
  // Read while the file system is mounted; the unmount follows before the report is printed.
  filesystem.entries = rootEntries(kTargetRoot);
  ::umount(kTargetRoot);
  return report(bytes, &filesystem, "PASS", "NONE");
}

}  // namespace morve::guest
