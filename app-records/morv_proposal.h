// A prepared single-target job: what preparation hands to the physical run
// and what the serial queue carries. Every field is fixed when it is made;
// the checks that tie it to the files and the disk belong to its users.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "app-records/capacity_preview.h"
#include "core/target/target_token.h"
#include "platform/uuid.h"

namespace morve::app {

class RoroMorvProposal {
 public:
  // `workURL` is the run's work folder (named by the operation in lower
  // case), `preparedURL` its "PREPARED_CONFIG.json", `preparedSHA256` the
  // lower-case hexadecimal digest of that file's bytes, `alphaAppURL` the
  // runtime bundle the contract check proved, `target` the disk as observed
  // read-only during preparation.
  RoroMorvProposal(Uuid operation, RoroMorvFilesystem filesystem, std::filesystem::path workURL,
                   std::filesystem::path preparedURL, std::string preparedSHA256, std::filesystem::path alphaAppURL,
                   V2TargetIdentityV2 target, bool requiresVolumeLabelContract)
      : operation_(operation),
        filesystem_(filesystem),
        workURL_(std::move(workURL)),
        preparedURL_(std::move(preparedURL)),
        preparedSHA256_(std::move(preparedSHA256)),
        alphaAppURL_(std::move(alphaAppURL)),
        target_(std::move(target)),
        requiresVolumeLabelContract_(requiresVolumeLabelContract) {}

  const Uuid& operation() const { return operation_; }
  RoroMorvFilesystem filesystem() const { return filesystem_; }
  const std::filesystem::path& workURL() const { return workURL_; }
  const std::filesystem::path& preparedURL() const { return preparedURL_; }
  const std::string& preparedSHA256() const { return preparedSHA256_; }
  const std::filesystem::path& alphaAppURL() const { return alphaAppURL_; }
  const V2TargetIdentityV2& target() const { return target_; }
  // The user asked for a volume label, so the runtime client must pass the
  // volume-label contract before the run.
  bool requiresVolumeLabelContract() const { return requiresVolumeLabelContract_; }

  bool operator==(const RoroMorvProposal&) const = default;

 private:
  Uuid operation_;
  RoroMorvFilesystem filesystem_;
  std::filesystem::path workURL_;
  std::filesystem::path preparedURL_;
  std::string preparedSHA256_;
  std::filesystem::path alphaAppURL_;
  V2TargetIdentityV2 target_;
  bool requiresVolumeLabelContract_;
};

}  // namespace morve::app
