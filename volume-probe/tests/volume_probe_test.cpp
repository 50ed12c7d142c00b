// Yarrel run as a program on real mounts: the root file system, an ext2
// image mounted through a loop device, and a tmpfs it must refuse.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/testing/program_run.h"
#include "platform/testing/temporary_folder.h"
#include "volume-probe/volume_probe.h"

namespace morve {
namespace {

using testing::runProgram;
using testing::TemporaryFolder;

testing::ProgramRun yarrel(const std::vector<std::string>& arguments) {
  return runProgram(MORVE_TEST_YARREL, arguments);
}

// The six lines as a map, and the order they came in.
std::vector<std::pair<std::string, std::string>> lines(const std::string& text) {
  // A vector of pairs keeps the printed order and any repeated key, which a map would lose. Empty
  // output gives an empty list, so the callers' size check fails before a line is indexed.
  std::vector<std::pair<std::string, std::string>> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const auto line = text.substr(start, end - start);
    const auto equals = line.find('=');
    result.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    // Each line has to end in a line end, as the report's do. For "st_dev=5\n" the equals sign is
    // at 6 and the line end at 8, which gives {"st_dev", "5"} and moves the start to 9, the end of
    // the text.
    start = end + 1;
  }
  return result;
}

// A folder on a file system of its own, mounted for the test's life.
class Mount {
 public:
  // Takes the outcome of a mount already tried; nothing is mounted here. Tests declare it after
  // their TemporaryFolder, so it is destroyed first and the mount is gone before the folder is.
  Mount(const std::string& point, bool ok) : point_(point), ok_(ok) {}
  ~Mount() {
    // MNT_DETACH takes the mount out of the tree at once even if something still uses it. A mount
    // that failed is left alone.
    if (ok_) ::umount2(point_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  std::string point_;
  bool ok_;
};

// Covers no argument, two arguments without the option in front, and three arguments with and
// without it. A lone "--location-json" is missing here because it counts as a path.
TEST(VolumeProbe, WrongCommandLinesEndWith64AndWriteNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"/", "/"}, {"--location-json", "/", "extra"}, {"--other", "/"}, {"a", "b", "c"}};
  for (const auto& arguments : cases) {
    const auto run = yarrel(arguments);
    EXPECT_EQ(run.status, 64) << arguments.size();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(VolumeProbe, AnswersHelpWithItsUsageOnStandardOutput) {
  for (const char* asked : {"--help", "-h"}) {
    const auto run = yarrel({asked});
    EXPECT_EQ(run.status, 0) << asked;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(run.out.rfind("usage: Yarrel FOLDER\n", 0), 0U) << run.out;
    EXPECT_NE(run.out.find("--location-json"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << asked;
  }
  EXPECT_EQ(yarrel({"--help", "/"}).status, 64) << "help is asked alone";
}

TEST(VolumeProbe, UnusablePathsAreRefusedWith65AndTheirCode) {
  TemporaryFolder folder("yarrel");
  std::ofstream(folder / "file") << "x";
  ::symlink(folder.string().c_str(), (folder / "link").c_str());
  // The link points to an existing folder, so it is refused for being a link and not for a missing
  // target. The lone "--location-json" is a single argument, taken as a relative path, and so ends
  // with 65 instead of 64.
  const std::vector<std::vector<std::string>> cases = {
      {"relative/path"},
      {(folder / "file").string()},
      {(folder / "missing").string()},
      {(folder / "link").string()},
      {"--location-json"},
      {"--location-json", (folder / "file").string()}};
  for (const auto& arguments : cases) {
    const auto run = yarrel(arguments);
    EXPECT_EQ(run.status, 65) << arguments.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "SOURCE_MOUNT_UNAVAILABLE\n") << arguments.back();
  }
}

TEST(VolumeProbe, ReportsTheRootFileSystemAsSixLines) {
  const auto run = yarrel({"/"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = lines(run.out);
  ASSERT_EQ(report.size(), 6U);
  const std::vector<std::string> keys = {"filesystem_type_hex", "mount_point_hex",
                                         "mount_source_hex", "st_dev", "st_ino", "st_mode"};
  // The order is part of the format, so keys are compared by position.
  for (std::size_t index = 0; index < keys.size(); ++index) EXPECT_EQ(report[index].first, keys[index]);
  EXPECT_EQ(report[1].second, hexText("/"));
  struct stat facts {};
  ASSERT_EQ(::stat("/", &facts), 0);
  // The expected values come from the test's own stat call. The mode is the whole field in
  // decimal, file type included: a folder with permissions 0755 prints 16877.
  EXPECT_EQ(report[4].second, std::to_string(facts.st_ino));
  EXPECT_EQ(report[5].second, std::to_string(facts.st_mode));
}

TEST(VolumeProbe, LocationDocumentDigestIsTheHashOfItsSelectionText) {
  const auto run = yarrel({"--location-json", "/"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(run.out.empty());
  ASSERT_EQ(run.out.back(), '\n');
  // The final line end is not part of the document. It is cut off so that the comparison with the
  // canonical form below can be byte for byte.
  const std::string text = run.out.substr(0, run.out.size() - 1);
  const auto document = parseJsonStrict(text);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)["schema"], "source_location_v1");
  // The selection exactly as printed: from its key to the closing brace.
  const auto key = text.find("\"selection\":");
  ASSERT_NE(key, std::string::npos);
  const auto start = key + std::string("\"selection\":").size();
  // The first closing brace ends the selection only while it holds no nested object and no brace
  // inside a string.
  const auto end = text.find('}', start);
  const std::string selection = text.substr(start, end - start + 1);
  // Hashes the printed bytes instead of a new serialisation, as a reader of the output would.
  EXPECT_EQ((*document)["digest"], sha256Hex(std::string_view(selection)));
  // Writing the parsed document again must give the same bytes, which fixes key order and spacing.
  EXPECT_EQ(text, canonicalJson(*document, CanonicalForm::targetToken));
  EXPECT_TRUE((*document)["selection"].contains("fsid_hex"));
  EXPECT_TRUE((*document)["selection"].contains("source_class"));
  EXPECT_EQ((*document)["anchor"]["mount_point"], "/");
}

TEST(VolumeProbe, ReportsAMountedExt2Image) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to mount an image";
  TemporaryFolder folder("yarrel-ext2");
  const auto image = (folder / "disk.img").string();
  const auto point = (folder / "mnt").string();
  ::mkdir(point.c_str(), 0755);
  // The image is a plain file, not a device, and -F makes mke2fs accept it without asking.
  const std::string make = "truncate -s 8M '" + image + "' && mke2fs -q -t ext2 -F '" + image + "'";
  if (std::system(make.c_str()) != 0) MORVE_SKIP_PRIVILEGED() << "mke2fs is missing";
  const std::string mountCommand = "mount -o loop '" + image + "' '" + point + "'";
  // The mount's outcome goes straight into the guard, so a failed assertion further down still
  // unmounts the image.
  Mount mounted(point, std::system(mountCommand.c_str()) == 0);
  if (!mounted.ok()) MORVE_SKIP_PRIVILEGED() << "cannot mount a loop device here";
  ::mkdir((point + "/DCP").c_str(), 0755);

  // Asks about a folder inside the mount, so the reported mount point must be its parent and not
  // the path given.
  const auto plain = lines(yarrel({point + "/DCP"}).out);
  ASSERT_EQ(plain.size(), 6U);
  EXPECT_EQ(plain[0].second, hexText("ext2"));
  EXPECT_EQ(plain[1].second, hexText(point));
  // The loop device's number varies, so only the start is compared. Two digits per byte make the
  // hex of a prefix a prefix of the hex.
  EXPECT_EQ(plain[2].second.rfind(hexText("/dev/loop"), 0), 0U) << plain[2].second;

  const auto run = yarrel({"--location-json", point + "/DCP"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto document = parseJsonStrict(run.out.substr(0, run.out.size() - 1));
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ((*document)["anchor"]["filesystem_type"], "ext2");
  EXPECT_EQ((*document)["anchor"]["mount_point"], point);
  EXPECT_TRUE((*document)["anchor"].contains("fsid_hex"));
  // The class begins with this text for an ext2 volume too; the rest of the value is left open.
  EXPECT_EQ((*document)["selection"]["source_class"].get<std::string>().rfind("LOCAL_APFS", 0), 0U);
}

// The path itself is a usable folder here, so the refusal rests on the file system's type and has
// a code of its own. Both forms of the command must give it.
TEST(VolumeProbe, RefusesATmpfsWithItsStatus) {
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to mount a tmpfs";
  TemporaryFolder folder("yarrel-tmpfs");
  Mount mounted(folder.string(), ::mount("tmpfs", folder.string().c_str(), "tmpfs", 0, "size=1m") == 0);
  if (!mounted.ok()) MORVE_SKIP_PRIVILEGED() << "cannot mount a tmpfs here";
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {folder.string()}, {"--location-json", folder.string()}}) {
    const auto run = yarrel(arguments);
    EXPECT_EQ(run.status, 65);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "SOURCE_FILESYSTEM_UNSUPPORTED\n");
  }
}

TEST(VolumeProbe, HexEncodesEveryByte) {
  EXPECT_EQ(hexText(""), "");
  EXPECT_EQ(hexText("apfs"), "61706673");
  EXPECT_EQ(hexText("/"), "2f");
  // Bytes above 0x7f must not be taken as negative numbers, and a line end becomes "0a", so it
  // cannot split a report line.
  EXPECT_EQ(hexText("\xc3\xa9\n"), "c3a90a");
}

}  // namespace
}  // namespace morve
