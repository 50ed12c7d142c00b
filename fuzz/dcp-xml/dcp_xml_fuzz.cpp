// The DCP XML reader: whatever a package document holds, no crash and no
// expansion; it refuses with one of its own reason codes or returns a tree
// within the document bounds, and charges its budget either way.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "core/dcp/dcp_classification.h"
#include "core/dcp/dcp_xml.h"

namespace {

using namespace morve;

void require(bool promise) {
  if (!promise) std::abort();
}

// The reader reads documents from a folder: one private folder per run,
// removed when the run ends.
class DocumentFolder {
 public:
  DocumentFolder() {
    char pattern[] = "/tmp/morve-fuzz-xml-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~DocumentFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeDocument(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::size_t written = 0;
  while (written < size) {
    const ssize_t count = ::write(fd, data + written, size - written);
    if (count <= 0) std::abort();
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

std::size_t depthOf(const V2DCPXMLNode& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const V2DCPXMLNode*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const V2DCPXMLNode& child : node->children) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DocumentFolder folder;
  writeDocument(folder.path() + "/ASSETMAP.xml", data, size);
  V2DCPReadBudget budget;
  try {
    const V2DCPXMLNode root = V2DCPSourceClassification::xml(folder.path(), "ASSETMAP.xml", budget);
    const std::vector<const V2DCPXMLNode*> nodes = root.all();
    require(static_cast<std::int64_t>(nodes.size()) <= kDCPDocumentMaxElements);
    require(depthOf(root) <= kDCPDocumentMaxOpenElements + 1);
    require(budget.elements == static_cast<std::int64_t>(nodes.size()));
    // Text kept is at most what the document held: entities never expand.
    std::size_t kept = 0;
    for (const V2DCPXMLNode* node : nodes) kept += node->text.size();
    require(kept <= size);
  } catch (const V2SourceClassificationError& error) {
    static const std::set<std::string> reasons = {"DCP_XML_BOUND", "DCP_XML_ENTITY", "DCP_XML_MALFORMED"};
    require(reasons.contains(error.reasonCode()));
  }
  require(budget.documents == 1);
  require(budget.bytes == static_cast<std::int64_t>(size));
  return 0;
}
