// The DCP source policy: listing a source folder, reading package documents
// under fixed bounds, and deciding whether a folder is a DCP the system
// accepts (SMPTE or Interop) and which of its files make up the package.
// Nothing here writes to the source or follows a symbolic link; every
// operation is stateless and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/dcp/dcp_xml.h"
#include "core/dcp/source_classification_error.h"
#include "core/dcp/source_inventory.h"

namespace morve {

// A package folder's regular files as the policy sorts them.
struct V2DCPPackageFiles {
  // Every regular file below the folder, relative to it, and their sizes
  // added up.
  std::set<std::string> files;
  std::uint64_t bytes = 0;
  // The files that make up the package (essential()).
  std::set<std::string> named;

  // The files that are not the package's, in order.
  std::vector<std::string> unnamed() const;
};

// The operations of the DCP source policy; a type without instances.
struct V2DCPSourceClassification {
  V2DCPSourceClassification() = delete;

  // The one place the policy's operations raise its error.
  [[noreturn]] static void reject(std::string reasonCode, std::string detail);

  // Every folder and regular file below `root` (absolute), the root itself
  // excluded, as `root` + "/" + relative path: depth first, each folder
  // before its contents, names in precedesInSourceOrder. Refuses
  // "SOURCE_INVENTORY_UNKNOWN", "SOURCE_INVENTORY_BOUND" (a folder deeper
  // than 64 levels, the entry after the 100000th), "SOURCE_INVALID_UTF8",
  // "UNSAFE_SOURCE_NAME" (a name isSafeEntryName refuses; the detail is the
  // path escaped), "SOURCE_DRIFT" or "UNSAFE_SOURCE_ENTRY" (links, pipes,
  // sockets, devices).
  static std::vector<std::string> entries(const std::string& root);

  // Refuses "DCP_REFERENCE_PATH" with `path` (escaped) unless it is a
  // relative path under the name rule of every entry (isSafeEntryPath) that
  // holds no ":" or "%" either.
  static void path(std::string_view path);

  // The root element of the document at `relativePath` below `root`, read
  // without following any link and charged to `budget`. Refuses
  // "DCP_REFERENCE_PATH", "SOURCE_DRIFT", "DCP_XML_BOUND" (sizes, counts,
  // more than 100000 elements or 64 open ones), "DCP_XML_ENTITY" or
  // "DCP_XML_MALFORMED", each with `relativePath` as detail.
  static V2DCPXMLNode xml(const std::string& root, const std::string& relativePath,
                          V2DCPReadBudget& budget);

  // The package's essential file set: the asset map, every asset's chunk,
  // the volume index if any, and the fonts and images subtitle documents
  // load by path. `files` are the regular files below `root` that may belong
  // to the package, `metadata` the entries the caller has set apart (paths
  // relative to `root`). Throws on the first failed rule.
  static std::set<std::string> essential(const std::string& root,
                                         const std::set<std::string>& files,
                                         const std::set<std::string>& metadata);

  // The package folder `root` (absolute) classified: entries(), each
  // regular file among them looked at without following a link and handed
  // to `eachFile` (its absolute path: the caller's own check, which may
  // throw), then essential() of them with nothing set apart. The one
  // classification of a chosen DCP, for every program that makes one. A
  // file that cannot be looked at refuses "SOURCE_INVENTORY_UNKNOWN" with
  // its path relative to `root`; the rest as entries() and essential().
  static V2DCPPackageFiles package(const std::string& root,
                                   const std::function<void(const std::string&)>& eachFile = {});

  // Accepted namespaces by root element name.
  static const std::map<std::string, std::set<std::string>>& namespaces();

  // The identifier of this revision of the classification rules.
  static const std::string& revision();
};

}  // namespace morve
