// A package's small XML file (its asset map) read into a tree of elements
// under the DCP policy's document bounds: a regular file checked on the very
// descriptor that is read, at most 16 MiB, 100000 elements and 64 open
// elements, no entity declarations. Names are local names; attributes are
// not kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morve {

struct PackageXML {
  struct Node {
    std::string name;
    // Character data received while this was the innermost open element.
    std::string text;
    std::vector<Node> children;

    // The first direct child called `name`, or nothing.
    const Node* child(std::string_view name) const;
    // Every descendant called `name` (not this node), in document order.
    std::vector<const Node*> all(std::string_view name) const;
    // `text` trimmed of white space and line breaks at both ends.
    std::string value() const;
  };

  // Reads `path` (its last component never followed) and requires its root
  // element to be `expectedRoot`. Refuses "XML_UNSAFE_OR_TOO_LARGE" or
  // "MALFORMED_" + expectedRoot; a failing system call throws
  // std::system_error.
  static Node read(const std::string& path, std::string_view expectedRoot);
  // The same for `name` inside the held folder `directoryFd`.
  static Node readAt(int directoryFd, const std::string& name, std::string_view expectedRoot);
};

}  // namespace morve
