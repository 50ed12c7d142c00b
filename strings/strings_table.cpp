/*
 * Turns a table file into a map in two stages: the file is read whole into memory under a size
 * limit, then one forward pass splits it into entries. A cursor skips space and comments and takes
 * one word at a time, and the loop around it checks the punctuation between words. A failure at
 * either stage gives up the whole table, so no partial map comes out.
 */
#include "strings/strings_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/canonical_json.h"
#include "platform/unique_fd.h"

namespace morve::app {

namespace {

// Holds a view, so the bytes must outlive it. peek does no bounds check: test atEnd first.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and comments; false on an unterminated comment.
  bool skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else if (text_.substr(pos_, 2) == "//") {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void advance() { ++pos_; }

  // A quoted word may be empty, a bare one may not. Nothing here skips space, so skipSpace must
  // run first.
  std::optional<std::string> word() {
    if (atEnd()) return std::nullopt;
    if (peek() == '"') return quoted();
    std::string out;
    while (!atEnd() && isBareCharacter(peek())) out += text_[pos_++];
    if (out.empty()) return std::nullopt;
    return out;
  }

 private:
  static bool isBareCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '$' || c == ':' || c == '/';
  }

  // Needs a scalar outside the surrogate range and at most 0x10FFFF, which the caller ensures. For
  // example 0x3042 takes the three-byte branch and gives E3 81 82.
  static void appendUtf8(std::string& out, std::uint32_t scalar) {
    if (scalar < 0x80) {
      out += static_cast<char>(scalar);
    } else if (scalar < 0x800) {
      out += static_cast<char>(0xC0 | (scalar >> 6));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else if (scalar < 0x10000) {
      out += static_cast<char>(0xE0 | (scalar >> 12));
      out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (scalar >> 18));
      out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (scalar & 0x3F));
    }
  }

  // Takes exactly four digits, so in \U00e9b the b is ordinary text. A failure may leave the
  // position moved, which does not matter because the whole parse then stops.
  std::optional<std::uint32_t> hexUnit() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }

  std::optional<std::string> quoted() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        // Copying byte by byte keeps multi-byte characters whole, since UTF-8 never uses the quote
        // or backslash byte inside one.
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return std::nullopt;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'u':
        case 'U': {
          std::optional<std::uint32_t> unit = hexUnit();
          if (!unit) return std::nullopt;
          std::uint32_t scalar = *unit;
          if (scalar >= 0xD800 && scalar <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\U" && text_.substr(pos_, 2) != "\\u") return std::nullopt;
            pos_ += 2;
            const std::optional<std::uint32_t> low = hexUnit();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
          } else if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
            return std::nullopt;
          }
          appendUtf8(out, scalar);
          break;
        }
        default: return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parseStringsTable(std::string_view bytes) {
  // Left in place, the mark would pass the UTF-8 check but fail as the start of the first key.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!isValidUtf8(bytes)) return std::nullopt;
  std::map<std::string, std::string> entries;
  Reader reader(bytes);
  for (;;) {
    if (!reader.skipSpace()) return std::nullopt;
    // The end is accepted only between entries, so an empty or comment-only file gives an empty
    // map, not nothing.
    if (reader.atEnd()) return entries;
    std::optional<std::string> key = reader.word();
    if (!key || !reader.skipSpace() || reader.atEnd()) return std::nullopt;
    std::optional<std::string> value;
    if (reader.peek() == ';') {
      // Copied, not moved, because the key is still needed to index the map below.
      value = *key;
    } else {
      if (reader.peek() != '=') return std::nullopt;
      reader.advance();
      if (!reader.skipSpace()) return std::nullopt;
      value = reader.word();
      if (!value || !reader.skipSpace() || reader.atEnd() || reader.peek() != ';') return std::nullopt;
    }
    reader.advance();  // the semicolon
    entries[*key] = std::move(*value);
  }
}

std::optional<std::map<std::string, std::string>> readStringsTable(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat info {};
  // Checking the open descriptor, not the path, ties the result to the file that is read.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kMaxStringsTableBytes) {
    return std::nullopt;
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    // Checked again because the file can grow after fstat; the buffer passes the limit by at most
    // one chunk.
    if (bytes.size() > kMaxStringsTableBytes) return std::nullopt;
  }
  return parseStringsTable(bytes);
}

}  // namespace morve::app
