// Preparing the jobs of a planned batch: the product around Marnock in its
// application bundle, and each job's folder with what its runtime client
// starts from.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "coordinator/batch_plan.h"

namespace morve::coordinator {

// The parts of the application bundle a batch needs, Marnock lying in
// "Contents/Helpers/". Throws std::runtime_error outside a bundle, Refusal
// "GUEST_IMAGE_UNAVAILABLE" for a guest image it cannot read.
struct Bundle {
  std::filesystem::path contents;
  std::string lunket;
  std::string runtimeClient;
  std::string reportWriter;
  std::filesystem::path guest;
  std::string kernelDigest;
  std::string writerDigest;
  std::string verifierDigest;

  // The bundle's folders and programs, without the guest images' digests.
  static Bundle locateFolders();
  // The same with the digests of the kernel and of the writer's and the
  // verifier's initial RAM disks (some 90 MB read and hashed).
  static Bundle locate();
};

// <work>/operation-<batch>/: the batch's folder, where its stop request lies.
std::filesystem::path batchFolder(const std::filesystem::path& work, const BatchPlan& plan);
// <batch folder>/job<slot>/: the job's folder.
std::filesystem::path jobFolder(const std::filesystem::path& batchFolder, std::size_t slot);

// The configuration "S4_CONFIG.json" of the job of `slot` whose private
// control folder is `control` and whose target is named `target`.
Json jobConfiguration(const BatchPlan& plan, std::size_t slot, const std::string& target,
                      const std::string& labelHex, const Bundle& bundle, const std::filesystem::path& control);

// Writes the job of `slot` into its folder (owner only): its private control
// folder with the source's manifest sealed for the job's operation
// ("REFERENCE_MANIFEST.json") and the volume label ("VOLUME_LABEL_HEX"), and
// its configuration "S4_CONFIG.json", whose path it returns.
std::filesystem::path prepareJob(const BatchPlan& plan, std::size_t slot, const Options& options,
                                 const Bundle& bundle, const std::filesystem::path& batchFolder);

}  // namespace morve::coordinator
