// The runtime client's words to Marnock's append mode that come before, or
// instead of, its terminal report, one line each on its standard output:
//
//   APPEND_CLIENT_ENDED operation=<id> cause=<cause>
//   APPEND_CLIENT_RECOVERED operation=<id> earlier=<ids> journal=REPLAYED|CLEAN[ kept=<ids>][ not_found=<ids>][ left_alone=<ids>]
//   APPEND_CLIENT_WAIT operation=<id> wait=<wait> waited=<s> limit=<s>
//
// <wait> is a wait's word of the progress records (HOST_RETURN, ...), <s>
// whole seconds; the client says a wait at its start and every ten seconds
// while it lasts.
//
// <ids> is one identifier or several joined by commas.
//
// <cause> is one of the words below. Defined once for both ends: the client
// writes each with `line`, Marnock reads it back with `read`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/append_progress_record.h"

namespace morve {

struct AppendClientEnd {
  // The daemon refused the append's state files: it can record nothing more
  // of the operation, so no receipt will come.
  static constexpr std::string_view kJournalIoFailure = "JOURNAL_IO_FAILURE";
  // The daemon's socket went away mid-append (it was killed or crashed):
  // nobody is left to finish, seal or give back the append; the daemon
  // seals it when it starts again.
  static constexpr std::string_view kDaemonLost = "DAEMON_LOST";

  std::string operation;
  std::string cause;

  std::string line() const;
  // The record of one whole line; nothing for any other line, an unknown
  // cause, or an operation or cause that holds a space.
  static std::optional<AppendClientEnd> read(std::string_view line);

  bool operator==(const AppendClientEnd&) const = default;
};

// Before the append read the drive, its cleanup brought back what earlier
// attempts left on it: their stages removed and, when `journalReplayed`,
// the file system's journal replayed first. The replay may finish an
// earlier attempt's commit: those attempts (`kept`, some of `earlier`)
// left their DCP on the drive, and it was kept. The stages of `notFound`
// were not on the drive: nothing of them was removed. Of those, a folder of
// the stage's name of each of `leftAlone` is on the drive, whose file system
// is another than that attempt wrote: someone's own, left alone.
struct AppendClientRecovered {
  std::string operation;
  std::vector<std::string> earlier;
  bool journalReplayed = false;
  std::vector<std::string> kept;
  std::vector<std::string> notFound;
  std::vector<std::string> leftAlone;

  std::string line() const;
  // The record of one whole line; nothing for any other line.
  static std::optional<AppendClientRecovered> read(std::string_view line);

  bool operator==(const AppendClientRecovered&) const = default;
};

// A bounded wait of the client's: what it waits for, how long it has, and
// its limit.
struct AppendClientWait {
  std::string operation;
  AppendProgressRecord::Waiting waiting;

  std::string line() const;
  // The record of one whole line; nothing for any other line.
  static std::optional<AppendClientWait> read(std::string_view line);

  bool operator==(const AppendClientWait&) const = default;
};

}  // namespace morve
