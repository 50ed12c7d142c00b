// The code a live process has mapped, for the peer checks that want more
// than the hash of the program it runs (with the other /proc readers in
// process_identity.cpp).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace morve {

// The first piece of code the process has mapped (an executable mapping of
// a file, /proc/<pid>/maps) that someone other than root could have
// written: a file not owned by root, writable by its group or others, or no
// longer the file at its path. The program's own file is left out: its
// content is checked by its hash. Nothing when every piece is root's.
// Throws ProcessIdentityError when the maps cannot be read.
std::optional<std::string> codeOutsideRootsFiles(pid_t pid);

}  // namespace morve
