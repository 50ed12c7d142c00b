// The Linux backend of the source cleanup: processes from /proc, their
// open files through the Linux open-file reader, the source volumes and
// folders re-identified against the digests bound when they were chosen,
// the holders of files from every process's descriptors, and the
// termination signal through a pidfd. Every doubt ends in a refusal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "app/cleanup/source_cleanup_policy.h"
#include "app/cleanup/source_cleanup_records.h"
#include "platform/log.h"

namespace morve::app {

struct SourceCleanupSystemSettings {
  // Source root path to the selection digest of its filesystem identity.
  std::map<std::string, std::string> expectedSourceDigests;
  SourceCleanupAllowedPrograms allowed = SourceCleanupPolicy::allowed();
  // The user whose helper processes are candidates (the application's).
  uid_t user = ::getuid();
  // The owner of the system's own program files: a candidate's code counts
  // as the system's only when its program file is this user's and writable
  // by nobody else.
  uid_t systemOwner = 0;
  std::string procRoot = "/proc";
  std::string sysfsRoot = "/sys";
  // Where udev names block devices by their filesystem's UUID: the user
  // cannot read a disk's superblock, but can read these links.
  std::string uuidLinks = "/dev/disk/by-uuid";
};

class SourceCleanupSystem final : public SourceCleanupBackend {
 public:
  explicit SourceCleanupSystem(SourceCleanupSystemSettings settings);

  std::vector<SourceCleanupVolume> volumes(const std::vector<std::string>& roots,
                                           const SourceCleanupBudget& budget) override;
  std::vector<SourceCleanupProcess> candidates(const SourceCleanupBudget& budget) override;
  std::vector<SourceCleanupFD> descriptors(const SourceCleanupProcess& process,
                                           const SourceCleanupBudget& budget) override;
  bool sameProcess(const SourceCleanupProcess& process) override;
  bool sameVolume(const SourceCleanupVolume& volume) override;
  bool fileMatches(const SourceCleanupFD& file, const SourceCleanupVolume& volume) override;
  bool appleCodeMatches(const SourceCleanupProcess& process, const std::string& identifier) override;
  SourceCleanupClientUse clientUse(const SourceCleanupProcess& process, const std::vector<SourceCleanupFD>& files,
                                   const SourceCleanupBudget& budget) override;
  SourceCleanupReleaseState releaseState(const std::vector<SourceCleanupFD>& files,
                                         const SourceCleanupBudget& budget) override;
  std::optional<std::int32_t> sendTERM(const SourceCleanupProcess& process,
                                       const SourceCleanupBudget& budget) override;
  const SourceCleanupAllowedPrograms& allowedPrograms() const override { return settings_.allowed; }

  // The process as it runs now under `pid`: its effective user, start time
  // and program; nothing when it cannot be read.
  std::optional<SourceCleanupProcess> observeProcess(pid_t pid) const;
  // The external, local volume holding `path`, mounted directly in a folder
  // of removable media ("/media/<name>", "/run/media/<name>", "/mnt/<name>"
  // and one level deeper for the per-user folders of /media and /run/media).
  std::optional<SourceCleanupVolume> volume(const std::string& path) const;
  // Every process that holds one of the files (by device and inode, the
  // path proven first); throws SourceCleanupError.
  std::vector<SourceCleanupHolder> exactHolders(const std::vector<SourceCleanupFD>& files,
                                                const SourceCleanupBudget& budget) const;
  bool verifiedMappedResource(const std::string& path) const;

 private:
  bool sourceRootVerifies(const std::string& root) const;

  SourceCleanupSystemSettings settings_;
};

// The DCP source a browsed folder belongs to: the folder itself or one of
// its four nearest parents that holds exactly one asset map and one volume
// index, below the mount point of removable media.
namespace SourceCleanupCandidates {
std::optional<SourceCleanupCandidate> observe(const std::string& path, const SourceCleanupBudget& budget);
// Exactly one "ASSETMAP" or "ASSETMAP.XML" and one "VOLINDEX" or
// "VOLINDEX.XML" (in any case), each a non-empty regular file on `device`
// (the source record's 32-bit device number); at most 4096 entries read.
bool hasPackageMarkers(const std::string& folder, std::uint64_t device, const SourceCleanupBudget& budget);
}  // namespace SourceCleanupCandidates

// Writes one reason code to the cleanup's log line: "<code> count=<n>".
namespace SourceMediaCleanup {
const Logger& logger();
void note(std::string_view code, long count = 0);
}  // namespace SourceMediaCleanup

}  // namespace morve::app
