// The one read-only descriptor of the source a source reader run holds: an
// external USB whole disk opened through the authorized-open tool with the
// user's read-only right ("PHYSICAL_READ_ONLY"), or a disk image file the
// caller owns, opened directly ("OWNED_FILE"). It revalidates that the
// source is still the one it captured, lends read-only duplicates and
// closes its descriptor exactly once. Nothing here opens anything for
// writing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/native/native.h"
#include "core/protocol/source_reader_configuration.h"
#include "platform/authz.h"
#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve::hathel {

// The deferred-read codes of an authorization that did not grant the
// read-only right, one fixed table over the service's verdicts: the user
// refused ("DEFER_HUMAN_READ_AUTH_-60005"), dismissed the question (-60006),
// or was not to be asked when the right needed an answer (-60007); any
// other verdict, or a service that could not be asked, is -60008.
std::string deferredReadCode(AuthorizationVerdict verdict, bool interactionAllowed);
std::string deferredReadCodeUnreachable();

// The partitions, and the whole disk, of the observed disk `observation`
// mounted read-write on this host (their kernel names); empty when none is.
// Throws SessionFailure "SOURCE_MOUNT_TABLE" when the mount table or a
// partition's device number cannot be read.
std::vector<std::string> writableMountsOf(const v2_phaseb_target_observation& observation);

class SourceMaster {
 public:
  // Captures the source the configuration names, or throws SessionFailure
  // (or V2TargetTokenError for an observation the token refuses): "SCOPE"
  // for a scope other than the two, "CONFIG_<member>" for the source's
  // member the record refuses (core/protocol/source_reader_configuration.h)
  // and "CONFIG_capacity" for a disk's capacity missing or no number once
  // its serial and generation matched; a serial, generation or capacity
  // that does not match the disk (or is not given as a text) is
  // "SOURCE_IDENTITY_DRIFT".
  explicit SourceMaster(Json config);
  ~SourceMaster();
  SourceMaster(const SourceMaster&) = delete;
  SourceMaster& operator=(const SourceMaster&) = delete;

  // Fails unless the descriptor is still held and the source is still the
  // captured one: "SOURCE_AUTHORITY_LOST", "SOURCE_UNAVAILABLE_OR_STALE"
  // (a disk), "SOURCE_REMOVED_OR_REPLACED" (an image).
  void revalidate();
  // A new read-only descriptor of the same open source, after a
  // revalidation; "SOURCE_BORROW_READONLY" when it cannot be made.
  UniqueFd borrowReadOnly();
  // Closes the descriptor if it is still open; any number of times.
  void finish();

  bool closed() const { return closed_.load(); }
  bool physical() const { return physical_; }
  const SourceReaderConfiguration& configuration() const { return configuration_; }
  // The configuration file as given: the inspection's defaults beside the
  // record's members.
  const Json& config() const { return config_; }
  // The raw device number of the disk (0 for an image) and the exact size
  // at capture.
  std::uint64_t rawDevice() const { return physical_ ? expected_.raw_rdev : 0; }
  std::uint64_t exactBytes() const {
    return physical_ ? expected_.exact_bytes : static_cast<std::uint64_t>(fileBytes_);
  }

 private:
  void capturePhysical();
  void captureOwned();
  void requireReadOnlyAccess();
  void revalidateHeld();

  Json config_;
  SourceReaderConfiguration configuration_;
  int fd_ = -1;
  bool physical_ = false;
  std::mutex ownershipLock_;
  v2_phaseb_target_observation expected_{};
  // Read by the borrow thread without the lock.
  std::atomic<bool> closed_{false};
  dev_t fileDevice_ = 0;
  ino_t fileInode_ = 0;
  off_t fileBytes_ = 0;
};

}  // namespace morve::hathel
