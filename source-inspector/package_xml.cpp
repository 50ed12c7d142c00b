/*
 * Reads one bounded XML file into a tree of PackageXML::Node. Both public readers go through
 * openAndRead, which opens the file, then readOpened, which checks and loads it, then parse, which
 * runs expat over the bytes. The expat callbacks share one Receiver and report trouble by setting
 * its flag, which parse checks once expat returns.
 */
#include "source-inspector/package_xml.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/dcp/dcp_xml.h"
#include "platform/unique_fd.h"
#include "source-inspector/source_failure.h"

namespace morve {

namespace {

// Expat puts this between namespace URI and local name. XML 1.0 does not allow the character in a
// document, so it cannot be part of either.
constexpr char kNamespaceSeparator = '\x01';

// root owns the tree; stack only borrows pointers into it, innermost open element last.
struct Receiver {
  std::vector<PackageXML::Node*> stack;
  std::unique_ptr<PackageXML::Node> root;
  bool rejected = false;
  std::int64_t count = 0;
  XML_Parser parser = nullptr;

  // Sets a flag instead of throwing, since an exception must not unwind through expat's C code.
  // Expat may still deliver some events after the stop, which is why started tests the flag.
  void reject() {
    rejected = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Elements with the same local name in different namespaces become indistinguishable here; a name
// without a namespace is returned whole.
std::string localName(const XML_Char* name) {
  const std::string full(name);
  const auto separator = full.rfind(kNamespaceSeparator);
  return separator == std::string::npos ? full : full.substr(separator + 1);
}

void XMLCALL started(void* data, const XML_Char* name, const XML_Char**) {
  auto& receiver = *static_cast<Receiver*>(data);
  if (receiver.rejected) return;
  ++receiver.count;
  // The count already includes this element but the stack does not, hence ">" for one and ">=" for
  // the other: both limits can be reached but not passed.
  if (receiver.count > kDCPDocumentMaxElements ||
      receiver.stack.size() >= kDCPDocumentMaxOpenElements) {
    receiver.reject();
    return;
  }
  PackageXML::Node node;
  node.name = localName(name);
  PackageXML::Node* placed = nullptr;
  if (!receiver.stack.empty()) {
    // Only the innermost open element ever gains children, so the nodes the
    // stack points at never move.
    receiver.stack.back()->children.push_back(std::move(node));
    // Taken after the push, because growing the vector may move the earlier siblings; those are
    // closed, so no stack pointer refers to them.
    placed = &receiver.stack.back()->children.back();
  } else if (!receiver.root) {
    receiver.root = std::make_unique<PackageXML::Node>(std::move(node));
    placed = receiver.root.get();
  } else {
    receiver.reject();
    return;
  }
  receiver.stack.push_back(placed);
}

void XMLCALL ended(void* data, const XML_Char*) {
  auto& receiver = *static_cast<Receiver*>(data);
  if (!receiver.stack.empty()) receiver.stack.pop_back();
}

// Expat may deliver one run of text in several pieces, so each is appended. The text is not
// NUL-terminated; length is its only bound.
void XMLCALL characters(void* data, const XML_Char* text, int length) {
  auto& receiver = *static_cast<Receiver*>(data);
  if (!receiver.stack.empty()) receiver.stack.back()->text.append(text, static_cast<std::size_t>(length));
}

// A single declaration refuses the document, even if the entity is never used, so declared
// entities cannot expand into large text.
void XMLCALL entityDeclared(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Receiver*>(data)->reject();
}

[[noreturn]] void systemFailure(const std::string& step) {
  throw std::system_error(errno, std::generic_category(), step);
}

PackageXML::Node parse(const std::string& bytes, std::string_view expectedRoot) {
  const std::string malformed = "MALFORMED_" + std::string(expectedRoot);
  Receiver receiver;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator), &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  receiver.parser = parser.get();
  XML_SetUserData(parser.get(), &receiver);
  XML_SetElementHandler(parser.get(), started, ended);
  XML_SetCharacterDataHandler(parser.get(), characters);
  XML_SetEntityDeclHandler(parser.get(), entityDeclared);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole document goes in as the final piece, so an element left open or an empty file is an
  // error. The size limit in readOpened keeps the cast to int in range.
  const auto status = XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  require(status == XML_STATUS_OK && !receiver.rejected && receiver.root &&
              receiver.root->name == expectedRoot,
          malformed);
  return std::move(*receiver.root);
}

PackageXML::Node readOpened(int fd, std::string_view expectedRoot) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0) systemFailure("fstat");
  require(S_ISREG(facts.st_mode) && facts.st_size >= 0 && facts.st_size <= kDCPDocumentMaxBytes,
          "XML_UNSAFE_OR_TOO_LARGE");
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(facts.st_size));
  std::size_t done = 0;
  // Read one byte past the size seen: a file that grew is refused, never cut.
  char extra = 0;
  while (true) {
    // For a 10-byte file, reads fill the buffer until done is 10, then aim at extra: 0 bytes means
    // the end, 1 byte means the file grew. A file that shrank ends early and fails the check after
    // the loop.
    char* into = done < bytes.size() ? bytes.data() + done : &extra;
    const std::size_t room = done < bytes.size() ? bytes.size() - done : 1;
    const ssize_t got = ::read(fd, into, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      systemFailure("read");
    }
    if (got == 0) break;
    require(done < bytes.size(), "XML_UNSAFE_OR_TOO_LARGE");
    done += static_cast<std::size_t>(got);
  }
  require(done == bytes.size(), "XML_UNSAFE_OR_TOO_LARGE");
  return parse(bytes, expectedRoot);
}

PackageXML::Node openAndRead(int directoryFd, const std::string& path, std::string_view expectedRoot) {
  // Opened without following a link and without waiting on a FIFO; every
  // check is made on this descriptor, so the file read is the file checked.
  UniqueFd fd(::openat(directoryFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    // These causes mean the path names something other than a readable regular file, such as a
    // link; others, such as a missing file, stay system errors.
    require(errno != ELOOP && errno != ENXIO && errno != EISDIR, "XML_UNSAFE_OR_TOO_LARGE");
    systemFailure("open " + path);
  }
  return readOpened(fd.get(), expectedRoot);
}

}  // namespace

// The pointer refers into this node's children, so it is valid only while the tree lives
// unchanged.
const PackageXML::Node* PackageXML::Node::child(std::string_view wanted) const {
  for (const auto& node : children) {
    if (node.name == wanted) return &node;
  }
  return nullptr;
}

// A match comes before its own descendants, and the search continues inside it, so nested elements
// of the same name are found too. For trees built here, the open-element limit bounds the
// recursion.
std::vector<const PackageXML::Node*> PackageXML::Node::all(std::string_view wanted) const {
  std::vector<const Node*> found;
  for (const auto& node : children) {
    if (node.name == wanted) found.push_back(&node);
    const auto below = node.all(wanted);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

std::string PackageXML::Node::value() const { return trimWhitespaceAndNewlines(text); }

PackageXML::Node PackageXML::read(const std::string& path, std::string_view expectedRoot) {
  return openAndRead(AT_FDCWD, path, expectedRoot);
}

PackageXML::Node PackageXML::readAt(int directoryFd, const std::string& name,
                                    std::string_view expectedRoot) {
  return openAndRead(directoryFd, name, expectedRoot);
}

}  // namespace morve
