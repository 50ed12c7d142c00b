// The stage and byte count a user sees of a running carrier, read from the
// guest console text as it arrives. Nothing is given whenever no honest
// value can be: no complete line yet, text that is not UTF-8, a count above
// the total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/carrier_stage_progress.h"
#include "platform/bytes.h"

namespace morve {

// Reads each console line once: the broker asks for the progress every
// poll while the console only grows, so the reader keeps where it stopped
// and what the lines so far told.
class ConsoleProgressReader {
 public:
  // `eventPrefix` "ALPHA_EVENT" (the carrier guest) or "NATIVE_APPEND_EVENT"
  // (the append dispatch, which has no format stages and passes
  // `requiresFormat` false). Event lines are recognised only when they
  // begin with the prefix.
  explicit ConsoleProgressReader(std::string_view eventPrefix = "ALPHA_EVENT", bool requiresFormat = true);

  // Reads the lines `console` completed since the last call. `console` is
  // the whole text so far, the same text grown; a partial last line is read
  // once its line feed has come.
  void read(ByteView console);

  // The progress the lines read so far tell. `role` is "write" or "verify".
  std::optional<V2GuestVisualProgress> progress(std::string_view role, std::uint64_t totalBytes) const;

 private:
  void readLine(std::string_view line);

  std::string prefix_;
  bool requiresFormat_;
  std::size_t position_ = 0;
  bool complete_ = false;
  bool invalid_ = false;
  bool bound_ = false;
  bool formatted_ = false;
  std::uint64_t copied_ = 0;
  std::uint64_t verified_ = 0;
  std::uint64_t readBack_ = 0;
};

// The progress of a whole console text at once.
struct V2GuestVisualProgressReader {
  static std::optional<V2GuestVisualProgress> parse(ByteView console, std::string_view role,
                                                    std::uint64_t totalBytes,
                                                    std::string_view eventPrefix = "ALPHA_EVENT",
                                                    bool requiresFormat = true);
};

}  // namespace morve
