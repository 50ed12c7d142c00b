// The read inspector Sabrette's request for an append, written once for
// every program that asks for an inspection from a DCP and a drive (Marnock's
// one-command append and the demonstration): the drive as it is observed
// now, with the new DCP's reference manifest in a control folder beside it.
#pragma once

#include <filesystem>
#include <string>

namespace morve {

struct AppendInspectionFiles {
  // The inspection guest's kernel and initial RAM disk.
  std::string kernel;
  std::string initrd;
  // The new DCP's folder.
  std::filesystem::path dcp;
  // The whole-disk kernel name ("sdb") in the observed device tree.
  std::string target;
  bool ext2 = false;
  // The stand-in device tree the drive is observed in (the sysfs and
  // device-node folders and the boot ID file); empty: the system's.
  std::string sysfsRoot;
  std::string devRoot;
  std::string bootIdFile;
};

// Writes `<folder>/control/REFERENCE_MANIFEST.json` (the DCP's names and
// sizes frozen for a new operation) and `<folder>/request.json`, everyone
// may read both (the inspector may run as another user than the writer),
// and returns the request's path. Throws std::runtime_error when the drive
// cannot be observed, the durable file's error when a file cannot be
// written, the manifest writer's errors when the DCP cannot be read.
std::filesystem::path writeAppendInspectionRequest(const AppendInspectionFiles& files,
                                                   const std::filesystem::path& folder);

}  // namespace morve
