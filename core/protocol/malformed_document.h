// The refusal of a request document read into its record: the text was no
// JSON object, or one member is missing or not of its form. The message
// names the document and the member, so that whoever reads the refusal
// knows what to mend; member() tells it to a caller that maps the refusal
// to its own code.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace morve {

class MalformedDocument : public std::runtime_error {
 public:
  // The whole text: no JSON object.
  explicit MalformedDocument(std::string_view document)
      : std::runtime_error(std::string(document) + ": no JSON object") {}
  // One member: missing or not `expected`.
  MalformedDocument(std::string_view document, std::string_view member, std::string_view expected)
      : std::runtime_error(std::string(document) + ": \"" + std::string(member) + "\" is missing or not " +
                           std::string(expected)),
        member_(member) {}

  // Empty when the whole text was refused.
  const std::string& member() const { return member_; }

 private:
  std::string member_;
};

}  // namespace morve
