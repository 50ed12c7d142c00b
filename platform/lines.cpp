/*
 * Splits text held whole into views, and a stream into lines through LineReader. The reader
 * gathers bytes in held_, where start_ never passes searched_ and neither passes the end; every
 * step that moves the bytes must move both marks.
 */
#include "platform/lines.h"

namespace morve {

std::vector<std::string_view> splitTerminated(std::string_view text, char terminator) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    const std::size_t end = text.find(terminator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return pieces;
}

std::vector<std::string_view> splitLines(std::string_view text) { return splitTerminated(text, '\n'); }

// The loop also runs on empty text, which gives one empty field; "a," likewise gives "a" and an
// empty field.
std::vector<std::string_view> splitFields(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t end = text.find(separator);
    fields.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return fields;
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> splitWords(std::string_view text, char separator) {
  std::vector<std::string_view> words;
  for (const std::string_view field : splitFields(text, separator)) {
    if (!field.empty()) words.push_back(field);
  }
  return words;
}

void LineReader::append(std::string_view bytes) {
  if (dropping_) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) return;
    dropping_ = false;
    bytes.remove_prefix(end + 1);
  }
  // Taken lines are let go of once they are half of what is held, so that
  // moving the rest costs no more than reading it did.
  if (start_ > 0 && start_ >= held_.size() / 2) {
    held_.erase(0, start_);
    // Both marks move down by the bytes erased; searched_ is at least start_, so this cannot wrap.
    searched_ -= start_;
    start_ = 0;
  }
  held_.append(bytes);
}

std::size_t LineReader::lineFeed() const {
  const std::size_t end = held_.find('\n', searched_);
  // The mark stays on the line feed found, not past it, so that next(), overfull() and cutLine()
  // can each ask again and get the same answer at once.
  searched_ = end == std::string::npos ? held_.size() : end;
  return end;
}

std::size_t LineReader::nextLineBytes() const {
  const std::size_t end = lineFeed();
  return (end == std::string::npos ? held_.size() : end) - start_;
}

// Everything before `through` is taken.
void LineReader::taken(std::size_t through) {
  start_ = searched_ = through;
  if (start_ == held_.size()) {
    held_.clear();
    start_ = searched_ = 0;
  }
}

std::optional<std::string> LineReader::next() {
  const std::size_t end = lineFeed();
  // With `largest_` 4, "abc" is returned but "abcd" is not. The long line stays held and blocks
  // those behind it until cutLine() or rest() takes it.
  if (end == std::string::npos || end - start_ >= largest_) return std::nullopt;
  std::string line = held_.substr(start_, end - start_);
  taken(end + 1);
  return line;
}

bool LineReader::overfull() const { return nextLineBytes() >= largest_; }

// With `largest_` 4 and "abcdef\nxy" held, this returns "abcd" and the next line starts at "xy".
// Had no line feed come yet, all held bytes would go and append() would drop what follows up to
// it.
std::string LineReader::cutLine() {
  if (!overfull()) return {};
  std::string line = held_.substr(start_, largest_);
  const std::size_t end = lineFeed();
  dropping_ = end == std::string::npos;
  taken(dropping_ ? held_.size() : end + 1);
  return line;
}

std::string LineReader::rest() {
  std::string line = held_.substr(start_);
  held_.clear();
  start_ = searched_ = 0;
  dropping_ = false;
  return line;
}

}  // namespace morve
