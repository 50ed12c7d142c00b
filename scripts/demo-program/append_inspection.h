// What the read inspector Sabrette needs before an append, for the
// demonstration, the end-to-end tests and the benchmark: the stick's one
// partition described in the system root's device tree, and the request
// file naming the drive as it is observed now, with the new DCP's reference
// manifest in a control folder beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morve::demo {

// The partition `name`1 of the described stick `name` (sectors `start` ..
// `start` + `sectors`), as the kernel lists the partition of a disk holding
// one master boot record. Root only.
void describeStickPartition(const std::filesystem::path& systemRoot, const std::string& name, std::uint64_t start,
                            std::uint64_t sectors);

struct InspectionFiles {
  std::string kernel;
  std::string initrd;
  // The new DCP's folder.
  std::filesystem::path dcp;
  // The whole-disk kernel name ("sdb") in the observed device tree.
  std::string target;
  bool ext2 = false;
};

// Writes `<folder>/control/REFERENCE_MANIFEST.json` (the DCP frozen for a
// new operation) and `<folder>/request.json`, everyone may read both, and
// returns the request's path. Throws std::runtime_error when the drive
// cannot be observed or the DCP cannot be read.
std::filesystem::path writeInspectionRequest(const InspectionFiles& files, const std::filesystem::path& folder);

// What the demonstration prints of an inspection that did not pass, given
// Sabrette's standard output (`report`) and standard error (`errors`): the
// refusal's sentence and its reason line as Marnock gives them, or, for a
// failure the inspecting machine did not explain, Sabrette's own last
// failure line.
std::vector<std::string> inspectionFailureLines(const std::string& report, const std::string& errors);

}  // namespace morve::demo
