// The runner's records the window's tests hand it: a drive of the drive
// list and a chosen DCP whose capacity entries the shared capacity model
// reads.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace morve::app::window::testing {

using Json = nlohmann::json;

inline Json drive(const std::string& disk, const std::string& model, const std::string& serial) {
  return {{"wholeDisk", disk},
          {"model", model},
          {"bytes", 4000000000ULL},
          {"currentFormat", "FAT32"},
          {"volume", "USB"},
          {"physicalID", {{"serialSHA256", serial}, {"exactBytes", 4000000000ULL}, {"logicalSectorBytes", 512}}}};
}

inline Json dcpItem(const std::string& path) {
  const auto file = [](const std::string& at, std::int64_t size) {
    return Json{{"path", at}, {"type", "regular_file"}, {"size_bytes", size}};
  };
  return {{"id", "dcp-1"},
          {"name", "FEATURE_FTR"},
          {"provider", "FolderSource"},
          {"sourcePath", path},
          {"bytes", 2000000},
          {"fileCount", 2},
          {"capacityEntries",
           {{{"path", "FEATURE_FTR"}, {"type", "directory"}, {"size_bytes", 0}},
            file("FEATURE_FTR/ASSETMAP.xml", 1000000),
            file("FEATURE_FTR/picture.mxf", 1000000)}}};
}

}  // namespace morve::app::window::testing
