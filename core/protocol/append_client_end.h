// The runtime client's word on why an append ended without its terminal
// report, one line on its standard output that Marnock's append mode reads:
//
//   APPEND_CLIENT_ENDED operation=<id> cause=<cause>
//
// <cause> is one of the words below. Defined once for both ends: the client
// writes it with `line`, Marnock reads it back with `read`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morve {

struct AppendClientEnd {
  // The daemon refused the append's state files: it can record nothing more
  // of the operation, so no receipt will come.
  static constexpr std::string_view kJournalIoFailure = "JOURNAL_IO_FAILURE";

  std::string operation;
  std::string cause;

  std::string line() const;
  // The record of one whole line; nothing for any other line, an unknown
  // cause, or an operation or cause that holds a space.
  static std::optional<AppendClientEnd> read(std::string_view line);

  bool operator==(const AppendClientEnd&) const = default;
};

}  // namespace morve
