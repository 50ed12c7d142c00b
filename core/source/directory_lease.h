// A hold on one source folder: the folder stays open and watched from the
// moment the lease is taken, and `check()` proves on demand that it is still
// the same folder on the same mount. A change, once seen, is kept for good.
//
// The open folder is watched through inotify for its own deletion, moving
// and unmounting, for changes of its attributes, and for entries created,
// deleted or moved in or out of it; any such event, or a lost event queue,
// counts as a change.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/source/filesystem_identity.h"
#include "platform/unique_fd.h"

namespace morve {

class V2SourceDirectoryLease {
 public:
  // Takes a lease on the folder at `path`, whose identity the caller has
  // just observed. Throws continuity when the folder cannot be opened (a
  // symbolic link or a non-directory included) or watched, or the error of
  // the first check (changed when `identity` no longer describes it).
  // Holders share the lease; the last one to let go closes its handles.
  static std::shared_ptr<V2SourceDirectoryLease> take(std::string path,
                                                      V2SourceFilesystemIdentity identity);

  // Only take() makes a lease.
  class Key {
    Key() = default;
    friend class V2SourceDirectoryLease;
  };
  V2SourceDirectoryLease(Key, std::string path, V2SourceFilesystemIdentity identity);
  ~V2SourceDirectoryLease();
  V2SourceDirectoryLease(const V2SourceDirectoryLease&) = delete;
  V2SourceDirectoryLease& operator=(const V2SourceDirectoryLease&) = delete;

  // Returns when the folder is unchanged since the lease was taken. Throws
  // changed for any change (and every later call throws it too, looking at
  // nothing), or the error of observing the path afresh, which leaves the
  // lease usable. Safe to call from several threads; calls run one at a time.
  void check();

  // Closes the folder and the watch. Calling it again does nothing; a check
  // afterwards finds the folder gone and reports a change.
  void closeHandles();

  const std::string& path() const { return path_; }
  const V2SourceFilesystemIdentity& expected() const { return expected_; }

 private:
  bool eventPending() const;
  bool openFolderDiffers() const;

  UniqueFd fd_;
  UniqueFd queue_;
  std::mutex lock_;
  const V2SourceFilesystemIdentity expected_;
  const std::string path_;
  bool invalid_ = false;
};

}  // namespace morve
