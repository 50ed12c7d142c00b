// Splitting a text into its lines or fields: the one reading of "a line" for
// the system's line-per-record texts (the kernel's /proc files, a child's
// output, settings files) held whole in memory, and of "a field" for the
// separated records inside them; and the one reader of the lines of a
// stream that arrives piece by piece (a pipe, a socket), bounded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve {

// The pieces of `text` ended by `terminator`, without it. Every piece is
// kept, empty ones too, except the empty rest after a final terminator: that
// terminator ends the last piece rather than starting another. The views
// point into `text`.
std::vector<std::string_view> splitTerminated(std::string_view text, char terminator);

// The lines of `text`, split at line feeds: splitTerminated at '\n'. A
// carriage return stays part of its line.
std::vector<std::string_view> splitLines(std::string_view text);

// The fields of `text` between single `separator`s: n separators give n + 1
// fields, so an empty field (two separators side by side, or one at either
// end) stays one. The views point into `text`.
std::vector<std::string_view> splitFields(std::string_view text, char separator);

// The words of `text` between `separator`s, empty ones dropped: a run of
// separators, or one at either end, separates no more than one does. The
// views point into `text`.
std::vector<std::string_view> splitWords(std::string_view text, char separator);

// The lines of a stream, fed as its bytes are read. Each byte is searched
// for the line feed once, however the bytes arrive. A line of `largest`
// bytes or more (its line feed not counted) is too long, whether or not its
// line feed has come: a reader that refuses it asks `overfull`, one that
// goes on past it takes the line's first bytes with `cutLine`, and the rest
// of that line is dropped as it arrives. No more of a line is held than
// `largest` bytes and the piece that brought it past them.
class LineReader {
 public:
  explicit LineReader(std::size_t largest) : largest_(largest) {}

  void append(std::string_view bytes);
  void append(const char* bytes, std::size_t count) { append(std::string_view(bytes, count)); }
  // The next whole line without its line feed; nothing while none is
  // whole, or while the next one is too long.
  std::optional<std::string> next();
  // The next line is too long: `largest` of its bytes are held.
  bool overfull() const;
  // When overfull: the line's first `largest` bytes. The reader drops the
  // rest of that line up to and including its line feed, however long it
  // goes on, and reads the lines after it as before. Empty otherwise.
  std::string cutLine();
  // Everything held, taken: at the stream's end, once next() has no more,
  // the last line, which no line feed ended (empty when none began). The
  // reader starts afresh.
  std::string rest();
  // How many more bytes the reader takes before it is overfull.
  std::size_t room() const { return size() >= largest_ ? 0 : largest_ - size(); }
  bool empty() const { return size() == 0; }
  // The bytes held: the lines not yet taken.
  std::size_t size() const { return held_.size() - start_; }
  // Whether the reader is dropping the rest of a line it cut.
  bool dropping() const { return dropping_; }

 private:
  // Where the next line's line feed is, searching the new bytes only.
  std::size_t lineFeed() const;
  // The next line's bytes held, its line feed not counted.
  std::size_t nextLineBytes() const;
  void taken(std::size_t through);

  std::size_t largest_;
  std::string held_;
  // The first byte not yet taken, and the first byte not yet searched.
  std::size_t start_ = 0;
  mutable std::size_t searched_ = 0;
  bool dropping_ = false;
};

}  // namespace morve
