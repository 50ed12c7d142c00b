// Marnock's standard output read as its lines, one record a line: whole
// lines for the records, and a line longer than any record Marnock writes
// cut, logged with its mark and never read as a record, so that no line
// can hold up the job or grow its memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/lines.h"

namespace morve::runner {

// Far above Marnock's longest record (a planned batch of four targets, an
// inspection's folder names).
inline constexpr std::size_t kLongestMarnockLine = 1u << 20;

class MarnockLines {
 public:
  explicit MarnockLines(std::size_t longest = kLongestMarnockLine) : reader_(longest) {}

  // The bytes just read from Marnock's output.
  void append(std::string_view bytes) { reader_.append(bytes); }
  // The next whole line without its line feed; nothing while none is
  // whole. A line past the longest is logged cut and passed over.
  std::optional<std::string> next();
  // How many lines were cut so far.
  std::size_t cutLines() const { return cutLines_; }
  // The bytes held.
  std::size_t size() const { return reader_.size(); }

 private:
  LineReader reader_;
  std::size_t cutLines_ = 0;
};

}  // namespace morve::runner
