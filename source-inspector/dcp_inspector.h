// A summary of one folder meant to hold a DCP: its usable markers (ASSETMAP,
// VOLINDEX) at the top, the CPL, PKL and MXF entries anywhere below by name,
// and its regular files and bytes. Only reads; never fails; walks under the
// DCP policy's depth and entry bounds and opens no marker larger than its
// document bound.
#pragma once

#include <string>

#include "source-inspector/folder_report.h"

namespace morve {

struct DCPInspector {
  DCPInspector() = delete;
  static DCPFolderReport inspect(const std::string& folder);
};

}  // namespace morve
