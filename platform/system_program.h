// Where the system's own programs are: Debian installs each in one of a
// fixed list of system folders (Debian 12 without a merged /usr keeps
// systemctl in /bin only), looked through in order, never through the
// caller's PATH, so that no caller's environment chooses what runs as root.
#pragma once

#include <string>
#include <string_view>

namespace morve {

inline constexpr std::string_view kSystemProgramFolders[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The executable regular file `name` in the first system folder that has
// one; "/usr/bin/" + `name` when none has, so that starting it fails naming
// the file a person looks for.
std::string systemProgram(std::string_view name);

}  // namespace morve
