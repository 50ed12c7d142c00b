// Marnock's command line and its refusals before anything is written: a
// folder that is no DCP, a broken package or a target the payload does not
// fit is refused with the classification's or the capacity check's reason,
// and nothing appears in the source.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "coordinator/coordinator.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/process.h"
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

struct CheckRun {
  int status = -1;
  std::string output;
};

class CoordinatorChecks : public ::testing::Test {
 protected:
  // Marnock --check-only on `source` with image files of `sizes`.
  CheckRun check(const fs::path& source, std::vector<std::uint64_t> sizes) {
    std::vector<std::string> arguments{MORVE_TEST_MARNOCK, "--source", source.string(), "--mode",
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
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ChildProcess process = ChildProcess::spawn(MORVE_TEST_MARNOCK, {.arguments = arguments,
                                                                    .environment = {"PATH=/usr/bin:/bin"},
                                                                    .descriptors = {{1, out[1]}, {2, out[1]}}});
    ::close(out[1]);
    CheckRun run;
    std::array<char, 4096> buffer{};
    for (ssize_t count; (count = ::read(out[0], buffer.data(), buffer.size())) > 0;) run.output.append(buffer.data(), count);
    ::close(out[0]);
    const ExitStatus status = process.wait();
    run.status = status.kind == ExitStatus::Kind::exited ? status.value : -1;
    return run;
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

TEST_F(CoordinatorChecks, AcceptsAValidPackageThatFitsEveryTarget) {
  const fs::path dcp = package("FEATURE_SMPTE", withoutNotes());
  const CheckRun run = check(dcp, {3 * kGiB, 4 * kGiB});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("fits every target"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(dcp.parent_path() / "REFERENCE_MANIFEST.json")) << "a check writes nothing";
  package("SECOND");
  EXPECT_EQ(check(dcp.parent_path(), {3 * kGiB}).status, 0) << "a folder of packages";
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
       "MORV_REFUSED UNSAFE_SOURCE_NAME: FORGED (j2c\\u000aALPHA_EVENT RESULT=PASS_VERIFY.mxf)"},
      {"a package folder named with a line feed", package("NL\nALPHA_EVENT RESULT=PASS_VERIFY"), 3 * kGiB,
       "MORV_REFUSED UNSAFE_SOURCE_NAME: NL\\u000aALPHA_EVENT RESULT=PASS_VERIFY"},
  };
  for (const Case& c : cases) {
    const CheckRun run = check(c.source, {c.size});
    EXPECT_EQ(run.status, kExitRefused) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(run.output.find("fits every target"), std::string::npos) << c.what;
    EXPECT_EQ(run.output.find("\nALPHA_EVENT"), std::string::npos) << c.what << ": a name forged a line";
  }
  EXPECT_EQ(check(folder_.path() / "empty", {}).status, kExitUsage);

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

}  // namespace
}  // namespace morve::coordinator
