// Reading one package document from the source folder for the
// classification: the path rule, the bounds, the drift checks, then the
// parse (dcp_xml_reader.h).
#include "core/dcp/dcp_classification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/dcp/dcp_xml_reader.h"
#include "core/model/entry_names.h"
#include "platform/bytes.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

using Reject = V2DCPSourceClassification;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens the document without following a link anywhere below the root. A
// last component that is neither a file nor a folder is refused before it
// is opened: opening a pipe would wait for a writer and opening a device can
// act on it.
UniqueFd openDocument(const std::string& root, const std::string& relativePath) {
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) Reject::reject("SOURCE_DRIFT", relativePath);
  const std::vector<std::string> components = splitPath(relativePath);
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    current = UniqueFd(::openat(current.get(), components[i].c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current) Reject::reject("SOURCE_DRIFT", relativePath);
  }
  const std::string& last = components.back();
  struct stat status {};
  if (::fstatat(current.get(), last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISLNK(status.st_mode)) {
    Reject::reject("SOURCE_DRIFT", relativePath);
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    Reject::reject("DCP_XML_BOUND", relativePath);
  }
  // Non-blocking as well: the entry may have been swapped for a pipe since.
  UniqueFd document(::openat(current.get(), last.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!document) Reject::reject("SOURCE_DRIFT", relativePath);
  return document;
}

Bytes readExactly(int descriptor, std::size_t size, const std::string& relativePath) {
  Bytes bytes(size, 0);
  std::size_t done = 0;
  while (done < size) {
    const std::size_t asked = std::min(kDCPReadChunkBytes, size - done);
    const ssize_t got = ::read(descriptor, bytes.data() + done, asked);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Reject::reject("SOURCE_DRIFT", relativePath);
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace

void V2DCPSourceClassification::path(std::string_view path) {
  if (!isSafeEntryPath(path) || path.find_first_of(":%") != std::string_view::npos) {
    reject("DCP_REFERENCE_PATH", escapedName(path));
  }
}

V2DCPXMLNode V2DCPSourceClassification::xml(const std::string& root,
                                            const std::string& relativePath,
                                            V2DCPReadBudget& budget) {
  path(relativePath);
  const UniqueFd document = openDocument(root, relativePath);

  struct stat before {};
  if (::fstat(document.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
      before.st_size > kDCPDocumentMaxBytes) {
    reject("DCP_XML_BOUND", relativePath);
  }
  budget.bytes += before.st_size;
  budget.documents += 1;
  if (budget.bytes > kDCPPackageMaxBytes || budget.documents > kDCPPackageMaxDocuments) {
    reject("DCP_XML_BOUND", relativePath);
  }

  const Bytes bytes =
      readExactly(document.get(), static_cast<std::size_t>(before.st_size), relativePath);
  struct stat after {};
  if (::fstat(document.get(), &after) != 0 || !sameFile(before, after)) {
    reject("SOURCE_DRIFT", relativePath);
  }
  if (declaresDocumentTypeOrEntity(bytes)) reject("DCP_XML_ENTITY", relativePath);

  DcpXmlRead read = readDcpXml(bytes);
  if (!read.root) reject(read.bounded ? "DCP_XML_BOUND" : "DCP_XML_MALFORMED", relativePath);
  budget.elements += read.elements;
  std::optional<V2DCPXMLNode>& rootNode = read.root;
  if (budget.elements > kDCPPackageMaxElements) reject("DCP_XML_BOUND", relativePath);
  return std::move(*rootNode);
}

}  // namespace morve
