// The system's programs are found in the system folders alone, in their
// order, whatever the caller's PATH says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/system_program.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

// A decoy `sh` goes into a folder that becomes the whole PATH; the lookup must still return the
// system's own.
TEST(SystemProgramTest, FindsEachProgramInTheFirstSystemFolderThatHoldsItAndNeverOnThePath) {
  const testing::TemporaryFolder folder("system-program");
  const std::string planted = (folder.path() / "sh").string();
  ASSERT_EQ(::symlink("/bin/true", planted.c_str()), 0);
  const char* path = std::getenv("PATH");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = path == nullptr ? "" : path;
  ::setenv("PATH", folder.path().c_str(), 1);
  const std::string found = systemProgram("sh");
  ::setenv("PATH", saved.c_str(), 1);

  std::string expected;
  for (const std::string_view candidate : kSystemProgramFolders) {
    struct stat status {};
    const std::string file = std::string(candidate) + "/sh";
    // The first match is kept, which fixes the folder order. stat follows links, so a `sh` that
    // links to a regular file counts.
    if (expected.empty() && ::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) expected = file;
  }
  EXPECT_EQ(found, expected);
  // No folder holds this name, so the result is a path under /usr/bin rather than an empty string
  // or an exception.
  EXPECT_EQ(systemProgram("no-such-program-of-morve"), "/usr/bin/no-such-program-of-morve")
      << "a missing program fails to start under the name a person looks for";
}

}  // namespace
}  // namespace morve
