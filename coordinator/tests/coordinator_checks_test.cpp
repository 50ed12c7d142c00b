// Marnock's command line and its refusals before anything is written: a
// folder that is no DCP, a broken package, a DCP that cannot be read, a link
// among the DCPs of a folder or a target the payload does not fit is
// refused with its reason, and nothing appears in the source; every outside
// name it prints stays inside its own line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "coordinator/append_plan.h"
#include "coordinator/batch_options.h"
#include "coordinator/tests/program_run.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/process.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;

TEST(CoordinatorOptions, RefusesCommandLinesOutOfForm) {
  using Line = std::vector<std::string_view>;
  const Line valid{"--source", "/s", "--target", "sdb", "--target", "sdc", "--mode", "Parallel",
                   "--filesystem", "ext3", "--label", "FEATURE_1"};
  const Options options = parseOptions(valid);
  EXPECT_EQ(options.targets, (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_EQ(options.mode, "Parallel");

  const auto with = [&](std::string_view option, std::string_view value) {
    Line line = valid;
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
      if (line[i] == option) line[i + 1] = value;
    }
    return line;
  };
  const std::vector<std::pair<const char*, Line>> refused{
      {"no source", Line{"--target", "sdb", "--mode", "Serial", "--filesystem", "ext3", "--label", "A"}},
      {"no target", Line{"--source", "/s", "--mode", "Serial", "--filesystem", "ext3", "--label", "A"}},
      {"five targets", Line{"--source", "/s", "--target", "sdb", "--target", "sdc", "--target", "sdd", "--target",
                            "sde", "--target", "sdf", "--mode", "Serial", "--filesystem", "ext3", "--label", "A"}},
      {"a target twice", Line{"--source", "/s", "--target", "sdb", "--target", "sdb", "--mode", "Serial",
                              "--filesystem", "ext3", "--label", "A"}},
      {"Parallel with one target", Line{"--source", "/s", "--target", "sdb", "--mode", "Parallel", "--filesystem",
                                        "ext3", "--label", "A"}},
      {"mode in lower case", with("--mode", "parallel")},
      {"ext4", with("--filesystem", "ext4")},
      {"a label too long", with("--label", "ABCDEFGHIJKLMNOPQ")},
      {"a label with a space", with("--label", "MY FILM")},
      {"a label with a slash", with("--label", "a/b")},
      {"an unknown option", Line{"--source", "/s", "--force"}},
      {"a missing value", Line{"--source"}},
      {"an option twice", Line{"--source", "/s", "--source", "/t"}},
  };
  for (const auto& [what, line] : refused) EXPECT_THROW(parseOptions(line), UsageError) << what;
}

// A target written as its device node is the disk of that kernel name, in a
// MORV and in an append; any other path stays what it is.
TEST(CoordinatorOptions, TakesATargetWrittenAsItsDeviceNodeByItsKernelName) {
  using Line = std::vector<std::string_view>;
  const Options options = parseOptions(Line{"--source", "/s", "--target", "/dev/sdb", "--target", "sdc", "--mode",
                                            "Parallel", "--filesystem", "ext3", "--label", "A"});
  EXPECT_EQ(options.targets, (std::vector<std::string>{"sdb", "sdc"}));
  EXPECT_THROW(parseOptions(Line{"--source", "/s", "--target", "/dev/sdb", "--target", "sdb", "--mode", "Parallel",
                                 "--filesystem", "ext3", "--label", "A"}),
               UsageError)
      << "the same disk twice";
  const AppendOptions append = parseAppendOptions(
      Line{"--source", "/s", "--target", "/dev/sdb", "--inspection", "/i", "--filesystem", "ext3"});
  EXPECT_EQ(append.target, "sdb");
  for (const std::string_view kept : {"/dev/disk/by-id/usb-stick", "/dev/", "/dev/..", "sdb", "/tmp/sdb.img"}) {
    EXPECT_EQ(kernelDiskName(kept), kept);
  }
}

using CheckRun = testing::ProgramRun;

// Marnock with `arguments` (its program name added). `unprivileged`: as the
// user nobody when the tests run as root, so that permissions hold.
CheckRun runMarnock(std::vector<std::string> arguments, bool unprivileged = false) {
  arguments.insert(arguments.begin(), MORVE_TEST_MARNOCK);
  std::string program = MORVE_TEST_MARNOCK;
  if (unprivileged && ::geteuid() == 0) {
    program = "/usr/bin/setpriv";
    arguments.insert(arguments.begin(), {program, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  return testing::runProgram(program, arguments, {"PATH=/usr/bin:/bin"});
}

TEST(CoordinatorCommandLine, AnswersHelpWithItsUsageAndAUsageErrorWithTheUsageLineAnd64) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    const char* says;
  };
  const std::vector<Case> cases{
      {"--help", {"--help"}, 0, "--check-only         only check"},
      {"-h", {"-h"}, 0, "--check-only         only check"},
      {"--help after options", {"--source", "/s", "--help"}, 0, "--check-only         only check"},
      {"--help names a cancel's own status", {"--help"}, 0, ", 2 the batch\nwas cancelled (no target failed on its own)"},
      {"no arguments", {}, kExitUsage, "MARNOCK_USAGE no arguments\n"},
      {"an unknown option", {"--force"}, kExitUsage, "MARNOCK_USAGE unknown option --force\n"},
      {"a missing value", {"--source"}, kExitUsage, "MARNOCK_USAGE --source needs a value\n"},
      {"an unknown option holding a line feed", {"--x\nMORV_PASS"}, kExitUsage,
       "MARNOCK_USAGE unknown option --x\\x0aMORV_PASS\n"},
  };
  for (const Case& c : cases) {
    const CheckRun run = runMarnock(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_TRUE(run.output.find(usage()) != std::string::npos) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_FALSE(run.hasLineStartingWith("MORV_PASS")) << c.what << "\n" << run.output;
  }
  EXPECT_TRUE(parseOptions(std::vector<std::string_view>{"--help"}).help);
}

class CoordinatorChecks : public ::testing::Test {
 protected:
  // Marnock --check-only on `source` with image files of `sizes`.
  CheckRun check(const fs::path& source, std::vector<std::uint64_t> sizes, bool unprivileged = false) {
    std::vector<std::string> arguments{"--source", source.string(), "--mode",
                                       sizes.size() > 1 ? "Parallel" : "Serial", "--filesystem", "ext3", "--label",
                                       "FEATURE", "--check-only"};
    for (std::size_t n = 0; n < sizes.size(); ++n) {
      const fs::path image = folder_.path() / ("target-" + std::to_string(n) + ".img");
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(sizes[n])), 0);
      ::close(fd);
      arguments.push_back("--target");
      arguments.push_back(image.string());
    }
    return runMarnock(arguments, unprivileged);
  }

  fs::path package(const std::string& name, testing::PackageFiles files = testing::dcpPackage(testing::DcpStandard::smpte)) {
    const fs::path folder = folder_.path() / "source" / name;
    testing::writePackage(folder, files);
    return folder;
  }

  testing::TemporaryFolder folder_;
};

constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

testing::PackageFiles withoutNotes() {
  testing::PackageFiles files = testing::dcpPackage(testing::DcpStandard::smpte);
  files.erase("notes.txt");
  return files;
}

// The line before a refusal's machine form says what is wrong in words.
std::string lineBefore(const std::string& output, std::string_view machine) {
  const std::size_t at = output.find(machine);
  if (at == std::string::npos || at == 0) return {};
  const std::size_t start = output.rfind('\n', at - 2);
  return output.substr(start == std::string::npos ? 0 : start + 1, at - 1 - (start == std::string::npos ? 0 : start + 1));
}

// A DCP too large for its targets: the words give what it needs and what
// the drive holds once formatted, and the machine form follows them.
TEST_F(CoordinatorChecks, SaysHowMuchADcpThatDoesNotFitNeedsAndHowMuchTheDriveHolds) {
  const fs::path dcp = package("LARGE", withoutNotes());
  // Sparse: two targets freeze the source as metadata, so nothing reads it.
  ASSERT_EQ(::truncate((dcp / "picture.mxf").c_str(), static_cast<off_t>(3 * kGiB)), 0);
  const CheckRun run = check(dcp, {5 * kGiB / 2, 5 * kGiB / 2});
  ASSERT_EQ(run.status, kExitRefused) << run.output;
  const std::string target = (folder_.path() / "target-0.img").string();
  const std::string machine = "MORV_REFUSED BLOCK_INSUFFICIENT C_INSUFFICIENT on " + target + "\n";
  ASSERT_NE(run.output.find(machine), std::string::npos) << run.output;
  const std::string words = lineBefore(run.output, machine);
  const std::regex figures("The DCP does not fit (.*): with the file system's reserve it needs ([0-9.]+) GiB "
                           "\\(([0-9]+) blocks of 4 KiB\\), and (.*) holds ([0-9.]+) GiB \\(([0-9]+) blocks\\) for "
                           "files once formatted ext3\\. Choose a larger drive or a smaller DCP\\.");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(words, match, figures)) << run.output;
  EXPECT_EQ(match[1], target);
  EXPECT_EQ(match[4], target);
  const std::uint64_t needed = std::stoull(match[3]);
  const std::uint64_t holds = std::stoull(match[6]);
  EXPECT_GE(needed, 3 * kGiB / 4096) << "the picture alone takes 3 GiB";
  EXPECT_LT(holds, 5 * kGiB / 2 / 4096) << "less than the drive, once formatted";
  EXPECT_GT(holds, 2 * kGiB / 4096);
  EXPECT_GT(needed, holds);
  EXPECT_NEAR(std::stod(match[2]), static_cast<double>(needed) * 4096 / kGiB, 0.01);
  EXPECT_NEAR(std::stod(match[5]), static_cast<double>(holds) * 4096 / kGiB, 0.01);
}

// A folder of DCPs that holds a folder which is none: the words name that
// folder and say what to do; the machine form keeps the classification's
// code.
TEST_F(CoordinatorChecks, NamesTheFolderInAFolderOfDcpsThatIsNoDcp) {
  package("FEATURE", withoutNotes());
  fs::create_directories(folder_.path() / "source/NOTES");
  std::ofstream(folder_.path() / "source/NOTES/readme.txt") << "not a DCP\n";
  const CheckRun run = check(folder_.path() / "source", {3 * kGiB});
  ASSERT_EQ(run.status, kExitRefused) << run.output;
  const std::string machine = "MORV_REFUSED DCP_ASSETMAP_AMBIGUOUS: NOTES\n";
  ASSERT_NE(run.output.find(machine), std::string::npos) << run.output;
  const std::string base = fs::canonical(folder_.path() / "source").string();
  EXPECT_EQ(lineBefore(run.output, machine),
            "The folder NOTES in " + base +
                " is not a DCP: it holds no asset map (ASSETMAP or ASSETMAP.xml) at its top. Every folder in a "
                "folder of DCPs must be one: move NOTES out of " + base + ", or choose the DCP folders one by one.")
      << run.output;
}

// A target named by a path that is not its device node, or by the name of
// no drive, is refused with how to name one.
TEST(CoordinatorCommandLine, SaysHowToNameATargetThatIsNoDrive) {
  testing::TemporaryFolder folder("marnock-target-path");
  testing::writePackage(folder.path() / "FEATURE", testing::dcpPackage(testing::DcpStandard::smpte));
  struct Case {
    const char* target;
    const char* machine;
    const char* words;
  };
  const std::vector<Case> cases{
      {"/dev/disk/by-id/usb-stick", "MORV_REFUSED TARGET_UNAVAILABLE: /dev/disk/by-id/usb-stick\n",
       "A target is named by its kernel name, as lsblk lists it (sdb, or /dev/sdb), not by the path "
       "/dev/disk/by-id/usb-stick."},
      {"/dev/sdzz", "MORV_REFUSED TARGET_UNAVAILABLE: sdzz (open: ENOENT (No such file or directory))\n",
       "No drive sdzz is connected to this computer (lsblk lists the drives by these names)."},
  };
  for (const Case& c : cases) {
    const CheckRun run = runMarnock({"--source", (folder.path() / "FEATURE").string(), "--target", c.target,
                                     "--mode", "Serial", "--filesystem", "ext3", "--label", "FEATURE"});
    EXPECT_EQ(run.status, kExitRefused) << c.target << "\n" << run.output;
    ASSERT_NE(run.output.find(c.machine), std::string::npos) << c.target << "\n" << run.output;
    EXPECT_EQ(lineBefore(run.output, c.machine), c.words) << run.output;
  }
}

TEST_F(CoordinatorChecks, AcceptsAValidPackageThatFitsEveryTarget) {
  const fs::path dcp = package("FEATURE_SMPTE", withoutNotes());
  const CheckRun run = check(dcp, {3 * kGiB, 4 * kGiB});
  EXPECT_EQ(run.status, 0) << run.output;
  // The line names the DCP the user gave, not the folder it lies in.
  EXPECT_NE(run.output.find("MORV source " + dcp.string() + " (the DCP FEATURE_SMPTE) fits every target\n"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(fs::exists(dcp.parent_path() / "REFERENCE_MANIFEST.json")) << "a check writes nothing";
  package("SECOND");
  const CheckRun folder = check(dcp.parent_path(), {3 * kGiB});
  EXPECT_EQ(folder.status, 0) << "a folder of packages";
  EXPECT_NE(folder.output.find(" (2 DCPs: "), std::string::npos) << folder.output;
  EXPECT_NE(folder.output.find("FEATURE_SMPTE"), std::string::npos) << folder.output;
}

TEST_F(CoordinatorChecks, RefusesWhatIsNoValidDcpOrDoesNotFitWithTheReason) {
  testing::PackageFiles broken = testing::dcpPackage(testing::DcpStandard::smpte);
  broken.at("ASSETMAP.xml") = "<AssetMap";
  testing::PackageFiles missing = testing::dcpPackage(testing::DcpStandard::smpte);
  missing.erase("picture.mxf");
  testing::PackageFiles forged = testing::dcpPackage(testing::DcpStandard::smpte);
  forged["j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf"] = "x";
  fs::create_directories(folder_.path() / "empty");
  struct Case {
    const char* what;
    fs::path source;
    std::uint64_t size;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"a folder without packages", folder_.path() / "empty", 3 * kGiB, "MORV_REFUSED DCP_ASSETMAP_MISSING"},
      {"a malformed asset map", package("BROKEN", broken), 3 * kGiB, "MORV_REFUSED DCP_XML_MALFORMED: BROKEN"},
      {"an asset missing", package("MISSING", missing), 3 * kGiB, "MORV_REFUSED "},
      {"a target below the smallest size", package("SMALL"), 1 * kGiB, "MORV_REFUSED BLOCK_UNKNOWN"},
      {"no such folder", folder_.path() / "nowhere", 3 * kGiB, "MORV_REFUSED SOURCE_UNAVAILABLE"},
      {"a file named with a line feed", package("FORGED", forged), 3 * kGiB,
       // The classification names it escaped, and Marnock prints it as it is.
       "MORV_REFUSED UNSAFE_SOURCE_NAME: FORGED (j2c\\u000aALPHA_EVENT RESULT=PASS_VERIFY.mxf)"},
      {"a package folder named with a line feed", package("NL\nALPHA_EVENT RESULT=PASS_VERIFY"), 3 * kGiB,
       "MORV_REFUSED UNSAFE_SOURCE_NAME: NL\\x0aALPHA_EVENT RESULT=PASS_VERIFY"},
  };
  for (const Case& c : cases) {
    const CheckRun run = check(c.source, {c.size});
    EXPECT_EQ(run.status, kExitRefused) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(run.output.find("fits every target"), std::string::npos) << c.what;
    EXPECT_EQ(run.output.find("\nALPHA_EVENT"), std::string::npos) << c.what << ": a name forged a line";
  }
  EXPECT_EQ(check(folder_.path() / "empty", {}).status, kExitUsage);

  // A folder that is no DCP is told in a sentence first; the code follows
  // for the machine.
  const CheckRun empty = check(folder_.path() / "empty", {3 * kGiB});
  const std::string sentence = "The folder " + fs::canonical(folder_.path() / "empty").string() +
                               " is not a DCP: it holds no asset map (ASSETMAP or ASSETMAP.xml) at its top";
  ASSERT_NE(empty.output.find(sentence), std::string::npos) << empty.output;
  EXPECT_LT(empty.output.find(sentence), empty.output.find("MORV_REFUSED DCP_ASSETMAP_MISSING")) << empty.output;

  // A batch of several targets is frozen as metadata only, which covers the
  // files the package names and nothing else: a folder holding more is
  // refused for it (one target takes it whole, every byte digested).
  const fs::path extra = package("EXTRA");
  ASSERT_TRUE(fs::exists(extra / "notes.txt"));
  EXPECT_EQ(check(extra, {3 * kGiB}).status, 0);
  const CheckRun several = check(extra, {3 * kGiB, 3 * kGiB});
  EXPECT_EQ(several.status, kExitRefused) << several.output;
  EXPECT_NE(several.output.find("MORV_REFUSED DCP_CLASSIFICATION_MISMATCH: EXTRA (not in the package: notes.txt)"),
            std::string::npos)
      << several.output;
}

// A link or a special file among the DCP folders of a folder would be left
// out, and the batch pass without it: refused by name, as a link inside a
// package is.
TEST_F(CoordinatorChecks, RefusesALinkOrSpecialFileAmongTheDcpsOfAFolder) {
  const fs::path elsewhere = folder_.path() / "elsewhere" / "LINKED";
  testing::writePackage(elsewhere, withoutNotes());
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"a link to a package outside", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere, at); },
       "MORV_REFUSED UNSAFE_SOURCE_ENTRY: LINKED (a link)\n"},
      {"a link to a package beside it", [](const fs::path& at) { fs::create_directory_symlink("FEATURE", at); },
       "MORV_REFUSED UNSAFE_SOURCE_ENTRY: LINKED (a link)\n"},
      {"a dangling link", [](const fs::path& at) { fs::create_symlink("nowhere", at); },
       "MORV_REFUSED UNSAFE_SOURCE_ENTRY: LINKED (a link)\n"},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "MORV_REFUSED UNSAFE_SOURCE_ENTRY: LINKED (not a folder or file)\n"},
  };
  for (const Case& c : cases) {
    const testing::TemporaryFolder source;
    testing::writePackage(source.path() / "FEATURE", withoutNotes());
    c.make(source.path() / "LINKED");
    const CheckRun run = check(source.path(), {3 * kGiB});
    EXPECT_EQ(run.status, kExitRefused) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
  }
  // A plain file beside the packages is no package and is not written.
  const testing::TemporaryFolder source;
  testing::writePackage(source.path() / "FEATURE", withoutNotes());
  testing::writeFile(source.path() / "README.txt", "about the packages");
  EXPECT_EQ(check(source.path(), {3 * kGiB}).status, 0);
}

// A DCP the user cannot read is refused with what could not be read and
// why, not failed with a filesystem exception.
TEST_F(CoordinatorChecks, RefusesAnUnreadableDcpWithTheReasonAndErrno) {
  fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Case {
    const char* what;
    std::string source;
    fs::path unreadable;
    fs::perms mode;
    std::string reason;
  };
  const fs::path direct = package("DIRECT", withoutNotes());
  const fs::path track = package("TRACK", withoutNotes());
  const fs::path several = folder_.path() / "several";
  testing::writePackage(several / "FIRST", withoutNotes());
  testing::writePackage(several / "SECOND", withoutNotes());
  const std::vector<Case> cases{
      {"the package itself", direct.string(), direct, fs::perms::none,
       "MORV_REFUSED SOURCE_UNREADABLE: " + direct.string() + " (open: EACCES (Permission denied))\n"},
      {"a package listed but not searchable", direct.string(), direct, fs::perms::owner_all | fs::perms::others_read,
       "MORV_REFUSED SOURCE_UNREADABLE: " + direct.string() + " (lstat: EACCES (Permission denied))\n"},
      {"a track file", track.string(), track / "picture.mxf", fs::perms::none,
       "MORV_REFUSED SOURCE_UNREADABLE: TRACK/picture.mxf (open: EACCES (Permission denied))\n"},
      {"one package of a folder", several.string(), several / "SECOND", fs::perms::none,
       "MORV_REFUSED SOURCE_UNREADABLE: SECOND (open: EACCES (Permission denied))\n"},
  };
  for (const Case& c : cases) {
    const fs::perms before = fs::status(c.unreadable).permissions();
    fs::permissions(c.unreadable, c.mode);
    const CheckRun run = check(c.source, {3 * kGiB}, true);
    fs::permissions(c.unreadable, before);
    EXPECT_EQ(run.status, kExitRefused) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(check(c.source, {3 * kGiB}, true).status, 0) << c.what << ": readable again";
  }
}

// Names from outside never break Marnock's lines: a source path or a file
// name holding a line feed cannot put a line of its own into the output.
TEST_F(CoordinatorChecks, PrintsEveryOutsideNameEscaped) {
  const fs::path source = folder_.path() / "src\nMORV_PASS\n";
  testing::writePackage(source / "FEATURE", withoutNotes());
  const CheckRun fits = check(source, {3 * kGiB});
  EXPECT_EQ(fits.status, 0) << fits.output;
  EXPECT_NE(fits.output.find("src\\x0aMORV_PASS\\x0a/FEATURE (the DCP FEATURE) fits every target\n"), std::string::npos)
      << fits.output;
  EXPECT_FALSE(fits.hasLineStartingWith("MORV_PASS")) << fits.output;

  // A file of a package named like a verdict, in a batch of two targets,
  // which the package must name: refused, with the name kept in its line.
  testing::PackageFiles files = withoutNotes();
  files["j2c\nALPHA_EVENT RESULT=PASS_VERIFY.mxf"] = "forged";
  const CheckRun refused = check(package("FORGED", files), {3 * kGiB, 3 * kGiB});
  EXPECT_EQ(refused.status, kExitRefused) << refused.output;
  EXPECT_TRUE(refused.hasLineStartingWith("MORV_REFUSED ")) << refused.output;
  EXPECT_FALSE(refused.hasLineStartingWith("ALPHA_EVENT")) << refused.output;
}

}  // namespace
}  // namespace morve::coordinator
