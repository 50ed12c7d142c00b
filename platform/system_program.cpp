/*
 * Turns a program name into a full path by testing the folders in turn.
 */
#include "platform/system_program.h"

#include <sys/stat.h>

namespace morve {

std::string systemProgram(std::string_view name) {
  for (const std::string_view folder : kSystemProgramFolders) {
    const std::string path = std::string(folder) + "/" + std::string(name);
    struct stat status {};
    // Any one execute bit, owner, group or other, is enough.
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) return path;
  }
  return "/usr/bin/" + std::string(name);
}

}  // namespace morve
