// The user logged in at the console, as logind publishes it: the active
// user of seat0, read from the seat's state file (below the system root
// when one is set, where a test tree writes its own).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace morve {

// The seat file's ACTIVE_UID, when it holds a plain decimal uid; nothing
// when nobody is active at seat0 or the file cannot be read.
std::optional<uid_t> consoleSeatUser();

// The same from the file's text (its last ACTIVE_UID line holds).
std::optional<uid_t> activeSeatUser(std::string_view seatFile);

// The lowest uid of an ordinary user: UID_MIN of login.defs (below the
// system root when one is set), 1000 by default.
uid_t ordinaryUserMinimum();

// The console user when it is an ordinary one (at least UID_MIN, not
// nobody); nothing otherwise, as at a login screen's greeter.
std::optional<uid_t> ordinaryConsoleUser();

}  // namespace morve
