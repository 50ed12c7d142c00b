// Marnock's append mode before any broker is asked: its command line, the
// read inspector's report, the DCP refused when invalid, already on the
// drive or too large for its free space (nothing written), the source's
// XML documents with their byte evidence, the phase manifest and the
// runtime client's configuration; and the progress and final report it
// prints from the runtime client's recorded lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <set>
#include <sstream>

#include "coordinator/append_plan.h"
#include "coordinator/append_watch.h"
#include "coordinator/batch_options.h"
#include "coordinator/initrd_check.h"
#include "coordinator/tests/program_run.h"
#include "core/append/append_records.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/model/pinned_digests.h"
#include "core/native/testing/usb_disk_fixture.h"
#include "core/protocol/append_client_end.h"
#include "core/protocol/append_inspection_request.h"
#include "core/source/reference_manifest.h"
#include "core/tests/dcp/dcp_fixture.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/xpc_record.h"
#include "runtime-client/append_activation.h"
#include "runtime-client/append_documents.h"
#include "runtime-client/operation_configuration.h"

namespace morve::coordinator {
namespace {

namespace fs = std::filesystem;
namespace ev = append_events;

// The factor is unsigned 64-bit, so 3 * kGiB comes out as 3221225472. The same product in a 32-bit
// int would overflow, since 2^31 - 1 is the largest value it holds. That size is used for the
// drive's identity, the loop device and the expected byte counts of the carrier arguments.
constexpr std::uint64_t kGiB = 1024ULL * 1024 * 1024;

// A path goes into a listing record as lower-case hex, so a separator or line break in a name
// could not split the record. "TRAILER" becomes 545241494c4552.
std::string hexOf(std::string_view text) { return lowerHex(asBytes(text)); }

// A listing record of the existing drive.
std::string record(std::string_view path, std::string_view kind = "D") {
  // Just the path and the kind vary; the other fields stay fixed, because the tests tell entries
  // apart by name and kind alone. record("TRAILER/a.mxf", "F") therefore differs from
  // record("TRAILER") in its second and third fields only.
  return "M|" + hexOf(path) + "|" + std::string(kind) + "|12|4096|0|0|16877|2|1700000000|1700000001";
}

// What a test wants the inspector to have said, turned into text by sabretteOutput. The defaults
// describe an empty drive that passed its inspection, so `{}` is an acceptable report and a test
// sets just the one member it is about.
struct Inspection {
  // Lines of the listing proper, as record() makes them. They travel base64-encoded between the
  // two manifest markers, unlike the identifiers, which are printed in the clear.
  std::vector<std::string> records;
  // Identifier lines the inspector printed for what the drive holds.
  std::vector<std::string> identifiers;
  // 700 000 blocks of 4096 bytes are 2 867 200 000 bytes, a little under the 3 GiB of the drive,
  // and plenty for the small fixture package. Tests of the size check lower this to 16 384 or 100.
  std::uint64_t freeBlocks = 700'000;
  // Held as text because it is printed as given. A size the reader does not accept, such as
  // "8192", can be put in without any conversion on the way.
  std::string blockSize = "4096";
  // False leaves out both closing lines, the inspection phase's own marker and the overall pass,
  // while the drive, the authorization and the listing stay in place.
  bool passed = true;
};

// A drive with these entries in its listing. The listing decides collisions by top-level name, so
// "feature" on the drive collides with a new FEATURE, while TRAILER does not.
Inspection holding(std::vector<std::string> records) {
  Inspection inspection;
  inspection.records = std::move(records);
  return inspection;
}
// Despite its name this fills the identifiers and leaves the listing records empty. A collision
// found through it therefore rests on an identifier the new DCP shares with the drive, not on a
// folder's name.
Inspection listing(std::vector<std::string> identifiers) {
  Inspection inspection;
  inspection.identifiers = std::move(identifiers);
  return inspection;
}
// A drive that holds nothing and has this much room, for the refusals that depend on free space
// alone.
Inspection withFreeBlocks(std::uint64_t blocks) {
  Inspection inspection;
  inspection.freeBlocks = blocks;
  return inspection;
}
// A passing report whose capacity line gives another block size, to show that the reader judges
// the capacity line as well as the pass.
Inspection withBlockSize(std::string size) {
  Inspection inspection;
  inspection.blockSize = std::move(size);
  return inspection;
}
// A report that is complete up to its verdict. Tests use it for a refusal and also as the
// beginning of a longer failure, to which they add the guest's reason and the failing result.
Inspection unpassed() {
  Inspection inspection;
  inspection.passed = false;
  return inspection;
}

// The drive sdb as the fixture observes it.
V2TargetIdentityV2 sdbIdentity() {
  // The identity is built from constants alone, so its digests are equal in each call and plans
  // made from it can be compared. Its device number is 2048 on purpose distinct from the 2049 in
  // the carrier facts below: a manifest that shows 2049 has taken it from the facts. The serial
  // digest of 64 times 'a' is what the planned record later names as the target's identity.
  return V2TargetIdentityV2::make({.wholeDisk = "sdb",
                                  .usbModel = "Stick",
                                  .serialSHA256 = std::string(64, 'a'),
                                  .vendorID = 1,
                                  .productID = 2,
                                  .usbLocationID = 3,
                                  .usbRegistryID = 4,
                                  .mediaRegistryID = 5,
                                  .rawRdev = 2048,
                                  .blockRdev = 2048,
                                  .exactBytes = 3 * kGiB,
                                  .logicalSectorBytes = 512,
                                  .physicalSectorBytes = std::nullopt,
                                  .whole = true,
                                  .external = true,
                                  .removable = true,
                                  .writable = true,
                                  .nonvirtual = true,
                                  .children = {{"sdb1", 6, 3 * kGiB - 1048576}}});
}

// The drive the fixture's inspections name.
InspectedDrive inspectedSdb() { return {"sdb", std::string(64, 'a'), std::string(64, 'b'), 4'000'000'000}; }

// Sabrette's output: the drive it read, its two authorization lines, then
// the guest console.
std::string sabretteOutput(const Inspection& inspection, const InspectedDrive& drive = inspectedSdb()) {
  // The header line is there even for an empty drive, so the decoded listing is never empty in a
  // report made here. An empty listing in a read report then means that the reader set the listing
  // aside, as it does for a journal that needs replaying.
  std::string listing = "MORVE_EXISTING_METADATA_V1\n";
  for (const std::string& each : inspection.records) listing += each + "\n";
  const std::string encoded = base64Encode(asBytes(listing));
  // The parts follow the order of a real run: the drive's line first, then the authorization, then
  // the guest's console with its listing, capacity, identifiers and verdict. Tests cut or double
  // single lines of this text, so each part must stay a line of its own.
  std::string out = drive.line() + "\n";
  out += "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\nAPPEND_READ_STATE READ_AUTHORIZATION_PASS\n";
  // This one console line ends in CR LF, as a serial console may send it, while the rest ends in
  // LF. It gives the reader something to normalise, which the first report test checks by looking
  // for a leftover carriage return.
  out += "Linux version 6.1 (guest)\r\n" + ev::eventLine(ev::kOldManifestBegin) + "\n";
  // The base64 text is broken into lines of 76 characters, and substr gives the shorter remainder
  // at the end. The header with the TRAILER record is 88 bytes, so 120 characters: one line of 76
  // and one of 44. The reader has to join them again before decoding.
  for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\n";
  out += ev::eventLine(ev::kOldManifestEnd) + "\n";
  // Free blocks and block size come from the test, the inode count is fixed at 100000. The reader
  // returns these three numbers as one AppendFreeSpace.
  out += ev::eventLine(std::string(ev::kCapacity) + " FREE_BLOCKS=" + std::to_string(inspection.freeBlocks) +
                       " BLOCK_SIZE=" + inspection.blockSize + " FREE_INODES=100000") +
         "\n";
  // Identifiers stand after the capacity line and outside the encoded listing, one to a line, and
  // before the verdict.
  for (const std::string& identifier : inspection.identifiers) out += identifier + "\n";
  // A pass takes two lines, the marker of the first phase and then the overall result. The report
  // test removes the first one alone and expects a refusal, so the order and the separate lines
  // matter.
  if (inspection.passed) {
    out += ev::eventLine(append_phase::kPhases.front().passMarker) + "\n" + ev::eventLine(ev::kResultPass) + "\n";
  }
  return out;
}

// The SMPTE package reduced by its notes.txt, the default source of the fixture. The full package
// is used where the registered documents are compared, which shows there that such a text file is
// not registered as a document.
testing::PackageFiles smpteWithoutNotes() {
  testing::PackageFiles files = testing::dcpPackage(testing::DcpStandard::smpte);
  files.erase("notes.txt");
  return files;
}

// Shared helpers for the tests that need files: a package on disk, a report on disk and the
// options that name both. gtest makes a new fixture object for each test, so the files of one test
// do not meet those of another.
class AppendModeTest : public ::testing::Test {
 protected:
  // The package is written at the moment of the call. Tables of cases call this while they are
  // being built, so all their packages exist before the first case runs, and a name used twice
  // writes the same folder again. Giving two packages the same `folder` makes one parent that
  // holds two DCPs.
  fs::path package(const std::string& name, const testing::PackageFiles& files = smpteWithoutNotes(),
                   const std::string& folder = "source") {
    const fs::path path = folder_.path() / folder / name;
    testing::writePackage(path, files);
    return path;
  }

  // The default name is overwritten by the next call. Where several reports of differing content
  // are prepared before the first is read, each needs its own name, or the last one written would
  // stand in every case.
  std::string report(const Inspection& inspection, const std::string& name = "inspection.txt") {
    const fs::path path = folder_.path() / name;
    testing::writeFile(path, sabretteOutput(inspection));
    return path.string();
  }

  // The target and file system match the fixture's inspections, so a refusal comes from the source
  // or the report. An empty `inspection` suits callers that hand the result to checkAppendSource,
  // which judges the DCP without a report.
  AppendOptions options(const fs::path& source, const std::string& inspection) {
    AppendOptions given;
    given.source = source.string();
    given.target = "sdb";
    given.inspection = inspection;
    given.filesystem = "ext3";
    return given;
  }

  testing::TemporaryFolder folder_{"marnock-append"};
};

// "<code>" of the refusal `action` raises, or "ACCEPTED".
std::string refusalCode(const std::function<void()>& action) {
  // The code is what stands before the first colon: "APPEND_SOURCE_CHANGED: x" gives
  // "APPEND_SOURCE_CHANGED". A text without a colon is returned whole, since find then gives npos.
  // Just a Refusal is caught; another exception goes on to gtest and fails the test instead of
  // passing for a refusal.
  try {
    action();
  } catch (const Refusal& refusal) {
    const std::string text = refusal.what();
    return text.substr(0, text.find(':'));
  }
  return "ACCEPTED";
}

// Parsing alone is tested here, with no file and no drive. Lines out of form raise UsageError,
// which is a different type from the Refusal that a bad source or report raises, and the program
// ends with a different status for the two.
TEST(AppendOptionsTest, RefusesCommandLinesOutOfForm) {
  using Line = std::vector<std::string_view>;
  // The elements are views of string literals, which live as long as the program, so the lines can
  // be copied and kept freely.
  const Line valid{"--source", "/s/FEATURE", "--target", "sdb", "--inspection", "/r.txt", "--filesystem", "ext2"};
  const AppendOptions parsed = parseAppendOptions(valid);
  EXPECT_EQ(parsed.source, "/s/FEATURE");
  EXPECT_EQ(parsed.target, "sdb");
  EXPECT_EQ(parsed.inspection, "/r.txt");
  EXPECT_EQ(parsed.filesystem, "ext2");
  EXPECT_FALSE(parsed.checkOnly);
  EXPECT_FALSE(parsed.awaitGo);
  // The flag goes onto a copy, which leaves `valid` as parsed above. --await-go takes no value.
  Line awaiting = valid;
  awaiting.push_back("--await-go");
  EXPECT_TRUE(parseAppendOptions(awaiting).awaitGo);
  // Without a report Marnock runs the inspection itself.
  EXPECT_EQ(parseAppendOptions(Line{"--source", "/s", "--target", "sdb", "--filesystem", "ext3"}).inspection, "");
  // Help is accepted although the target and the file system are not given. It must therefore be
  // recognised before the required options are asked for, or a person asking for help would get a
  // usage error.
  EXPECT_TRUE(parseAppendOptions(Line{"--source", "/s", "--help"}).help);

  // Apart from the empty line, each row is a good command line with one thing wrong, so the throw
  // can be traced to that one thing. "one device root" gives --dev-root alone, while the program
  // tests further down give it together with --sysfs-root and --boot-id-file and are accepted. The
  // target rows keep paths and capitals out of a name that is later used to find a device.
  const std::vector<std::pair<const char*, Line>> refused{
      {"nothing", Line{}},
      {"no source", Line{"--target", "sdb", "--filesystem", "ext3"}},
      {"no target", Line{"--source", "/s", "--filesystem", "ext3"}},
      {"no filesystem", Line{"--source", "/s", "--target", "sdb"}},
      {"ext4", Line{"--source", "/s", "--target", "sdb", "--filesystem", "ext4"}},
      {"two targets", Line{"--source", "/s", "--target", "sdb", "--target", "sdc", "--filesystem", "ext3"}},
      {"an empty value", Line{"--source", "", "--target", "sdb", "--filesystem", "ext3"}},
      {"an empty report", Line{"--source", "/s", "--target", "sdb", "--inspection", "", "--filesystem", "ext3"}},
      {"two reports", Line{"--source", "/s", "--target", "sdb", "--inspection", "/r", "--inspection", "/q",
                           "--filesystem", "ext3"}},
      {"a MORV option", Line{"--source", "/s", "--target", "sdb", "--filesystem", "ext3", "--mode", "Serial"}},
      {"one device root", Line{"--source", "/s", "--target", "sdb", "--filesystem", "ext3", "--dev-root", "/d"}},
      {"a target path", Line{"--source", "/s", "--target", "../../etc/x", "--filesystem", "ext3"}},
      {"a target in capitals", Line{"--source", "/s", "--target", "SDB", "--filesystem", "ext3"}},
      {"a batch that is no UUID", Line{"--source", "/s", "--target", "sdb", "--filesystem", "ext3", "--batch", "b1"}},
      {"an operation that is no UUID",
       Line{"--source", "/s", "--target", "sdb", "--filesystem", "ext3", "--operation", "../x"}},
  };
  // `what` is printed with a failure, since the line itself would not say which rule was expected
  // to refuse it.
  for (const auto& [what, line] : refused) EXPECT_THROW(parseAppendOptions(line), UsageError) << what;
}

TEST_F(AppendModeTest, ReadsTheInspectorsReportAndRefusesOneThatDidNotPass) {
  // The lambda builds the inspection in place, because the test needs a record and a free-block
  // count at once and the small makers above set one thing each.
  const InspectorReport read = readInspectorReport(report([] {
    Inspection inspection = holding({record("TRAILER")});
    inspection.freeBlocks = 1234;
    return inspection;
  }()));
  // 1234 is what the test set, 4096 is the default block size, and 100000 is the inode count
  // sabretteOutput prints. The three come back in that order.
  EXPECT_EQ(read.freeSpace, (AppendFreeSpace{1234, 4096, 100000}));
  EXPECT_EQ(toText(read.listing), "MORVE_EXISTING_METADATA_V1\n" + record("TRAILER") + "\n");
  EXPECT_EQ(read.transcript.find('\r'), std::string::npos) << "read with LF line ends, as the broker reads it";

  // The passing text that the refused reports are made from. As it is accepted unedited, a refusal
  // below is due to the edit.
  const std::string passed = sabretteOutput({});
  // The first occurrence of `from` is replaced. If the text did not contain it, find would give
  // npos and replace would throw std::out_of_range, so an anchor that no longer matches ends the
  // test with an error instead of leaving an unedited report behind.
  const auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = passed;
    text.replace(text.find(from), from.size(), to);
    // The file name carries the hash of the edited text. The cases are written out together before
    // any is read, so differing edits need differing files; two equal edits share one file with
    // the same content.
    const fs::path path = folder_.path() / ("edited-" + std::to_string(std::hash<std::string>{}(text)));
    testing::writeFile(path, text);
    return path.string();
  };
  // The overall pass line with its line end, used below as the place where failures are put in.
  // With the line end included, the edit replaces a whole line and leaves no empty one.
  const std::string pass = ev::eventLine(ev::kResultPass) + "\n";
  struct Case {
    const char* what;
    std::string path;
    const char* code;
  };
  // The rows fall into three groups: a report that cannot be read, a verdict that is absent or
  // contradicted, and a body out of form. The pass must be a line of its own, so "echo " before it
  // is refused, and a failure line next to a pass wins over the pass. The drive must be named
  // exactly once: with no line nothing ties the report to a drive, and with two it would be
  // unclear which drive was read.
  const std::vector<Case> cases{
      {"no report named", "", "APPEND_INSPECTION_MISSING"},
      {"no such file", (folder_.path() / "nowhere.txt").string(), "APPEND_INSPECTION_UNREADABLE"},
      {"a folder", folder_.path().string(), "APPEND_INSPECTION_UNREADABLE"},
      {"no pass line", report(unpassed(), "unpassed.txt"), "APPEND_INSPECTION_INVALID"},
      {"the pass line inside a longer one", edited(pass, "echo " + pass), "APPEND_INSPECTION_INVALID"},
      {"a failure line", edited(pass, pass + "APPEND_READ_FAILED identity\n"), "APPEND_INSPECTION_INVALID"},
      {"a guest failure beside the pass", edited(pass, "NATIVE_APPEND_EVENT FAIL=CAPACITY_UNREADABLE\n" + pass),
       "APPEND_INSPECTION_INVALID"},
      {"the pass without the inspection's marker", edited("NATIVE_APPEND_EVENT INSPECTION_PASS\n", ""),
       "APPEND_INSPECTION_INVALID"},
      {"no authorization", edited("APPEND_READ_STATE READ_AUTHORIZATION_PASS\n", ""), "APPEND_INSPECTION_INVALID"},
      {"no listing", edited(ev::eventLine(ev::kOldManifestEnd) + "\n", ""), "APPEND_INSPECTION_INVALID"},
      {"an unknown block size", report(withBlockSize("8192"), "block.txt"), "APPEND_INSPECTION_INVALID"},
      {"a listing out of form", report(holding({record("/absolute")}), "absolute.txt"),
       "APPEND_INSPECTION_INVALID"},
      {"no drive named", edited(inspectedSdb().line() + "\n", ""), "APPEND_INSPECTION_INVALID"},
      {"two drives named", edited(inspectedSdb().line() + "\n", inspectedSdb().line() + "\n" +
                                                                    inspectedSdb().line() + "\n"),
       "APPEND_INSPECTION_INVALID"},
      {"the drive's line out of form", edited(" bytes=", " bytes=-"), "APPEND_INSPECTION_INVALID"},
  };
  // The files were written when the table was built, so this loop just reads them. All refusals
  // over content share one code, and `what` tells the cases apart in a failure.
  for (const Case& c : cases) EXPECT_EQ(refusalCode([&] { readInspectorReport(c.path); }), c.code) << c.what;
  EXPECT_EQ(readInspectorReport(report({}, "named.txt")).drive, inspectedSdb());

  // The guest's own reason reaches the user; a reason that is not one of
  // its words does not.
  struct Reason {
    std::string failure;
    std::string said;
  };
  // The first failure is the one reported: JOURNAL_RECOVERY_REQUIRED followed by FSCK names the
  // journal, and the second failure makes it a refusal, whereas the journal reason alone is
  // accepted further down. "x y" is not a single word, so the text ends after "failed" and what
  // the guest printed is not repeated.
  const std::vector<Reason> reasons{
      {"NATIVE_APPEND_EVENT FAIL=FILESYSTEM_ERRORS\n", "the inspection guest failed: FILESYSTEM_ERRORS"},
      {"NATIVE_APPEND_EVENT FAIL=JOURNAL_RECOVERY_REQUIRED\nNATIVE_APPEND_EVENT FAIL=FSCK\n",
       "the inspection guest failed: JOURNAL_RECOVERY_REQUIRED"},
      {"NATIVE_APPEND_EVENT FAIL=x y\n", "the inspection guest failed"},
  };
  for (const Reason& r : reasons) {
    // The overall pass gives way to the reason and the failing result, while the inspection
    // phase's own marker stays in the text. That marker must not be enough to accept the report.
    const std::string path = edited(pass, r.failure + ev::eventLine(ev::kResultFail) + "\n");
    try {
      readInspectorReport(path);
      ADD_FAILURE() << "accepted " << r.failure;
    } catch (const Refusal& refusal) {
      // The whole text is compared, not just the code, since the point here is which words follow
      // it.
      EXPECT_EQ(std::string(refusal.what()), "APPEND_INSPECTION_INVALID: " + r.said);
    }
  }

  // The reason in words comes first for the person.
  try {
    // words() is the form for a person, what() the form with the code. Both come from the same
    // refusal, so a caller can print either one without reading the report again.
    readInspectorReport(edited(pass, "NATIVE_APPEND_EVENT FAIL=FILESYSTEM_ERRORS\n" + ev::eventLine(ev::kResultFail) + "\n"));
    ADD_FAILURE() << "accepted a drive whose file system records errors";
  } catch (const Refusal& refusal) {
    EXPECT_EQ(refusal.words(), "The drive's inspection refused it: its file system records errors. Nothing was written.");
  }

  // A DCP on the drive that a copy left unfinished, and a DCP document the
  // inspection could not read whole, are refused in words that name the
  // file and its sizes; the machine form keeps the code.
  struct HeldDcp {
    // The inspection's line naming the file, and its reason.
    std::string line;
    std::string_view reason;
    std::string code;
    std::string words;
  };
  // The text around the finding is the same for all unfinished DCPs; the finding in the middle
  // names the file and the sizes. Keeping the parts separate lets one phrase be checked in the
  // coded form and in the sentence.
  const std::string head = "The drive holds a DCP that was not copied to the end (";
  const std::string tail =
      "), as a cancelled or interrupted MORV leaves it: a cinema server would fail to ingest the drive. Nothing was "
      "written. Write the drive again with a MORV before appending to it.";
  // The row takes the inspection's line from unfinishedDcpLine itself, so writer and reader of
  // that line are tested against each other. `found` is expected twice, after the code and inside
  // the sentence.
  const auto unfinished = [&](const ev::UnfinishedDcpFile& file, const std::string& found) {
    return HeldDcp{ev::unfinishedDcpLine(file), ev::kExistingDcpUnfinished, "APPEND_EXISTING_DCP_UNFINISHED: " + found,
                   head + found + tail};
  };
  // The same pairing for a document that could not be read. Its sentence gives two consequences,
  // because an unread document leaves open whether the old DCP is complete and also whether the
  // new one is already there.
  const auto unreadable = [](const ev::UnreadableDcpDocument& document, const std::string& found) {
    return HeldDcp{ev::unreadableDocumentLine(document), ev::kExistingDocumentUnreadable,
                   "APPEND_EXISTING_DOCUMENT_UNREADABLE: " + found,
                   "The drive holds a DCP document the inspection could not read whole (" + found +
                       "): it cannot prove that DCP complete, nor that the new DCP is not on the drive already. "
                       "Nothing was written. Move that DCP off the drive, or write the drive again with a MORV, "
                       "before appending to it."};
  };
  using ListedBy = ev::UnfinishedDcpFile::ListedBy;
  const std::vector<HeldDcp> held{
      unfinished({"FILM/j2c_picture.mxf", 16ULL << 20, 1616ULL << 20},
                 "FILM/j2c_picture.mxf holds 16.0 MiB of the 1616.0 MiB its packing list gives"),
      unfinished({"FILM/wav\nsound.mxf", std::nullopt, 4096},
                 "FILM/wav\\u000asound.mxf, which its packing list names, is not on the drive"),
      unfinished({"j2c.mxf", 2000, 1000}, "j2c.mxf holds 2000 bytes where its packing list gives 1000 bytes"),
      unfinished({"FILM/PKL_a.xml", 303, 4096, ListedBy::assetMap},
                 "FILM/PKL_a.xml holds 303 bytes of the 4096 bytes its asset map gives"),
      unfinished({"FILM/PKL_a.xml", std::nullopt, 4096, ListedBy::assetMap},
                 "FILM/PKL_a.xml, which its asset map names, is not on the drive"),
      unreadable({"FILM/ASSETMAP.xml", (16ULL << 20) + 1},
                 "FILM/ASSETMAP.xml is 16777217 bytes long, more than the 16777216 bytes (16 MiB) the inspection "
                 "reads of one"),
      unreadable({"FILM/PKL\n.xml", 303},
                 "FILM/PKL\\u000a.xml (303 bytes) could not be read whole as the DCP document it is named for"),
  };
  // Each finding is read twice: with the line that names the file, and then with the reason alone.
  for (const HeldDcp& h : held) {
    // The three lines stand in the order file, reason, result, in place of the pass.
    const std::string path =
        edited(pass, h.line + "\n" + ev::failLine(h.reason) + "\n" + ev::eventLine(ev::kResultFail) + "\n");
    try {
      readInspectorReport(path);
      ADD_FAILURE() << "accepted " << h.line;
    } catch (const Refusal& refusal) {
      EXPECT_EQ(std::string(refusal.what()), h.code);
      EXPECT_EQ(refusal.words(), h.words);
    }
    // Without the line that names the file there is nothing to tell the person, so the reason
    // alone falls back to the general code. The specific code thus comes with a file and its
    // sizes.
    EXPECT_EQ(refusalCode([&] {
                readInspectorReport(
                    edited(pass, ev::failLine(h.reason) + "\n" + ev::eventLine(ev::kResultFail) + "\n"));
              }),
              "APPEND_INSPECTION_INVALID")
        << "the reason without the file it names: " << h.reason;
  }

  // A journal to replay, and nothing else, is the daemon's to bring back:
  // the report names the drive and lists nothing.
  const InspectorReport journal = readInspectorReport(
      edited(pass, "NATIVE_APPEND_EVENT FAIL=JOURNAL_RECOVERY_REQUIRED\n" + ev::eventLine(ev::kResultFail) + "\n"));
  // This reason alone does not raise a refusal; the report is returned with a flag. A caller must
  // look at the flag before it relies on the listing or the free space.
  EXPECT_TRUE(journal.journalRecoveryRequired);
  EXPECT_EQ(journal.drive, inspectedSdb());
  // The text still carries the encoded listing with its header line, yet the result holds none of
  // it. What was listed before the journal is replayed may change with the replay.
  EXPECT_TRUE(journal.listing.empty());
  EXPECT_FALSE(readInspectorReport(report({}, "clean.txt")).journalRecoveryRequired);
}

// An inspection is taken only for the drive it read, as connected now: one of
// another disk, serial or size, or from before the drive was connected
// again, is refused with what it read.
TEST_F(AppendModeTest, TakesAnInspectionOnlyForTheDriveItRead) {
  // This stands for the drive as observed now, against which the inspected values are compared.
  const V2TargetIdentityV2 observed = sdbIdentity();
  // All four values are taken from the observation, so the accepted case needs no constants, and
  // each row below departs from it in one value.
  const InspectedDrive same{"sdb", observed.serialSHA256(), observed.generationDigest(), observed.exactBytes()};
  EXPECT_NO_THROW(checkInspectedDrive(same, "sdb", observed));
  // `drive` is a copy, so the changes do not add up from row to row.
  const auto changed = [&](auto change) {
    InspectedDrive drive = same;
    change(drive);
    return drive;
  };
  struct Case {
    const char* what;
    InspectedDrive inspected;
    const char* code;
    const char* says;
  };
  // The codes separate two situations. A differing disk name, serial or size means another drive
  // was read. A differing generation alone means the same drive was connected again since, so the
  // inspection is stale and is to be repeated. The size row adds 512 bytes, one logical sector:
  // 3221225984 against 3221225472.
  const std::vector<Case> cases{
      {"another disk's", changed([](InspectedDrive& d) { d.wholeDisk = "sdc"; }), "APPEND_INSPECTION_OF_ANOTHER_DRIVE",
       "the inspection read sdc, not sdb; inspect sdb with the read inspector"},
      {"another serial's", changed([](InspectedDrive& d) { d.serialSHA256 = std::string(64, 'c'); }),
       "APPEND_INSPECTION_OF_ANOTHER_DRIVE", "a drive of another serial number than sdb now"},
      {"another size's", changed([](InspectedDrive& d) { d.bytes += 512; }), "APPEND_INSPECTION_OF_ANOTHER_DRIVE",
       "bytes; sdb now holds"},
      {"before a reconnection", changed([](InspectedDrive& d) { d.generationDigest = std::string(64, 'd'); }),
       "APPEND_INSPECTION_STALE", "sdb was connected again since it was inspected; inspect it again"},
  };
  for (const Case& c : cases) {
    try {
      checkInspectedDrive(c.inspected, "sdb", observed);
      ADD_FAILURE() << "accepted " << c.what;
    } catch (const Refusal& refusal) {
      const std::string said = refusal.what();
      // The code must stand at the start with its colon; the explanation is searched for as a
      // part, as it continues with values of the drive.
      EXPECT_TRUE(said.starts_with(std::string(c.code) + ": ")) << c.what << ": " << said;
      EXPECT_NE(said.find(c.says), std::string::npos) << c.what << ": " << said;
    }
  }
}

// The documents go to the broker as evidence beside the frozen manifest, so path, size and digest
// must agree between the two. The test covers both standards, then a change after freezing, then
// the size bound.
TEST_F(AppendModeTest, RegistersEveryXmlDocumentOfThePackageWithItsFrozenBytes) {
  struct Case {
    testing::DcpStandard standard;
    std::set<std::string> registered;
  };
  const std::vector<Case> cases{
      {testing::DcpStandard::smpte,
       {"FEATURE/ASSETMAP.xml", "FEATURE/" + testing::packingListPath(), "FEATURE/" + testing::compositionPath()}},
      // The Interop asset map has no extension; the subtitle is no document
      // of the check.
      {testing::DcpStandard::interop,
       {"FEATURE/ASSETMAP", "FEATURE/" + testing::packingListPath(), "FEATURE/" + testing::compositionPath()}},
  };
  // Each standard gets its own folder, because the two packages share file names and leftovers of
  // the first would belong to the second.
  for (const Case& c : cases) {
    const testing::TemporaryFolder scratch("marnock-append-documents");
    const fs::path dcp = scratch.path() / "FEATURE";
    testing::writePackage(dcp, testing::dcpPackage(c.standard));
    // checkAppendSource validates and freezes the DCP and reads its documents. No report is given,
    // so nothing here depends on a drive.
    const AppendSource source = checkAppendSource(options(dcp, ""));
    std::set<std::string> paths;
    for (const auto& [path, bytes] : source.documents) {
      paths.insert(path);
      // A search by path through the manifest's entries. The pointer stays null if none matches,
      // and the ASSERT below stops the test before it would be followed.
      const Json* entry = nullptr;
      for (const Json& each : source.frozen.manifest.document.at("included").at("entries")) {
        if (each.at("path") == path) entry = &each;
      }
      ASSERT_NE(entry, nullptr) << path;
      EXPECT_EQ(entry->at("size_bytes").get<std::uint64_t>(), bytes.size()) << path;
      EXPECT_EQ(entry->at("sha256").get<std::string>(), sha256Hex(ByteView(bytes))) << path;
      // Paths begin with the DCP's folder, as they will on the target, while the package's own
      // table has no folder. Cutting the 8 characters of "FEATURE/" gives the key, and at() throws
      // for a path the package does not have.
      EXPECT_EQ(toText(bytes), testing::dcpPackage(c.standard).at(path.substr(std::string("FEATURE/").size())));
    }
    // Equal sets mean that no expected document is left out and that nothing else, such as the
    // notes or a subtitle, is registered.
    EXPECT_EQ(paths, c.registered);
    // What the broker's collision check finds in them.
    const std::set<std::string> identifiers =
        AppendPreflight::sourceIdentifiers(source.frozen.manifest.bytes, source.documents);
    // The collision check works from the manifest's bytes and these documents. If one of the two
    // identifiers were not found, a DCP already on the drive could pass as new.
    EXPECT_TRUE(identifiers.contains(testing::kCompositionId));
    EXPECT_TRUE(identifiers.contains(testing::kPackingListId));
  }

  // A document that changes after the source was frozen is refused.
  const fs::path dcp = package("CHANGING");
  // The manifest is frozen first; the file is changed after it, and the documents are then read
  // once more against the same manifest.
  const AppendSource frozen = checkAppendSource(options(dcp, ""));
  // One added space leaves the XML as it was in meaning, but not the size and the digest. The
  // comparison is on bytes, so even this is a change.
  testing::writeFile(dcp / "ASSETMAP.xml", testing::dcpPackage(testing::DcpStandard::smpte).at("ASSETMAP.xml") + " ");
  EXPECT_EQ(refusalCode([&] { sourceDocuments(frozen.frozen.manifest, frozen.frozen.layout.base); }),
            "APPEND_SOURCE_CHANGED");

  // Documents the broker's register request cannot carry are refused
  // before anything is asked of it.
  for (const auto& [size, code] : {std::pair<std::size_t, const char*>{150'000, "ACCEPTED"},
                                   std::pair<std::size_t, const char*>{190'000, "APPEND_SOURCE_DOCUMENTS_BOUND"}}) {
    // The bound lies between the two sizes, so 150 000 characters of filler pass and 190 000 do
    // not. The test pins down that a bound exists and its code, not its exact value.
    const testing::TemporaryFolder scratch("marnock-append-large");
    testing::PackageFiles files = smpteWithoutNotes();
    // A comment after the root element is still well-formed XML, so the document grows without
    // becoming malformed. If it were malformed, the refusal could have another reason.
    files.at(testing::compositionPath()) += "<!--" + std::string(size, 'x') + "-->\n";
    testing::writePackage(scratch.path() / "LARGE", files);
    // Frozen directly, without checkAppendSource, so that what is under test is the bound in
    // sourceDocuments and not the validation of the DCP. The last argument chooses ext3, as planOf
    // below passes its ext2 flag there.
    const auto large = V2ReferenceManifestWriter::freeze(scratch.path().string(), {"LARGE"}, Uuid::random(), false);
    EXPECT_EQ(refusalCode([&] { sourceDocuments(large, scratch.path().string()); }), code) << size;
  }
}

TEST_F(AppendModeTest, RefusesAnInvalidDcpOneAlreadyOnTheDriveAndOneThatDoesNotFit) {
  // The asset map is cut inside its first tag. An XML reader must fail on it, whatever the rest of
  // the package holds.
  testing::PackageFiles broken = smpteWithoutNotes();
  broken.at("ASSETMAP.xml") = "<AssetMap";
  package("FIRST", smpteWithoutNotes(), "two");
  package("SECOND", smpteWithoutNotes(), "two");
  struct Case {
    const char* what;
    fs::path source;
    Inspection inspection;
    const char* code;
  };
  // The table runs from what passes to what is refused by source, by collision, by room and by
  // name. 16 384 blocks of 4096 bytes are 64 MiB, exactly the reserve, so nothing is left for the
  // DCP itself. The foreign identifier and the TRAILER folder show that a filled drive is no
  // obstacle by itself. The reserved names are refused with a passing report of an empty drive, so
  // the name alone decides.
  const std::vector<Case> cases{
      {"fits", package("FEATURE"), holding({record("TRAILER"), record("TRAILER/a.mxf", "F")}), "ACCEPTED"},
      {"an invalid DCP", package("BROKEN", broken), {}, "DCP_XML_MALFORMED"},
      {"a folder of two DCPs", folder_.path() / "two", {}, "APPEND_SOURCE_NOT_ONE_DCP"},
      {"its composition on the drive", package("FEATURE"), listing({testing::kCompositionId}),
       "APPEND_ALREADY_ON_TARGET"},
      {"its asset map's identifier on the drive", package("FEATURE"),
       listing({"urn:uuid:77777777-7777-4777-8777-777777777777"}), "APPEND_ALREADY_ON_TARGET"},
      {"a top-level entry of its name in another case", package("FEATURE"), holding({record("feature")}),
       "APPEND_ALREADY_ON_TARGET"},
      {"the free space of the reserve alone", package("FEATURE"), withFreeBlocks(16'384), "APPEND_DOES_NOT_FIT"},
      {"another DCP's identifier", package("FEATURE"), listing({"urn:uuid:99999999-9999-4999-8999-999999999999"}),
       "ACCEPTED"},
      // Names the drive keeps for itself, refused before anything is read.
      {"a DCP named lost+found", package("lost+found"), {}, "APPEND_DESTINATION_RESERVED"},
      {"a DCP named like an append's staging", package(".morve-append-8f7c7a3e-0d6f-4c1c-9a53-2b1f8a0c3d11"), {},
       "APPEND_DESTINATION_RESERVED"},
  };
  for (const Case& c : cases) {
    // The default file name is reused here, which works because each report is read before the
    // next turn writes its own.
    const std::string inspection = report(c.inspection);
    // C++ leaves open which of the two arguments is evaluated first. It does not matter, since the
    // reports in this table can all be read, so a refusal comes from the source or from the
    // comparison.
    EXPECT_EQ(refusalCode([&] { checkAgainstDrive(checkAppendSource(options(c.source, "")), readInspectorReport(inspection)); }),
              c.code)
        << c.what;
  }
}

using MarnockRun = testing::ProgramRun;

// The first word is the program's own name, as in any argument list, and "append" selects the
// mode. The environment consists of PATH alone, so settings of the developer's shell do not reach
// the program.
MarnockRun runMarnockAppend(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {MORVE_TEST_MARNOCK, "append"});
  return testing::runProgram(MORVE_TEST_MARNOCK, arguments, {"PATH=/usr/bin:/bin"});
}

// Marnock itself, outside any bundle: every refusal comes before it looks
// for the product, so before any broker is asked and before its work
// folder is made.
TEST_F(AppendModeTest, MarnockRefusesBeforeAnythingIsWrittenOrAskedWithTheReasonAnd65) {
  // One good DCP serves several rows, and the broken one is an added package. The program is run
  // as a process, so exit statuses and printed text are tested, which the function tests above
  // cannot do.
  const fs::path dcp = package("FEATURE");
  testing::PackageFiles broken = smpteWithoutNotes();
  // The asset map still names the picture file that is taken out here, so the package is refused
  // for an absent asset.
  broken.erase("picture.mxf");
  struct Case {
    const char* what;
    fs::path source;
    std::string inspection;
    int status;
    std::string says;
  };
  // The order of checks can be read off the rows. A source that does not exist is refused as such
  // even with no inspection given, so the source comes first. Two rows end with kExitUnavailable:
  // the first fails for want of an inspector, while the last has passed the comparison with the
  // drive, as its text shows, and fails only when the product is needed.
  const std::vector<Case> cases{
      // Without a report Marnock would run the product's own inspector.
      {"no inspection outside the product", dcp, "", kExitUnavailable, "MARNOCK_FAIL "},
      // The DCP is judged first, whatever the drive.
      {"an invalid DCP without an inspection", folder_.path() / "nowhere", "", kExitRefused,
       "APPEND_REFUSED SOURCE_UNAVAILABLE: "},
      {"a failed inspection", dcp, report(unpassed(), "failed.txt"), kExitRefused,
       "APPEND_REFUSED APPEND_INSPECTION_INVALID: "},
      {"an asset missing", package("MISSING", broken), report({}), kExitRefused, "APPEND_REFUSED "},
      {"already on the drive", dcp, report(listing({testing::kPackingListId}), "same.txt"), kExitRefused,
       "APPEND_REFUSED APPEND_ALREADY_ON_TARGET: FEATURE (the target already holds " + testing::kPackingListId + ")"},
      {"too large", dcp, report(withFreeBlocks(100), "full.txt"), kExitRefused,
       "APPEND_REFUSED APPEND_DOES_NOT_FIT: FEATURE needs more than the drive's 100 free blocks"},
      // Past every check: the product is not around this Marnock.
      {"accepted", dcp, report({}), kExitUnavailable, "is not on the drive and fits its free space"},
  };
  for (const Case& c : cases) {
    // The folder is not created here and not removed between rows, so a folder made by any run
    // would be noticed at once.
    const fs::path work = folder_.path() / "work";
    std::vector<std::string> arguments{"--source", c.source.string(), "--target", "sdb", "--filesystem", "ext3",
                                       "--work", work.string()};
    // The option is left out when there is no report. An empty value would be a usage error and
    // would end the run before the source was looked at.
    if (!c.inspection.empty()) arguments.insert(arguments.end(), {"--inspection", c.inspection});
    const MarnockRun run = runMarnockAppend(arguments);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_FALSE(fs::exists(work)) << c.what << ": nothing is written";
    EXPECT_FALSE(run.hasLineStartingWith("APPEND_PASS")) << c.what;
  }
  // With --check-only the run ends with 0 although no product surrounds the program. The same
  // arguments without the flag end as unavailable in the table above, so the check is complete
  // before the product is looked for.
  const MarnockRun checked =
      runMarnockAppend({"--source", dcp.string(), "--target", "sdb", "--filesystem", "ext3", "--inspection",
                        report({}), "--check-only"});
  EXPECT_EQ(checked.status, 0) << checked.output;

  // The usage text is compared with appendUsage() itself, so it can be reworded in one place. The
  // order of the two ways to call it is tested by position: the first find must lie before the
  // second.
  const MarnockRun help = runMarnockAppend({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find(std::string(appendUsage())), std::string::npos) << help.output;
  // The one command from a DCP and a drive comes first, then the road with
  // an inspection made before.
  const std::size_t one = help.output.find("  Marnock append --source DIR --target NAME --filesystem FS\n");
  const std::size_t made = help.output.find("--inspection REPORT;");
  EXPECT_NE(one, std::string::npos) << help.output;
  EXPECT_NE(made, std::string::npos) << help.output;
  EXPECT_LT(one, made) << help.output;
  // An option without its value is a usage error and gets the status for that, not the one for a
  // refused DCP or report.
  EXPECT_EQ(runMarnockAppend({"--source"}).status, kExitUsage);
}

// A plan of one target as the MORV mode makes it, over a made identity.
BatchPlan planOf(const fs::path& dcp, bool ext2) {
  // The steps of a frozen source are done by hand here, since planBatchOf expects layout, file
  // system, batch and manifest to agree. The file system appears twice, as text in the options and
  // as a flag in the source, and both are derived from `ext2`.
  Options options;
  options.source = dcp.string();
  options.targets = {"sdb"};
  options.mode = "Serial";
  options.filesystem = ext2 ? "ext2" : "ext3";
  options.label = "APPEND";
  FrozenSource source;
  source.layout = sourceLayout(dcp.string());
  source.ext2 = ext2;
  // The batch is random, so identifiers differ from plan to plan. Tests must read them from the
  // plan they made and cannot compare two plans by them. It has to be set before the manifest is
  // frozen, which takes it as an argument.
  source.batch = Uuid::random();
  source.manifest = V2ReferenceManifestWriter::freeze(source.layout.base, source.layout.roots, source.batch, ext2);
  // The source is moved into the plan, so it must not be used afterwards. One identity for the one
  // target gives a plan with one job, which the callers take with jobs.front().
  return planBatchOf(options, std::move(source), {sdbIdentity()});
}

// Both outputs are built from the same plan, once for each file system, and compared with the
// plan's own values instead of copies of them.
TEST_F(AppendModeTest, BuildsThePhaseManifestAndTheRuntimeClientsConfiguration) {
  const fs::path dcp = package("FEATURE");
  const std::string inspection = report({});
  for (const bool ext2 : {false, true}) {
    AppendOptions given = options(dcp, inspection);
    // The source check and the plan must be told the same file system, since they are made
    // separately here.
    given.filesystem = ext2 ? "ext2" : "ext3";
    const AppendSource source = checkAppendSource(given);
    const BatchPlan plan = planOf(dcp, ext2);
    const PlannedJob& job = plan.jobs.front();
    std::vector<AppendPhaseImage> images;
    for (int phase = 0; phase < 6; ++phase) {
      // The digests are 64 times the phase's own digit, from '0' to '5'. Two images exchanged by
      // mistake would then show up in the comparison, which equal digests would hide.
      images.push_back({"/bundle/initrd-" + std::to_string(phase), std::string(64, static_cast<char>('0' + phase))});
    }
    // Values the plan does not know, such as the device number and the paths. 2049, 3 GiB, 77 and
    // the DCP's path come back below in the carrier arguments, the first one as text there and as
    // a number in the phase's rdev.
    const AppendCarrierFacts facts{1000, 100, 2049, 3 * kGiB, "/dev/sdb", 5, 77, "/bundle/vmlinuz", dcp.string()};
    const std::string profile = profileDigestOf(plan);
    // The profile depends on the file system, so this comparison fails if the flag is lost
    // anywhere on the way into the plan.
    EXPECT_EQ(profile, ext2 ? kProfileExt2SingleMediaDigest : kProfile7FeatureDigest);
    const Json manifest = appendPhaseManifest(job, images, facts, profile);
    EXPECT_EQ(manifest.at("operationId"), job.job.operationId);
    ASSERT_EQ(manifest.at("phases").size(), 6u);

    // Every carrier option but the six the runtime client sets from the
    // broker's transport.
    const std::set<std::string> fromTransport{"--broker-session", "--expected-asid", "--test-socket",
                                              "--test-nonce",     "--initrd",        "--control-share"};
    // 17 options are fixed by the manifest; with the six of the transport they make the 23 of a
    // whole carrier line. An option in neither set would reach the carrier without being checked,
    // so the keys are compared as a whole set below.
    const std::set<std::string> carrierKeys{
        "--operation",      "--target-digest",   "--target-generation", "--profile-digest", "--manifest-digest",
        "--expected-uid",   "--expected-gid",    "--expected-rdev",     "--expected-bytes", "--logical-sector",
        "--kernel",         "--mode",            "--payload-share",     "--test-delay-ms",  "--test-forbid-dev",
        "--test-forbid-ino", "--test-image-path"};
    struct Row {
      int phase;
      const char* mode;
    };
    // Even phases read and odd ones write. Phase 5 is the cleanup, which is prepared with the
    // others although it runs just when there is something to clean up, and it needs to write.
    for (const Row row : {Row{0, "verify"}, Row{1, "write"}, Row{2, "verify"}, Row{3, "write"}, Row{4, "verify"},
                          Row{5, "write"}}) {
      const Json& entry = manifest.at("phases").at(static_cast<std::size_t>(row.phase));
      EXPECT_EQ(entry.at("phase"), row.phase);
      EXPECT_EQ(entry.at("operationId"), job.job.operationId);
      EXPECT_EQ(entry.at("attemptId"), job.job.attemptId);
      EXPECT_EQ(entry.at("initrd"), images[static_cast<std::size_t>(row.phase)].path);
      EXPECT_EQ(entry.at("initrdSHA256"), images[static_cast<std::size_t>(row.phase)].sha256);
      EXPECT_EQ(entry.at("rdev"), 2049u);
      const Json& carrier = entry.at("carrierArguments");
      std::set<std::string> keys;
      for (const auto& [key, value] : carrier.items()) {
        keys.insert(key);
        // Numbers are stored as text, because the values become words of a command line.
        EXPECT_TRUE(value.is_string()) << key;
        EXPECT_FALSE(fromTransport.contains(key)) << key;
      }
      // The set must match exactly. An additional key would be passed on to the carrier, and one
      // that is left out would leave the line short.
      EXPECT_EQ(keys, carrierKeys) << row.phase;
      EXPECT_EQ(carrier.at("--mode"), row.mode);
      EXPECT_EQ(carrier.at("--manifest-digest"), job.manifest.manifestDigest);
      EXPECT_EQ(carrier.at("--profile-digest"), profile);
      EXPECT_EQ(carrier.at("--target-digest"), job.job.target.stableDigest);
      EXPECT_EQ(carrier.at("--target-generation"), job.job.target.generation);
      EXPECT_EQ(carrier.at("--expected-rdev"), "2049");
      EXPECT_EQ(carrier.at("--expected-bytes"), std::to_string(3 * kGiB));
      EXPECT_EQ(carrier.at("--logical-sector"), "512");
      EXPECT_EQ(carrier.at("--payload-share"), dcp.string());
      EXPECT_EQ(carrier.at("--test-forbid-ino"), "77");
    }

    // Just the guest folder is filled in. The test of the client's own readers further down also
    // sets the digests, since there the configuration is judged as a whole.
    Bundle bundle;
    bundle.guest = "/bundle/guest";
    const Json configuration =
        appendConfiguration(plan, source, bundle, "sdb", folder_.path() / "control", "/job/APPEND_PHASES.json");
    // The path is passed through as given and not opened, as no such file exists in this test.
    EXPECT_EQ(configuration.at("append_phase_manifest"), "/job/APPEND_PHASES.json");
    EXPECT_EQ(configuration.at("manifest_digest"), job.manifest.manifestDigest);
    EXPECT_EQ(configuration.at("profile_digest"), profile);
    EXPECT_EQ(configuration.at("s4_slot"), 0);
    EXPECT_EQ(configuration.at("operation_uuid"), job.job.operationId);
    // These members are expected to be absent, not empty. A reader that asks whether a member
    // exists would take an empty one for present.
    for (const char* member : {"canonical_batch", "volume_label_hex", "volume_label_capacity_evidence_sha256"}) {
      EXPECT_FALSE(configuration.contains(member)) << member;
    }
    // The MORV job's context, in mode "append".
    S4JobContext expected = job.context;
    // The context is copied from the job and changed in its mode alone, so the comparison covers
    // the remaining members without listing them. The first check makes sure that the plan really
    // began as "morv", or the assignment after it would prove nothing.
    EXPECT_EQ(expected.mode, "morv");
    expected.mode = "append";
    EXPECT_EQ(S4JobContext::fromJson(configuration.at("s4_job_context")), expected);
    EXPECT_EQ(configuration.at("s4_batch_digest"), expected.freezeDigest);
    // Each registered document's bytes, by its target-side path.
    const Json& documents = configuration.at("append_source_xml");
    // Equal counts together with each source path being found mean that the two sets of paths are
    // the same. The bytes are then compared after strict decoding, so the encoding is tested as
    // well.
    EXPECT_EQ(documents.size(), source.documents.size());
    for (const auto& [path, bytes] : source.documents) {
      ASSERT_TRUE(documents.contains(path)) << path;
      EXPECT_EQ(base64DecodeStrict(documents.at(path).get<std::string>()), bytes) << path;
    }
  }
}

// With the agreed request, the runtime client's configuration asks for the
// foreground with a request the client's own check takes: the plan's
// operation, batch, freeze digest, drive and generation, and the request.
TEST_F(AppendModeTest, TheAgreedRequestBecomesAnActivationRequestTheRuntimeClientTakes) {
  // The test follows the agreement from the plan through the request to the check the client
  // makes, and ends with a request that does not fit.
  const fs::path dcp = package("FEATURE");
  const AppendSource source = checkAppendSource(options(dcp, report({})));
  const BatchPlan plan = planOf(dcp, false);
  const PlannedJob& job = plan.jobs.front();
  const Json planned = appendPlannedRecord(plan);
  // The whole object is compared, so a sixth member would fail as well. Whoever answers the plan
  // sees exactly these five values.
  EXPECT_EQ(planned, (Json{{"operationId", job.job.operationId},
                           {"batchId", plan.spec.batchId},
                           {"batchDigest", plan.batchDigest},
                           {"targetIdentity", std::string(64, 'a')},
                           {"generation", job.token.generationDigest()}}));
  Bundle bundle;
  bundle.guest = "/bundle/guest";
  const Json without = appendConfiguration(plan, source, bundle, "sdb", folder_.path() / "control", "/job/P.json");
  EXPECT_FALSE(without.contains("gui_activation")) << "no request: no hand-over asked";

  // The request's own two values: an identifier and a digest. They are made up here, as the
  // configuration carries them on and does not derive them.
  const AppendGo go{"6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e", std::string(64, 'c')};
  const Json configuration =
      appendConfiguration(plan, source, bundle, "sdb", folder_.path() / "control", "/job/P.json", go);
  // The expected request is the planned record with the two values added. It shows that the
  // configuration asks for the same operation and drive the plan announced.
  Json expected = planned;
  expected["requestId"] = go.requestId;
  expected["requestDigest"] = go.requestDigest;
  EXPECT_EQ(configuration.at("gui_activation"), expected);
  EXPECT_NO_THROW(AppendAuthorizationActivation::checkRequest(configuration));
  // A request of another batch is not this job's.
  Json other = configuration;
  // The change is made to a copy, and in one member: the digest no longer agrees with the batch
  // digest elsewhere in the same configuration. That contradiction is what the check must find.
  other["gui_activation"]["batchDigest"] = std::string(64, 'd');
  EXPECT_THROW(AppendAuthorizationActivation::checkRequest(other), AppendActivationError);
}

// What Marnock writes is what the runtime client's own readers take: the
// configuration and the phase manifest judged before its first broker
// call, and each phase's carrier line, with the broker's transport set
// over the manifest's options, holding exactly the carrier's options.
TEST_F(AppendModeTest, TheRuntimeClientTakesTheConfigurationAndThePhaseManifest) {
  // Writer and reader are joined through files, as in a real run, so a difference in form between
  // the two sides would surface here and not first at a broker.
  const fs::path dcp = package("FEATURE");
  const AppendSource source = checkAppendSource(options(dcp, ""));
  const BatchPlan plan = planOf(dcp, false);
  const PlannedJob& job = plan.jobs.front();
  std::vector<AppendPhaseImage> images;
  // The same digest serves for all images in this test, since the order of the images is covered
  // by the test of the phase manifest.
  for (int phase = 0; phase < 6; ++phase) images.push_back({"/bundle/initrd-" + std::to_string(phase), std::string(64, 'c')});
  const AppendCarrierFacts facts{1000, 100, 2049, 3 * kGiB, "/dev/sdb", 5, 77, "/bundle/vmlinuz", dcp.string()};
  const fs::path phases = folder_.path() / "APPEND_PHASES.json";
  // This file must exist before prepareRun is called, which finds it through the path in the
  // configuration.
  testing::writeFile(phases, appendPhaseManifest(job, images, facts, profileDigestOf(plan)).dump());
  Bundle bundle;
  bundle.guest = "/bundle/guest";
  // One assignment gives the three digests the same value. They need the form of a digest, 64 hex
  // characters, while their content is not compared here.
  bundle.kernelDigest = bundle.writerDigest = bundle.verifierDigest = std::string(64, 'e');
  const fs::path path = folder_.path() / "APPEND_CONFIG.json";
  testing::writeFile(path, appendConfiguration(plan, source, bundle, "sdb", folder_.path() / "control", phases).dump());

  // (Its reading of the whole configuration, with the source share, refuses
  // root, as which these tests may run.)
  const Json configuration = Json::parse(testing::fileText(path));
  EXPECT_EQ(configuration.at("schema"), kConfigurationSchema);
  EXPECT_EQ(configuration.at("authority"), kPhysicalAuthority);
  const std::string& operation = job.job.operationId;
  // The order follows the client: the configuration is checked first, and a run is prepared from
  // it afterwards.
  EXPECT_NO_THROW(AppendDocuments::checkConfiguration(configuration, operation));
  const AppendDocuments::AppendRunPlan run = AppendDocuments::prepareRun(configuration, operation);
  // The binding must name the manifest the plan froze. If it named another, the phases would be
  // bound to a different source.
  EXPECT_EQ(run.binding.sourceDigest, job.manifest.manifestDigest);
  EXPECT_EQ(run.profileID, kProfile7FeatureID);

  // The 23 options of a complete line, which are the 17 from the manifest and the six from the
  // transport. The list is written out once more so that both parts are tested together after they
  // are merged.
  const std::set<std::string> carrierOptions{
      "--operation",      "--broker-session", "--target-digest",  "--target-generation", "--profile-digest",
      "--manifest-digest", "--expected-uid",  "--expected-gid",   "--expected-asid",     "--expected-rdev",
      "--expected-bytes", "--logical-sector", "--kernel",         "--initrd",            "--mode",
      "--payload-share",  "--control-share",  "--test-socket",    "--test-nonce",        "--test-delay-ms",
      "--test-forbid-dev", "--test-forbid-ino", "--test-image-path"};
  // What the broker would answer for one phase. It supplies the values that exist only once a
  // session is open, among them an initrd path that takes precedence over the one in the manifest.
  const Json transport{{"state", "AWAITING_SIGNED_CONSUMER"}, {"socket", "/tmp/v2-user-carrier-append-x/channel"},
                       {"nonce", "5f0a2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b"}, {"initrd", "/tmp/v2-user-carrier-append-x/phase.cpio.gz"},
                       {"control", "/tmp/v2-user-carrier-append-x/control"}, {"auditSession", "7"}};
  for (std::size_t phase = 0; phase < 6; ++phase) {
    const std::vector<std::string> line =
        AppendDocuments::carrierArguments(run.phases.at(phase), transport, "1a2b3c4d-0000-4000-8000-000000000001");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.front(), "--append-captured-vz");
    // One mode word followed by pairs of option and value gives an odd number of words, 1 + 2 * 23
    // = 47 when each option comes once. This is an ASSERT because the loop below reads line[at +
    // 1], which would run past the end of an even-sized line.
    ASSERT_EQ(line.size() % 2, 1u);
    std::set<std::string> given;
    for (std::size_t at = 1; at < line.size(); at += 2) {
      given.insert(line[at]);
      // An empty value would still count as a word, so the pairs would seem right while the
      // carrier got nothing for that option.
      EXPECT_FALSE(line[at + 1].empty()) << line[at];
    }
    EXPECT_EQ(given, carrierOptions) << phase;
  }
}

// --- The runtime client's recorded lines.

constexpr std::string_view kOperation = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The client's last line, holding the report as a document. `acceptedPhases` says how many phases
// were accepted, counted from the first, and the rest of the report follows from it and the
// result.
std::string terminalLine(std::string_view operation, const std::string& result, int acceptedPhases,
                         const std::vector<std::string>& diagnostics = {}, const TextMap& staging = {}) {
  AppendDispatchReport report;
  report.diagnostics = diagnostics;
  report.staging = staging;
  report.binding.operationId = std::string(operation);
  report.scope = "PHYSICAL";
  report.finalResult = result;
  report.bytesWritten = 4096;
  // COMPLETE and the results that begin with COMMITTED_ are given a durable commit, the others the
  // state before the commit. UNCERTAIN_COMMIT falls under the latter here, so the words the watch
  // finds for it rest on the result and not on this state.
  report.commitState = result == "COMPLETE" || result.starts_with("COMMITTED_") ? AppendCommitState::commitDurable : AppendCommitState::preCommit;
  report.hostReturn = "PASS_NATIVE_POST_RELEASE";
  // Phases below `acceptedPhases` are accepted, the one equal to it is recorded as refused, and
  // later ones get no record. With 1, the inspector is accepted, the writer refused and the other
  // three absent, which the watch prints as NOT_RUN. With 5, all five are accepted.
  for (int phase = 0; phase < 5; ++phase) {
    AppendConsumerRecord consumer;
    consumer.phase = std::string(*appendPhaseId(phase));
    consumer.accepted = phase < acceptedPhases;
    if (phase <= acceptedPhases) report.consumers.push_back(consumer);
  }
  return "APPEND_NATIVE_TERMINAL " + appendDocumentText(toJson(report));
}

// The lines of a run that went through its five phases, whatever the terminal report then says.
// Tests that need a shorter run cut this list at a known line. An empty `terminal` gives a client
// that ended without a report.
std::vector<std::string> clientLines(const std::string& terminal) {
  const std::string op = " operation=" + std::string(kOperation);
  std::vector<std::string> lines{"HUMAN_READY target=sdb", "RORO_MORV_STAGE=AUTHORIZING" + op,
                                 "RORO_MORV_STAGE=PREPARING" + op};
  const char* stages[] = {"PREPARING", "COPYING", "VERIFYING", "COMMITTING", "FINAL_VERIFYING"};
  for (int phase = 0; phase < 5; ++phase) {
    // The stage line comes before the phase's start line. Tests that cut at a stage therefore
    // remove the start of that phase too, so for the watch the phase has not begun.
    lines.push_back("RORO_MORV_STAGE=" + std::string(stages[phase]) + op + " attempt=a target_digest=t generation=g phase=" +
                    std::to_string(phase) + " phase_id=" + std::string(*appendPhaseId(phase)));
    lines.push_back("APPEND_NATIVE_PHASE_START" + op + " phase=" + std::to_string(phase));
    // Timing lines lie among the others and have no counterpart in the expected output. They show
    // that the watch passes over what it has no use for.
    lines.push_back("APPEND_CLIENT_TIMING event=consumer_launch_phase_" + std::to_string(phase) + op +
                    " uptime=1.5 utc=2026-12-19T09:00:00.000Z");
    if (phase == 1) {
      // The samples go 0, 2048, 1024, 4095. The step back to 1024 must not be printed, and the
      // last stays one byte short of 4096, so that a count taken from the samples can be told from
      // the 4096 in the terminal report.
      for (const char* done : {"0", "2048", "1024", "4095"}) {
        lines.push_back(std::string("RORO_MORV_PROGRESS=COPYING completed_bytes=") + done + " total_bytes=4096" + op +
                        " attempt=a target_digest=t generation=g source_digest=s profile_digest=p phase=1 "
                        "phase_id=WRITER sequence=2 elapsed_seconds=0.5 phase_complete=0");
      }
      // Another operation's sample is nobody's business here.
      lines.push_back("RORO_MORV_PROGRESS=COPYING completed_bytes=4095 total_bytes=4096 operation=other phase=1");
    }
  }
  lines.push_back("RORO_MORV_STAGE=HOST_RETURNING" + op);
  lines.push_back("APPEND_RECOVERY_TIMING {\"events\":[]}");
  // The terminal report comes last, after the drive's return has begun, as in a run that ended in
  // order.
  if (!terminal.empty()) lines.push_back(terminal);
  return lines;
}

// Runs the watch in its machine form. The text is the return value, and the verdict goes to
// `completed`. The 12.34 seconds appear as 12.3 in the report line, which fixes the rounding to
// one decimal.
std::string watched(const std::vector<std::string>& lines, const ExitStatus& status, bool& completed) {
  std::ostringstream out;
  AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::machine);
  for (const std::string& line : lines) watch.line(line);
  completed = watch.finish(status, 12.34);
  return out.str();
}

TEST(AppendWatchTest, PrintsEachPhaseItsProgressAndTheFinalReportOfACompletedAppend) {
  bool completed = false;
  const std::string printed =
      watched(clientLines(terminalLine(kOperation, "COMPLETE", 5)), ExitStatus::exited(0), completed);
  EXPECT_TRUE(completed);
  // The whole output is compared, so order and repetition count. A phase is called RETIRED when
  // the next one starts or the drive's return begins. The second PREPARING stage and the stages
  // that go with a phase print nothing of their own, and the sample of 1024 bytes is dropped. The
  // verdicts come from the terminal report and so follow the run.
  EXPECT_EQ(printed,
            "APPEND_STAGE AUTHORIZING\n"
            "APPEND_STAGE PREPARING\n"
            "APPEND_PHASE 0 INSPECTOR STARTED\n"
            "APPEND_PHASE 0 INSPECTOR RETIRED\n"
            "APPEND_PHASE 1 WRITER STARTED\n"
            "APPEND_PHASE 1 WRITER 0/4096 BYTES\n"
            "APPEND_PHASE 1 WRITER 2048/4096 BYTES\n"
            "APPEND_PHASE 1 WRITER 4095/4096 BYTES\n"
            "APPEND_PHASE 1 WRITER RETIRED\n"
            "APPEND_PHASE 2 VERIFIER STARTED\n"
            "APPEND_PHASE 2 VERIFIER RETIRED\n"
            "APPEND_PHASE 3 COMMIT STARTED\n"
            "APPEND_PHASE 3 COMMIT RETIRED\n"
            "APPEND_PHASE 4 FINAL_READ STARTED\n"
            "APPEND_PHASE 4 FINAL_READ RETIRED\n"
            "APPEND_STAGE HOST_RETURNING\n"
            "APPEND_PHASE_VERDICT 0 INSPECTOR ACCEPTED\n"
            "APPEND_PHASE_VERDICT 1 WRITER ACCEPTED\n"
            "APPEND_PHASE_VERDICT 2 VERIFIER ACCEPTED\n"
            "APPEND_PHASE_VERDICT 3 COMMIT ACCEPTED\n"
            "APPEND_PHASE_VERDICT 4 FINAL_READ ACCEPTED\n"
            "APPEND_REPORT result=COMPLETE bytes=4096 seconds=12.3 commit=COMMIT_DURABLE "
            "host_return=PASS_NATIVE_POST_RELEASE\n"
            "APPEND_PASS operation=" +
                std::string(kOperation) + "\n");
}

// A person reads the same run as sentences: one a stage and a phase, the
// verdict of each phase and a clear final verdict, and no marker of the
// machine form.
TEST(AppendWatchTest, TellsAPersonTheRunInSentences) {
  // The same run with two endings. The failing one still has the lines of all phases, so the
  // sentences about the run are expected both times and just the verdict differs.
  for (const bool completes : {true, false}) {
    std::ostringstream out;
    AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::person);
    for (const std::string& line :
         clientLines(completes ? terminalLine(kOperation, "COMPLETE", 5) : terminalLine(kOperation, "FAILED_PRE_COMMIT", 1))) {
      watch.line(line);
    }
    // finish() must agree with the ending: true for a complete report with status 0, false for the
    // other.
    EXPECT_EQ(watch.finish(completes ? ExitStatus::exited(0) : ExitStatus::exited(1), 12.34), completes);
    const std::string printed = out.str();
    // 4096 bytes are about 0.004 MiB, so both figures of the progress sentence round to 0.0. The
    // last sentence, with its two leading spaces, belongs to the list of verdicts.
    for (const char* sentence :
         {"APPEND: asking for the drive's authorization\n", "APPEND step 2 of 5, copying the new DCP onto the drive: started\n",
          "APPEND step 2 of 5, copying the new DCP onto the drive: copied 0% (0.0 of 0.0 MiB",
          "APPEND: giving the drive back to this computer\n", "  reading what the drive holds: accepted\n"}) {
      EXPECT_NE(printed.find(sentence), std::string::npos) << sentence << "\n" << printed;
    }
    // It is searched for with a line break before it, so it must begin a line and not merely occur
    // inside another sentence.
    const std::string verdict = completes ? "APPEND passed: the DCP was added to the drive"
                                          : "APPEND FAILED: the append ended FAILED_PRE_COMMIT";
    EXPECT_NE(printed.find("\n" + verdict), std::string::npos) << printed;
    // None of the machine form's markers may occur in the person's output, or a program reading
    // the lines could take a sentence for a record.
    for (const char* marker : {"APPEND_PHASE", "APPEND_REPORT", "APPEND_PASS", "APPEND_STAGE", "operation="}) {
      EXPECT_EQ(printed.find(marker), std::string::npos) << marker << "\n" << printed;
    }
  }

  // After a durable commit whose final read failed, every sentence says
  // the new DCP is on the drive.
  std::ostringstream out;
  // A fresh watch is needed, because a watch keeps the state of the run it has followed.
  AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::person);
  for (const std::string& line :
       clientLines(terminalLine(kOperation, "COMMITTED_CLEANUP_FAILED", 4, {"FINAL_READ_FAILED"}))) {
    watch.line(line);
  }
  EXPECT_FALSE(watch.finish(ExitStatus::exited(1), 12.34));
  for (const char* sentence :
       {"APPEND report: committed: the new DCP is on the drive; a later step failed; ",
        "; the commit is on the drive; ",
        "APPEND FAILED: the append ended COMMITTED_CLEANUP_FAILED: the new DCP was committed durably to the drive and "
        "is on it; the final read of the drive failed\n"}) {
    EXPECT_NE(out.str().find(sentence), std::string::npos) << sentence << "\n" << out.str();
  }
  // The usual words for a failed append would tell the person that nothing was committed, which
  // would be wrong here: the DCP is on the drive.
  EXPECT_EQ(out.str().find("before its commit"), std::string::npos) << out.str();
}

// The bytes an append's copy counted are said written only where the
// read-back proved them (a complete append, or one whose commit took); an
// append that stopped before that says they were sent, not what the drive
// took (a lost daemon, a pull, a stall leave less on it).
TEST(AppendWatchTest, TheReportLineSaysBytesWrittenOnlyWhereTheReadBackProvedThem) {
  const struct {
    const char* result;
    int accepted;
    const char* words;
  } cases[] = {
      {"COMPLETE", 5, "; 0.0 MiB written in "},
      {"COMMITTED_CLEANUP_FAILED", 4, "; 0.0 MiB written in "},
      {"FAILED_PRE_COMMIT", 1, "; 0.0 MiB sent to the drive (how much of it the drive took is not known) in "},
      {"UNCERTAIN_COMMIT", 3, "; 0.0 MiB sent to the drive (how much of it the drive took is not known) in "},
  };
  // Each case is a full run that differs in its result and its accepted phases. The byte count is
  // 4096 in each, so the change from "written" to "sent" comes from the result.
  for (const auto& c : cases) {
    std::ostringstream out;
    AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::person);
    for (const std::string& line : clientLines(terminalLine(kOperation, c.result, c.accepted))) watch.line(line);
    // The exit status fits the result, 0 for COMPLETE and 1 otherwise, so that no contradiction
    // between the two influences the words.
    watch.finish(ExitStatus::exited(std::string_view(c.result) == "COMPLETE" ? 0 : 1), 12.34);
    const std::size_t report = out.str().find("APPEND report: ");
    ASSERT_NE(report, std::string::npos) << out.str();
    // The search is narrowed to the one report line, from its first word up to its line break.
    // Otherwise a match in the verdict or a progress sentence would count.
    const std::string line = out.str().substr(report, out.str().find('\n', report) - report);
    EXPECT_NE(line.find(c.words), std::string::npos) << c.result << "\n" << line;
  }
}

// Success takes three things at once: the client's exit with 0, a terminal report of this
// operation that says COMPLETE, and an accepted record for each of the five phases. The first rows
// take these away one by one. The later rows test which words a failure gets from its result, its
// diagnostics and what the cleanup reported.
TEST(AppendWatchTest, ReportsFailureUnlessTheClientEndedWellWithItsOwnCompletedReport) {
  struct Case {
    const char* what;
    std::string terminal;
    ExitStatus status;
    const char* reason;
  };
  // A reason that ends in a line break must be the end of the printed line, so nothing may follow
  // it; one without may go on. A diagnostic counts when it matches as a whole: "NOT
  // APPEND_COLLISION_REJECT" gets no explanation. The words for the drive depend on the commit:
  // before it an unfinished copy may remain, after a durable one none does, and after an uncertain
  // one the person is sent to inspect the drive.
  const std::vector<Case> cases{
      {"no terminal report", "", ExitStatus::exited(1), "reason=the client gave no terminal report (exit status 1)"},
      {"no terminal report although 0", "", ExitStatus::exited(0), "reason=the client gave no terminal report"},
      {"a failure before the commit", terminalLine(kOperation, "FAILED_PRE_COMMIT", 1), ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT\n"},
      {"refused by the daemon for what the drive holds",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {"INSPECTOR_FAILED", "APPEND_COLLISION_REJECT"}),
       ExitStatus::exited(1), "reason=the append ended FAILED_PRE_COMMIT (APPEND_ALREADY_ON_TARGET): the daemon read "
                              "the drive and found this DCP, or an entry of its folder's name, already on it; nothing "
                              "was written\n"},
      {"refused by the daemon for its free space", terminalLine(kOperation, "FAILED_PRE_COMMIT", 1,
                                                                {"APPEND_CAPACITY_REJECT"}),
       ExitStatus::exited(1), "reason=the append ended FAILED_PRE_COMMIT (APPEND_DOES_NOT_FIT): the daemon read the "
                              "drive and the DCP does not fit its free space; nothing was written\n"},
      {"a collision named only inside another diagnostic",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {"NOT APPEND_COLLISION_REJECT"}), ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT\n"},
      {"complete, but the client failed", terminalLine(kOperation, "COMPLETE", 5), ExitStatus::exited(1),
       "reason=the client ended with exit status 1"},
      {"complete, but killed", terminalLine(kOperation, "COMPLETE", 5), ExitStatus::signaled(9),
       "reason=the client ended with signal"},
      {"complete with a phase refused", terminalLine(kOperation, "COMPLETE", 4), ExitStatus::exited(0),
       "reason=a phase was not accepted"},
      {"another operation's report", terminalLine("11111111-2222-4333-8444-555555555555", "COMPLETE", 5),
       ExitStatus::exited(0), "reason=the client's terminal report is unreadable or of another operation"},
      {"a report cut short", "APPEND_NATIVE_TERMINAL {\"finalResult\":\"COMPLETE\"", ExitStatus::exited(0),
       "reason=the client's terminal report is unreadable or of another operation"},
      {"no terminal report after the commit began", "", ExitStatus::exited(1),
       "reason=the client gave no terminal report (exit status 1) after the commit began: the new DCP may be on "
       "the drive; inspect the drive with the read inspector"},
      {"an uncertain commit", terminalLine(kOperation, "UNCERTAIN_COMMIT", 3), ExitStatus::exited(1),
       "reason=the append ended UNCERTAIN_COMMIT: the commit began and its durability was not proven, so the new "
       "DCP may be on the drive whole or not at all; inspect the drive with the read inspector"},
      {"a durable commit, then a later step refused", terminalLine(kOperation, "COMMITTED_CLEANUP_FAILED", 4),
       ExitStatus::exited(1),
       "reason=the append ended COMMITTED_CLEANUP_FAILED: the new DCP was committed durably to the drive"},
      {"a drive brought back by the cleanup",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {"WRITER_FAILED"},
                    {{"cleanup", "PASS_OPERATION_STAGE_REMOVED"}, {"journal", "REPLAYED_BY_CLEANUP"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive was brought back: its journal was replayed, the "
       "unfinished copy removed, and everything it held before is unchanged\n"},
      {"a stage removed without a replay",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {}, {{"cleanup", "PASS_OPERATION_STAGE_REMOVED"}}),
       ExitStatus::exited(1), "reason=the append ended FAILED_PRE_COMMIT; the unfinished copy was removed from the drive\n"},
      {"a stage the cleanup could not remove",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {}, {{"cleanup", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the unfinished copy could not be removed from the drive: the next "
       "append onto it brings it back first (or inspect it with the read inspector)\n"},
      {"a bring-back that found a stage linked to a file outside it",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 0, {"CLEANUP_FAILED", "CLEANUP_GUEST_FAIL=STAGE_ENTRY_LINKED"},
                    {{"recovery", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive could not be brought back from the earlier append that "
       "did not finish: the folder named as its unfinished copy holds a file that is also linked from outside it, so "
       "it is not provably that copy and nothing was removed; the drive was not read (that folder is root's: give "
       "it back the name it had, or have it removed with root's rights, before appending to it)\n"},
      // A commit cut between its record's move and its rename, or the DCP it
      // published renamed back to the stage's name: nothing tells them apart.
      {"a bring-back that found a whole copy whose commit had begun",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 0, {"CLEANUP_FAILED", "CLEANUP_GUEST_FAIL=STAGE_COMMIT_BEGUN"},
                    {{"recovery", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive could not be brought back from the earlier append that "
       "did not finish: the folder named as its unfinished copy is a whole copy whose commit had begun (that "
       "append's record lies beside it) and may be the DCP that append published, renamed to that name, so it is "
       "not provably that copy and nothing was removed; the drive was not read (give that folder back the name of "
       "the DCP it holds (its ASSETMAP names it), or move it off the drive, before appending to it)\n"},
      {"a bring-back that found a person's folder of the stage's name",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 0, {"CLEANUP_FAILED", "CLEANUP_GUEST_FAIL=STAGE_RECORD_MISSING"},
                    {{"recovery", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive could not be brought back from the earlier append that "
       "did not finish: the folder named as its unfinished copy holds no record of that append (an empty folder "
       "included), so it is not "
       "provably that copy"},
      {"a bring-back that found a person's folder renamed to the stage's name",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 0, {"CLEANUP_FAILED", "CLEANUP_GUEST_FAIL=STAGE_FOREIGN"},
                    {{"recovery", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive could not be brought back from the earlier append that "
       "did not finish: the folder named as its unfinished copy is not a folder the product made (not root's, or not "
       "of the mode the product gives it), so it is not provably that copy and nothing was removed"},
      {"a bring-back that found a record the product did not write",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 0, {"CLEANUP_FAILED", "CLEANUP_GUEST_FAIL=STAGE_RECORD_FOREIGN"},
                    {{"recovery", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive could not be brought back from the earlier append that "
       "did not finish: the folder named as its unfinished copy holds a record the product did not write (not "
       "root's with mode 0600), so it is not provably that copy and nothing was removed"},
      {"a bring-back that failed for another reason",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 0, {"CLEANUP_FAILED", "CLEANUP_GUEST_FAIL=JOURNAL_REPLAY"},
                    {{"recovery", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive could not be brought back from the earlier append that "
       "did not finish, so it was not read\n"},
      // The commit's machine lost after its first write: the durable
      // commit moved the whole stage into place.
      {"a durable commit whose stage was never cleaned",
       terminalLine(kOperation, "COMMITTED_CLEANUP_FAILED", 3, {"COMMIT_FAILED"},
                    {{"cleanup", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended COMMITTED_CLEANUP_FAILED: the new DCP was committed durably to the drive; a step "
       "after the commit was not accepted; no unfinished copy is left on the drive: the commit moved the whole copy "
       "into place\n"},
      {"an uncertain commit whose stage was never cleaned",
       terminalLine(kOperation, "UNCERTAIN_COMMIT", 3, {"COMMIT_FAILED"}, {{"cleanup", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended UNCERTAIN_COMMIT: the commit began and its durability was not proven, so the new "
       "DCP may be on the drive whole or not at all; inspect the drive with the read inspector before using it or "
       "appending to it; the next append onto this drive brings it back first: it keeps the new DCP if the commit reached the "
       "drive, and removes the unfinished copy if it did not\n"},
      {"a durable commit whose final read failed",
       terminalLine(kOperation, "COMMITTED_CLEANUP_FAILED", 4, {"FINAL_READ_FAILED"}), ExitStatus::exited(1),
       "reason=the append ended COMMITTED_CLEANUP_FAILED: the new DCP was committed durably to the drive and is on "
       "it; the final read of the drive failed\n"},
      {"a drive pulled out in the writer",
       terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {"WRITER_FAILED", "HOST_RETURN_TARGET_VANISHED"},
                    {{"cleanup", "FAILED_RETAIN_FOR_RECOVERY"}}),
       ExitStatus::exited(1),
       "reason=the append ended FAILED_PRE_COMMIT; the drive was pulled out before it was given back: plug it in "
       "again and inspect it with the read inspector before using it or appending to it\n"},
      {"a drive pulled out at the commit",
       terminalLine(kOperation, "UNCERTAIN_COMMIT", 3, {"COMMIT_FAILED", "HOST_RETURN_TARGET_VANISHED"}),
       ExitStatus::exited(1),
       "reason=the append ended UNCERTAIN_COMMIT: the commit began and its durability was not proven, so the new "
       "DCP may be on the drive whole or not at all; inspect the drive with the read inspector before using it or "
       "appending to it; the drive was pulled out before it was given back: plug it in again\n"},
      {"a drive pulled out after a durable commit",
       terminalLine(kOperation, "COMMITTED_RETURN_FAILED", 4, {"HOST_RETURN_TARGET_VANISHED"}), ExitStatus::exited(1),
       "reason=the append ended COMMITTED_RETURN_FAILED: the new DCP was committed durably to the drive; the "
       "drive's return to the host was not proven; the drive was pulled out before it was given back"},
      {"a durable commit whose return failed", terminalLine(kOperation, "COMMITTED_RETURN_FAILED", 5),
       ExitStatus::exited(1),
       "reason=the append ended COMMITTED_RETURN_FAILED: the new DCP was committed durably to the drive"},
  };
  for (const Case& c : cases) {
    // It starts as true, so the check below holds only if the watch really reported a failure.
    bool completed = true;
    const std::string printed = watched(clientLines(c.terminal), c.status, completed);
    EXPECT_FALSE(completed) << c.what;
    // The reason must follow directly after the operation, which keeps the machine line in its
    // fixed form.
    EXPECT_NE(printed.find("APPEND_FAILED operation=" + std::string(kOperation) + " " + c.reason), std::string::npos)
        << c.what << "\n" << printed;
    EXPECT_EQ(printed.find("APPEND_PASS"), std::string::npos) << c.what;
  }

  // A client lost before the commit began: nothing says the DCP may be on
  // the drive.
  std::vector<std::string> beforeCommit = clientLines("");
  // All lines from the start of the commit stage are removed, the phase's own start line included,
  // so for the watch the run ended in the verifier.
  beforeCommit.erase(std::find_if(beforeCommit.begin(), beforeCommit.end(),
                                  [](const std::string& line) { return line.starts_with("RORO_MORV_STAGE=COMMITTING"); }),
                     beforeCommit.end());
  bool lostBefore = true;
  const std::string lost = watched(beforeCommit, ExitStatus::signaled(9), lostBefore);
  EXPECT_FALSE(lostBefore);
  EXPECT_NE(lost.find("reason=the client gave no terminal report ("), std::string::npos) << lost;
  // The warning that the DCP may be on the drive depends on the commit having begun. Here it had
  // not, and the warning would send the person to look for something that cannot be there.
  EXPECT_EQ(lost.find("after the commit began"), std::string::npos) << lost;

  bool completed = true;
  const std::string stopped = watched(clientLines(terminalLine(kOperation, "FAILED_PRE_COMMIT", 1)),
                                      ExitStatus::exited(1), completed);
  // With one accepted phase the three kinds of verdict follow one another: accepted, refused, and
  // not run for a phase without a record. NOT_RUN is printed although the recorded lines show that
  // phase starting, as verdicts rest on the report.
  EXPECT_NE(stopped.find("APPEND_PHASE_VERDICT 0 INSPECTOR ACCEPTED\nAPPEND_PHASE_VERDICT 1 WRITER REFUSED\n"
                         "APPEND_PHASE_VERDICT 2 VERIFIER NOT_RUN\n"),
            std::string::npos)
      << stopped;
  EXPECT_NE(stopped.find("APPEND_REPORT result=FAILED_PRE_COMMIT bytes=4096"), std::string::npos) << stopped;
}

// The client's word that the daemon could not write the append's state
// reaches the report line and the verdict, in both forms; another
// operation's word, or one beside a terminal report, changes nothing.
TEST(AppendWatchTest, SaysTheDaemonCouldNotWriteTheAppendsStateWhenTheClientSaidSo) {
  // The line is made by the record type itself, so the test does not depend on how it is written.
  const std::string ended = AppendClientEnd{std::string(kOperation), "JOURNAL_IO_FAILURE"}.line();
  std::vector<std::string> lines = clientLines("");
  lines.push_back(ended);
  bool completed = true;
  const std::string machine = watched(lines, ExitStatus::exited(1), completed);
  EXPECT_FALSE(completed);
  // What the writer said it had copied counts as written.
  EXPECT_NE(machine.find("APPEND_REPORT result=NONE bytes=4095 seconds=12.3 commit= host_return= cause=JOURNAL_IO_FAILURE\n"),
            std::string::npos)
      << machine;
  // The cause comes before the bare fact that there was no report, because it explains it. The
  // exit status is still given.
  EXPECT_NE(machine.find("reason=the daemon could not write the append's state (JOURNAL_IO_FAILURE), so it recorded "
                         "nothing more of the append and the client gave no terminal report (exit status 1)"),
            std::string::npos)
      << machine;

  std::ostringstream out;
  AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::person);
  for (const std::string& line : lines) watch.line(line);
  EXPECT_FALSE(watch.finish(ExitStatus::exited(1), 12.34));
  EXPECT_NE(out.str().find("APPEND report: no result: the daemon could not write the append's state "
                           "(JOURNAL_IO_FAILURE); "),
            std::string::npos)
      << out.str();

  // Two ways in which the word must not count: it belongs to another operation, or the client gave
  // a terminal report and that one is the better evidence. Each list is built by a lambda that is
  // called on the spot, so the table can stay const.
  const struct {
    const char* what;
    std::vector<std::string> lines;
  } unchanged[] = {
      {"another operation's word",
       [&] {
         std::vector<std::string> other = clientLines("");
         other.push_back(AppendClientEnd{"11111111-2222-4333-8444-555555555555", "JOURNAL_IO_FAILURE"}.line());
         return other;
       }()},
      {"a word beside a terminal report",
       [&] {
         std::vector<std::string> reported = clientLines(terminalLine(kOperation, "FAILED_PRE_COMMIT", 1));
         reported.push_back(ended);
         return reported;
       }()},
  };
  // The word must not appear anywhere in the output, neither as a cause in the report line nor in
  // the reason.
  for (const auto& c : unchanged) {
    const std::string printed = watched(c.lines, ExitStatus::exited(1), completed);
    EXPECT_EQ(printed.find("JOURNAL_IO_FAILURE"), std::string::npos) << c.what << "\n" << printed;
  }
}

// The client's word that the daemon was lost names the loss and what the
// drive may hold by how far the run got: nothing before the copy, a hidden
// unfinished copy the next append removes once the copy began, the commit's
// words once it began.
TEST(AppendWatchTest, NamesALostDaemonAndWhatTheDriveMayHoldByHowFarTheRunGot) {
  // The same record as for a state that could not be written, with the fixed word for a lost
  // daemon as its cause.
  const std::string lost = AppendClientEnd{std::string(kOperation), std::string(AppendClientEnd::kDaemonLost)}.line();
  // Gives a run that reached just before `stage` and then lost its daemon. Everything from the
  // first line with that beginning is cut off and the client's word put at the end; a null stage
  // keeps the whole run. The terminal report is left out in each case, as the daemon could not
  // give one.
  const auto upTo = [&](const char* stage) {
    std::vector<std::string> lines = clientLines("");
    if (stage != nullptr) {
      lines.erase(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.starts_with(stage); }),
                  lines.end());
    }
    lines.push_back(lost);
    return lines;
  };
  // The beginning common to the four reasons. What follows it is the part that depends on how far
  // the run got.
  const std::string head =
      "reason=the daemon was lost during the append (DAEMON_LOST: it was killed or crashed), so it recorded nothing "
      "more of the append and the client gave no terminal report (exit status 1)";
  // The cuts mark the points where the drive's state changes. Before COPYING nothing was written.
  // Cut at the first progress line, the writer has started but no byte was reported, so at most an
  // empty folder is there. Cut at VERIFYING, samples up to 4095 bytes were seen, so part of a copy
  // may remain. Uncut, the commit has begun and the DCP itself may be there.
  const struct {
    const char* what;
    std::vector<std::string> lines;
    std::string words;
  } cases[] = {
      {"in the inspection", upTo("RORO_MORV_STAGE=COPYING"),
       head + ": nothing was written to the drive; the daemon seals this append when it starts again\n"},
      {"as the copy began, before any byte of it", upTo("RORO_MORV_PROGRESS=COPYING"),
       head + ": the copy had only begun: no byte of the new DCP was written, though its empty hidden folder may be "
              "on the drive; what the drive held before is unchanged; the daemon seals this append when it starts "
              "again, and the next append onto this drive brings it back first (that folder removed)\n"},
      {"in the copy", upTo("RORO_MORV_STAGE=VERIFYING"),
       head + ": the copy had begun, so an unfinished copy of the new DCP may be hidden on the drive, whose journal "
              "may need replaying; what the drive held before is unchanged; the daemon seals this append when it "
              "starts again, and the next append onto this drive brings it back first (the unfinished copy "
              "removed)\n"},
      {"after the commit began", upTo(nullptr),
       head + " after the commit began: the new DCP may be on the drive; inspect the drive with the read inspector "
              "before using it or appending to it; the daemon seals this append when it starts again, and the next "
              "append onto this drive brings it back first\n"},
  };
  for (const auto& c : cases) {
    bool completed = true;
    const std::string printed = watched(c.lines, ExitStatus::exited(1), completed);
    EXPECT_FALSE(completed) << c.what;
    EXPECT_NE(printed.find(c.words), std::string::npos) << c.what << "\n" << printed;
    EXPECT_NE(printed.find("cause=DAEMON_LOST"), std::string::npos) << c.what << "\n" << printed;
  }
}

// A phase is said done only when the run is known to have gone on from it:
// the next of the five began (the client begins one only once the broker
// accepted the one before), or the last one finished unstopped. A phase
// whose machine was stopped, killed or failed only ended.
TEST(AppendWatchTest, SaysAPhaseDoneOnlyWhenTheRunWentOnFromIt) {
  using AppendProgressRecord::Wait;
  const std::string op = " operation=" + std::string(kOperation);
  // Just the start line of a phase, without its stage line, which is enough for the watch to open
  // and close phases.
  const auto start = [&](int phase) { return "APPEND_NATIVE_PHASE_START" + op + " phase=" + std::to_string(phase); };
  const std::string returning = "RORO_MORV_STAGE=HOST_RETURNING" + op;
  const std::string copying = "APPEND step 2 of 5, copying the new DCP onto the drive";
  const std::string finalRead = "APPEND step 5 of 5, reading the drive's final state";
  // The next phase in number, or a finished last phase followed by the drive's return, counts as
  // done. Phase 5 after phase 1 is the cleanup and not a continuation, so the writer has merely
  // ended. After phase 4 the same return line means done or ended, depending on whether a cancel
  // or a forced end of the machine came before it.
  const struct {
    const char* fault;
    std::vector<std::string> lines;
    bool cancel;
    std::string words;
  } cases[] = {
      {"the next phase began", {start(0), start(1), start(2)}, false, copying + ": done in 0 s\n"},
      {"the writer's machine was killed, the cleanup after the stop began", {start(0), start(1), start(5)}, false,
       copying + ": ended after 0 s (what it did is said below)\n"},
      {"the writer failed and the drive went back", {start(0), start(1), returning}, false,
       copying + ": ended after 0 s (what it did is said below)\n"},
      {"the last phase finished and the drive went back", {start(0), start(1), start(2), start(3), start(4), returning},
       false, finalRead + ": done in 0 s\n"},
      {"the last phase was cancelled", {start(0), start(1), start(2), start(3), start(4), returning}, true,
       finalRead + ": ended after 0 s (what it did is said below)\n"},
      {"the last phase's machine had to be ended after its cancel",
       {start(0), start(1), start(2), start(3), start(4),
        AppendClientWait{std::string(kOperation), {Wait::machineEnd, 0, 300}}.line(), returning},
       false, finalRead + ": ended after 0 s (what it did is said below)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::person);
    for (std::size_t n = 0; n < c.lines.size(); ++n) {
      // The cancel is put in just before the last line, the drive's return, while the final read
      // is still open. Later it would come too late to change what is said of that phase.
      if (c.cancel && n + 1 == c.lines.size()) watch.cancelRequested();
      watch.line(c.lines[n]);
    }
    // The times read 0 s because the lines are fed in one after the other without a pause.
    EXPECT_NE(out.str().find(c.words), std::string::npos) << c.fault << "\n" << out.str();
  }
}

// The client's waits reach both forms as their records; a stale progress
// sample shows what was done then, with no rate and no time left.
TEST(AppendWatchTest, ShowsTheClientsWaitsAndNoEstimateFromAStaleSample) {
  using AppendProgressRecord::Wait;
  std::vector<std::string> lines = clientLines("");
  // Two waits follow the run: the client's own with 20 seconds, then another operation's with 30.
  // The differing figures let the output show which of the two was taken. The order matters below,
  // where the own wait is fetched as the last line but one.
  lines.push_back(AppendClientWait{std::string(kOperation), {Wait::hostReturn, 20, 180}}.line());
  lines.push_back(AppendClientWait{"11111111-2222-4333-8444-555555555555", {Wait::hostReturn, 30, 180}}.line());
  bool completed = true;
  const std::string machine = watched(lines, ExitStatus::exited(1), completed);
  EXPECT_NE(machine.find("\nAPPEND_WAITING HOST_RETURN waited=20 limit=180\n"), std::string::npos) << machine;
  EXPECT_EQ(machine.find("waited=30"), std::string::npos) << "another operation's wait\n" << machine;

  std::ostringstream out;
  // The stale sample is tested in a watch of its own, since the recorded run already has samples
  // that would come first.
  AppendWatch watch(std::string(kOperation), out, AppendWatch::Form::person);
  const std::string op = " operation=" + std::string(kOperation);
  watch.line("APPEND_NATIVE_PHASE_START" + op + " phase=1");
  // Taken 1 s into the phase, but it comes long after: the phase's clock
  // began 40 s before this sample's.
  watch.line("RORO_MORV_PROGRESS=COPYING completed_bytes=2048 total_bytes=4096" + op +
             " attempt=a target_digest=t generation=g source_digest=s profile_digest=p phase=1 phase_id=WRITER "
             "sequence=2 elapsed_seconds=-40 phase_complete=0");
  // With two lines added at the end, the one before the last is this operation's wait.
  watch.line(lines[lines.size() - 2]);
  const std::string person = out.str();
  // The line break directly after the bracket shows that no rate follows. 2048 of 4096 bytes still
  // gives 50%, as the share is known even when the speed is not.
  EXPECT_NE(person.find("copied 50% (0.0 of 0.0 MiB)\n"), std::string::npos) << person;
  EXPECT_EQ(person.find("left"), std::string::npos) << person;
  EXPECT_NE(person.find("APPEND: giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)"),
            std::string::npos)
      << person;
}

// A cleanup before the run brought back earlier appends: the user is told
// so in a sentence before the run goes on, in both forms, and it is no
// verdict of this append's.
TEST(AppendWatchTest, TellsWhatTheRecoveryOfEarlierAppendsDidBeforeTheRunGoesOn) {
  const std::string op = " operation=" + std::string(kOperation);
  const std::string earlier = "11111111-2222-4333-8444-555555555555";
  std::vector<std::string> lines = clientLines(terminalLine(kOperation, "COMPLETE", 5));
  // PREPARING occurs twice: once at the beginning without a phase, and once with phase=0. The
  // second is wanted, so that the recovery is placed after the authorization and before the
  // inspection of this append.
  const auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.starts_with("RORO_MORV_STAGE=PREPARING") &&
                                                                       line.find("phase=") != std::string::npos; });
  // The cleanup phase runs ahead of phase 0 here, followed by the record of what it did. The third
  // line is another operation's and must leave no trace. Inserting may move the vector's memory,
  // so `first` must not be used after this.
  lines.insert(first, {"APPEND_NATIVE_PHASE_START" + op + " phase=5",
                       AppendClientRecovered{std::string(kOperation), {earlier}, true}.line(),
                       AppendClientRecovered{"22222222-2222-4333-8444-555555555555", {earlier}, true}.line()});
  for (const AppendWatch::Form form : {AppendWatch::Form::machine, AppendWatch::Form::person}) {
    std::ostringstream out;
    AppendWatch watch(std::string(kOperation), out, form);
    for (const std::string& line : lines) watch.line(line);
    // The append still counts as passed. Phase 5 has no verdict of its own, and its coming first
    // does not disturb the five that are judged.
    EXPECT_TRUE(watch.finish(ExitStatus::exited(0), 12.34));
    const std::string printed = out.str();
    // The expected text runs on into the start of phase 0, which fixes the place of the recovery
    // message: after the cleanup has ended and before the inspection begins.
    const std::string expected =
        form == AppendWatch::Form::machine
            ? "APPEND_PHASE 5 CLEANUP STARTED\nAPPEND_PHASE 5 CLEANUP RETIRED\nAPPEND_RECOVERED earlier=" + earlier +
                  " journal=REPLAYED\nAPPEND_PHASE 0 INSPECTOR STARTED\n"
            : "APPEND before the run, bringing the drive back from an earlier append: started\n"
              "APPEND before the run, bringing the drive back from an earlier append: done in 0 s\n"
              "APPEND: before reading the drive, it was brought back from an earlier append that did not finish (" +
                  earlier +
                  "): its journal was replayed, the unfinished copy removed, and everything it held is unchanged; the "
                  "append goes on\nAPPEND step 1 of 5, reading what the drive holds: started\n";
    EXPECT_NE(printed.find(expected), std::string::npos) << printed;
    EXPECT_EQ(printed.find("22222222"), std::string::npos) << "another operation's recovery";
  }
}

// A journal replay that finished an earlier append's commit left that
// append's DCP on the drive, and a stage may not be there at all: the words
// say what was kept and what was not found, never that such a copy was
// removed, and the machine form names both.
TEST(AppendWatchTest, SaysWhichEarlierDcpWasKeptAndWhichCopyWasNeverThere) {
  // Two earlier operations that differ in their first group, so the messages show which of them
  // was kept, removed or not found.
  const std::string a = "11111111-2222-4333-8444-555555555555";
  const std::string b = "33333333-2222-4333-8444-555555555555";
  struct Case {
    const char* what;
    // After the operation come the earlier appends, whether the journal was replayed, those whose
    // DCP was kept, those not found on the drive, and those whose folder was left alone. The last
    // lists may be omitted and are then empty.
    AppendClientRecovered recovered;
    std::string machine;
    std::string person;
  };
  // An earlier append that is in none of the later lists had its unfinished copy removed. With {a,
  // b} and b kept, a was removed; with b not found and left alone, a was removed as well. If
  // nothing was kept or removed, the sentence says "checked for" in place of "brought back from".
  // An append whose folder was left alone is also listed as not found, because that folder is not
  // its copy.
  const std::vector<Case> cases = {
      {"one earlier append, its commit finished",
       {std::string(kOperation), {a}, true, {a}},
       "APPEND_RECOVERED earlier=" + a + " journal=REPLAYED kept=" + a,
       "APPEND: before reading the drive, it was brought back from an earlier append that did not finish (" + a +
           "): its journal was replayed, which finished the commit of that append: its new DCP is on the drive and "
           "was kept; everything else the drive held is unchanged; the append goes on"},
      {"two, one finished and one removed",
       {std::string(kOperation), {a, b}, true, {b}},
       "APPEND_RECOVERED earlier=" + a + "," + b + " journal=REPLAYED kept=" + b,
       "APPEND: before reading the drive, it was brought back from earlier appends that did not finish (" + a + ", " +
           b + "): its journal was replayed, which finished the commit of " + b +
           ": its new DCP is on the drive and was kept; the unfinished copy of " + a +
           " was removed; everything else the drive held is unchanged; the append goes on"},
      {"one earlier append, its stage not on the drive",
       {std::string(kOperation), {a}, false, {}, {a}},
       "APPEND_RECOVERED earlier=" + a + " journal=CLEAN not_found=" + a,
       "APPEND: before reading the drive, it was checked for an earlier append that did not finish (" + a +
           "): no unfinished copy of it is on this drive, so nothing was removed and the drive is unchanged; the "
           "append goes on"},
      {"two, neither on this drive",
       {std::string(kOperation), {a, b}, false, {}, {a, b}},
       "APPEND_RECOVERED earlier=" + a + "," + b + " journal=CLEAN not_found=" + a + "," + b,
       "APPEND: before reading the drive, it was checked for earlier appends that did not finish (" + a + ", " + b +
           "): no unfinished copy of them is on this drive, so nothing was removed and the drive is unchanged; the "
           "append goes on"},
      {"two, one replayed into its DCP and one not on the drive",
       {std::string(kOperation), {a, b}, true, {a}, {b}},
       "APPEND_RECOVERED earlier=" + a + "," + b + " journal=REPLAYED kept=" + a + " not_found=" + b,
       "APPEND: before reading the drive, it was brought back from earlier appends that did not finish (" + a + ", " +
           b + "): its journal was replayed, which finished the commit of " + a +
           ": its new DCP is on the drive and was kept; no unfinished copy of " + b +
           " is on this drive, so nothing of it was removed; everything else the drive held is unchanged; the append "
           "goes on"},
      {"one earlier append, a person's folder of its stage's name on a drive under the same serial",
       {std::string(kOperation), {a}, false, {}, {a}, {a}},
       "APPEND_RECOVERED earlier=" + a + " journal=CLEAN not_found=" + a + " left_alone=" + a,
       "APPEND: before reading the drive, it was checked for an earlier append that did not finish (" + a +
           "): no unfinished copy of it is on this drive; a folder named as the unfinished copy of that append was "
           "found on this drive and left alone: this drive's file system is not the one that append wrote, so it is "
           "someone's own folder; nothing was removed and the drive is unchanged; the append goes on"},
      {"two, one removed and a person's folder of the other's stage's name left alone",
       {std::string(kOperation), {a, b}, false, {}, {b}, {b}},
       "APPEND_RECOVERED earlier=" + a + "," + b + " journal=CLEAN not_found=" + b + " left_alone=" + b,
       "APPEND: before reading the drive, it was brought back from earlier appends that did not finish (" + a + ", " +
           b + "): the unfinished copy of " + a + " was removed; no unfinished copy of " + b +
           " is on this drive; a folder named as the unfinished copy of " + b +
           " was found on this drive and left alone: this drive's file system is not the one that append wrote, so "
           "it is someone's own folder; nothing of it was removed; everything else the drive held is unchanged; the "
           "append goes on"},
      {"two, both finished",
       {std::string(kOperation), {a, b}, true, {a, b}},
       "APPEND_RECOVERED earlier=" + a + "," + b + " journal=REPLAYED kept=" + a + "," + b,
       "APPEND: before reading the drive, it was brought back from earlier appends that did not finish (" + a + ", " +
           b + "): its journal was replayed, which finished the commits of " + a + ", " + b +
           ": their new DCPs are on the drive and were kept; everything else the drive held is unchanged; the append "
           "goes on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const AppendWatch::Form form : {AppendWatch::Form::machine, AppendWatch::Form::person}) {
      std::ostringstream out;
      AppendWatch watch(std::string(kOperation), out, form);
      // One line is enough, as the message is printed when the record arrives; the run is neither
      // started nor finished here.
      watch.line(c.recovered.line());
      const std::string& expected = form == AppendWatch::Form::machine ? c.machine : c.person;
      EXPECT_NE(out.str().find(expected + "\n"), std::string::npos) << out.str();
      // "copy removed" is the short wording for the plain case. It names no append, so in these
      // cases it could be read as covering one that was kept or never there.
      EXPECT_EQ(out.str().find("copy removed"), std::string::npos) << out.str();
    }
  }
}

// The daemon's own cause, in words: its refusal of what the inspector read
// counts as the inspection's refusal (never "accepted"), and the inspecting
// machine's reason for a drive it refused is named.
TEST(AppendWatchTest, NamesTheDaemonsCauseAndCountsItsRefusalAsTheInspections) {
  struct Case {
    const char* what;
    std::vector<std::string> diagnostics;
    // The first two rows have 1: the inspecting machine did its work and was accepted, and the
    // daemon then refused what it read. The others have 0, since the inspection itself failed.
    int acceptedPhases;
    const char* cause;
  };
  // The daemon's refusals carry a code in brackets, the same that Marnock gives when it finds the
  // fault itself. Reasons of the inspecting machine are put in words where they are known. An
  // unknown one is quoted as it came, so it is not lost, and without a reason the sentence just
  // says that the inspection failed.
  const std::vector<Case> cases{
      {"a collision the daemon found", {"APPEND_COLLISION_REJECT"}, 1,
       "FAILED_PRE_COMMIT (APPEND_ALREADY_ON_TARGET): the daemon read the drive and found this DCP"},
      {"a DCP the daemon found too large", {"APPEND_CAPACITY_REJECT"}, 1,
       "FAILED_PRE_COMMIT (APPEND_DOES_NOT_FIT): the daemon read the drive and the DCP does not fit"},
      {"a crafted file system", {"INSPECTOR_FAILED", "INSPECTOR_GUEST_FAIL=FILESYSTEM_FEATURES"}, 0,
       "FAILED_PRE_COMMIT: the drive's inspection failed: its file system is not plain ext2 or ext3 as chosen"},
      {"a file system with errors", {"INSPECTOR_FAILED", "INSPECTOR_GUEST_FAIL=FILESYSTEM_ERRORS"}, 0,
       "FAILED_PRE_COMMIT: the drive's inspection failed: its file system records errors; nothing was written"},
      {"a DCP on the drive a copy left unfinished", {"INSPECTOR_FAILED", "INSPECTOR_GUEST_FAIL=EXISTING_DCP_UNFINISHED"},
       0,
       "FAILED_PRE_COMMIT: the drive's inspection failed: it holds a DCP that was not copied to the end (as a "
       "cancelled or interrupted MORV leaves it), which a cinema server would fail to ingest; nothing was written"},
      {"a DCP document the inspection could not read whole",
       {"INSPECTOR_FAILED", "INSPECTOR_GUEST_FAIL=EXISTING_DOCUMENT_UNREADABLE"}, 0,
       "FAILED_PRE_COMMIT: the drive's inspection failed: a DCP document it holds (an asset map, playlist or packing "
       "list) could not be read whole, so neither that DCP's completeness nor the new DCP's absence from the drive is "
       "proven; nothing was written"},
      {"a journal to replay that no unfinished append of the daemon's left",
       {"INSPECTOR_FAILED", "INSPECTOR_GUEST_FAIL=JOURNAL_RECOVERY_REQUIRED"}, 0,
       "FAILED_PRE_COMMIT: the drive's inspection failed: its file system's journal needs recovery (the drive was not "
       "cleanly removed) and no append of this daemon's that did not finish is known to have left it so: replay its "
       "journal (mount the drive on a computer that mounts ext3 and eject it, or run e2fsck -p on its partition), "
       "then append again; nothing was written"},
      {"a reason Marnock does not know", {"INSPECTOR_FAILED", "INSPECTOR_GUEST_FAIL=SOMETHING_NEW"}, 0,
       "FAILED_PRE_COMMIT: the drive's inspection failed: the machine refused it (SOMETHING_NEW)"},
      {"an inspection failed without a reason", {"INSPECTOR_FAILED"}, 0,
       "FAILED_PRE_COMMIT: the drive's inspection failed; nothing was written"},
  };
  for (const Case& c : cases) {
    const std::string terminal = terminalLine(kOperation, "FAILED_PRE_COMMIT", c.acceptedPhases, c.diagnostics);
    std::ostringstream person;
    AppendWatch watch(std::string(kOperation), person, AppendWatch::Form::person);
    for (const std::string& line : clientLines(terminal)) watch.line(line);
    EXPECT_FALSE(watch.finish(ExitStatus::exited(1), 30));
    EXPECT_NE(person.str().find("APPEND FAILED: the append ended " + std::string(c.cause)), std::string::npos)
        << c.what << "\n" << person.str();
    // Expected in the first two rows too, although the report has the phase accepted there. A
    // person told "accepted" beside a refusal for what the inspection found could not make sense
    // of it.
    EXPECT_NE(person.str().find("  reading what the drive holds: REFUSED\n"), std::string::npos)
        << c.what << "\n" << person.str();
    bool completed = true;
    const std::string machine = watched(clientLines(terminal), ExitStatus::exited(1), completed);
    EXPECT_NE(machine.find("APPEND_PHASE_VERDICT 0 INSPECTOR REFUSED\n"), std::string::npos) << c.what << "\n" << machine;
  }
  // A writer's own reason is no inspection's.
  bool completed = true;
  // The counterpart: the reason belongs to the writer, so the inspector keeps its accepted verdict
  // and nothing is said of a failed inspection.
  const std::string writer = watched(
      clientLines(terminalLine(kOperation, "FAILED_PRE_COMMIT", 1, {"WRITER_FAILED", "WRITER_GUEST_FAIL=COPY"})),
      ExitStatus::exited(1), completed);
  EXPECT_NE(writer.find("APPEND_PHASE_VERDICT 0 INSPECTOR ACCEPTED\n"), std::string::npos) << writer;
  EXPECT_EQ(writer.find("inspection failed"), std::string::npos) << writer;
}

// A cancel the client could not hand on leaves the run going: the user is
// told so, once for their own operation only, and the run's end is judged
// as ever.
TEST(AppendWatchTest, TellsTheUserTheirCancelWasNotTakenAndJudgesTheRunAsEver) {
  std::vector<std::string> lines = clientLines(terminalLine(kOperation, "COMPLETE", 5));
  // The writer's start line is looked for as a whole, operation and phase included, to place the
  // rejected cancel right after it.
  const auto writer = std::find(lines.begin(), lines.end(),
                                "APPEND_NATIVE_PHASE_START operation=" + std::string(kOperation) + " phase=1");
  // std::next on the end iterator would be undefined, so the test stops here if the recorded line
  // has changed its form.
  ASSERT_NE(writer, lines.end());
  // The other operation's word comes first, so printing whichever arrives first would be noticed.
  lines.insert(std::next(writer), {"RORO_MORV_CANCEL_REJECTED=1 operation=11111111-2222-4333-8444-555555555555",
                                   "RORO_MORV_CANCEL_REJECTED=1 operation=" + std::string(kOperation)});
  bool completed = false;
  const std::string printed = watched(lines, ExitStatus::exited(0), completed);
  EXPECT_TRUE(completed);
  EXPECT_NE(printed.find("APPEND_PHASE 1 WRITER STARTED\nAPPEND_CANCEL_REJECTED operation=" + std::string(kOperation) +
                         "\nAPPEND_PHASE 1 WRITER 0/4096 BYTES\n"),
            std::string::npos)
      << printed;
  // First and last occurrence being the same place means that the text stands there exactly once.
  EXPECT_EQ(printed.find("APPEND_CANCEL_REJECTED"), printed.rfind("APPEND_CANCEL_REJECTED")) << printed;
}

// The client's request for the foreground reaches the application through
// Marnock's own lines: its own operation's request and acknowledgement, as
// one line each, never another's or one out of form.
TEST(AppendWatchTest, PassesOnTheClientsActivationRequestOfItsOwnOperation) {
  const std::string op(kOperation);
  // The request is written out by hand, since the output has to repeat it byte for byte. It names
  // this operation, which is what the watch goes by.
  const std::string request = "{\"batchDigest\":\"" + std::string(64, 'b') +
                              "\",\"batchId\":\"b\",\"generation\":\"g\",\"operationId\":\"" + op +
                              "\",\"requestDigest\":\"d\",\"requestId\":\"r\",\"requester\":{\"pid\":7,"
                              "\"schema\":\"morve_cooperative_activation_v1\",\"startMicroseconds\":1,"
                              "\"startSeconds\":2},\"targetIdentity\":\"t\"}";
  std::vector<std::string> lines = clientLines(terminalLine(kOperation, "COMPLETE", 5));
  // The lines go in after AUTHORIZING and before PREPARING, when a real client would ask. Four of
  // the requests must be dropped: another operation's, one cut short, one that is an array and no
  // object, and one whose filler of 4096 characters makes it too long. The good request and the
  // own acknowledgement remain.
  lines.insert(lines.begin() + 2,
               {"APPEND_ACTIVATION_REQUEST {\"operationId\":\"11111111-2222-4333-8444-555555555555\"}",
                "APPEND_ACTIVATION_REQUEST {\"operationId\":\"" + op + "\"",
                "APPEND_ACTIVATION_REQUEST [\"" + op + "\"]",
                "APPEND_ACTIVATION_REQUEST {\"operationId\":\"" + op + "\",\"x\":\"" + std::string(4096, 'x') + "\"}",
                "APPEND_ACTIVATION_REQUEST " + request,
                "APPEND_ACTIVATION_ACK operation=11111111-2222-4333-8444-555555555555",
                "APPEND_ACTIVATION_ACK operation=" + op});
  bool completed = false;
  const std::string printed = watched(lines, ExitStatus::exited(0), completed);
  EXPECT_TRUE(completed);
  EXPECT_NE(printed.find("APPEND_STAGE AUTHORIZING\nAPPEND_ACTIVATION_REQUEST " + request +
                         "\nAPPEND_ACTIVATION_ACK operation=" + op + "\nAPPEND_STAGE PREPARING\n"),
            std::string::npos)
      << printed;
  // Just one request and one acknowledgement may be in the output, so none of the rejected lines
  // got through in any form.
  EXPECT_EQ(printed.find("APPEND_ACTIVATION_REQUEST"), printed.rfind("APPEND_ACTIVATION_REQUEST")) << printed;
  EXPECT_EQ(printed.find("APPEND_ACTIVATION_ACK"), printed.rfind("APPEND_ACTIVATION_ACK")) << printed;
}

// Marnock append as a whole program inside an application bundle, over a
// USB stick described over a real loop device, with a runtime client that
// prints the recorded lines of an append run.
class AppendProgramTest : public ::testing::Test {
 protected:
  // Builds the bundle, the source and the drive on disk, then the inspection that fits them. The
  // order matters: the drive must be there before it can be observed, and observed before a report
  // can name it. Without root or a loop device the tests are skipped.
  void SetUp() override {
    if (!testing::runningAsRoot()) MORVE_SKIP_PRIVILEGED() << "loop devices need root";
    std::string whyNot;
    loop_ = testing::LoopDevice::create(3 * kGiB, 512, whyNot);
    if (!loop_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    // The described stick refers to the loop device, so the device must outlive it. The order of
    // the members below sees to that.
    stick_ = std::make_unique<testing::FakeUsbDisk>(*loop_);
    contents_ = root_.path() / "App.app/Contents";
    marnock_ = contents_ / "Helpers/Marnock";
    client_ = contents_ / "Helpers/MorveRuntime.app/Contents/MacOS/Corvath";
    testing::copyProgram(MORVE_TEST_MARNOCK, marnock_);
    testing::copyProgram(MORVE_TEST_APPEND_CLIENT, client_);
    const fs::path guest = contents_ / "Helpers/MorveRuntime.app/Contents/Resources/guest";
    // The images hold just their own names. Their digests can be taken, but nothing in these tests
    // starts them.
    for (const char* image : {"vmlinuz", "initrd-writer.cpio", "initrd-verifier.cpio"}) {
      testing::writeFile(guest / image, image);
    }
    for (int phase = 0; phase < 6; ++phase) {
      // Each phase's image has its own content, so the digest in the phase manifest shows which
      // image was taken.
      testing::writeFile(contents_ / *appendPhaseImage(phase), "image of phase " + std::to_string(phase));
    }
    testing::writePackage(root_.path() / "source/FEATURE", smpteWithoutNotes());
    // The inspection names the stick as Marnock will observe it.
    const v2_phaseb_roots roots = stick_->roots();
    v2_phaseb_target_observation observation{};
    // The observation goes through the same function and the same roots the program will be given.
    // The generation digest cannot be made up beforehand, as it belongs to this connection of this
    // device. A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(v2_phaseb_observe_target_at(&roots, "sdb", &observation), V2_PHASEB_OK);
    const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
    identity_ = V2TargetIdentityV2::fromNative(observation);
    // The report has to name the drive by exactly these values, or the program would refuse it as
    // another drive's or as stale.
    drive_ = {"sdb", identity_->serialSHA256(), identity_->generationDigest(), identity_->exactBytes()};
    testing::writeFile(root_.path() / "inspection.txt", sabretteOutput(holding({record("TRAILER")}), drive_));
    // The installed read inspector, reduced to its request and its output:
    // it keeps the request it was given and prints the output it is told.
    sabrette_ = contents_ / "Helpers/Hathel.app/Contents/Library/Helpers/Sabrette";
    // The script leaves what it was given next to itself: its arguments, the request and a copy of
    // the control folder, as they were at the moment it ran. What it prints and its exit status
    // are read from files, so a test can change them without writing a new script. Output and
    // errors go to separate streams, as the program keeps them apart.
    testing::writeFile(sabrette_,
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > \"$0.arguments\"\n"
                       "cp \"$1\" \"$0.request\" && cp -r \"$(dirname \"$1\")/control\" \"$0.control\"\n"
                       "cat \"$0.output\"\n"
                       "cat \"$0.errors\" >&2\n"
                       "exit \"$(cat \"$0.status\")\"\n");
    // The file was written as plain text, so it needs the right to be executed before the program
    // can start it.
    fs::permissions(sabrette_, fs::perms::owner_all);
    inspectorSays(testing::fileText(root_.path() / "inspection.txt"));
  }

  // What the stand-in Sabrette prints, and its status.
  void inspectorSays(const std::string& output, int status = 0, const std::string& errors = "inspected\n") {
    // The three files are replaced on each call, so a test may change the inspector's answer
    // between two runs.
    testing::writeFile(sabrette_.string() + ".output", output);
    testing::writeFile(sabrette_.string() + ".errors", errors);
    testing::writeFile(sabrette_.string() + ".status", std::to_string(status));
  }

  // How Marnock is given the drive's inspection: Sabrette's output in a
  // file, or nothing (it runs Sabrette itself); in machine lines or in
  // sentences for a person.
  enum class Report { file, none };
  enum class Form { machine, person };

  // `outcome` tells the test client how to end. `more` is put after the standard arguments. A test
  // that gives no report leaves the inspection to the program.
  testing::ProgramRun run(const std::string& outcome, const std::vector<std::string>& more = {},
                          Report report = Report::file, Form form = Form::machine) {
    testing::writeFile(client_.string() + ".outcome", outcome);
    // The three roots point the program at the described stick instead of the machine's own
    // devices. The target is called "sdb" whatever the loop device is called.
    std::vector<std::string> arguments{
        marnock_.string(), "append", "--source", (root_.path() / "source/FEATURE").string(), "--target", "sdb",
        "--filesystem", "ext3", "--work",
        (root_.path() / "work").string(), "--sysfs-root", stick_->sysfsRoot().string(), "--dev-root",
        stick_->nodePath().parent_path().string(), "--boot-id-file", stick_->bootIdPath().string()};
    if (form == Form::machine) arguments.push_back("--machine");
    if (report == Report::file) arguments.insert(arguments.end(), {"--inspection", (root_.path() / "inspection.txt").string()});
    arguments.insert(arguments.end(), more.begin(), more.end());
    // The environment is given whole, so nothing of the test's own reaches the program except what
    // is listed here.
    std::vector<std::string> environment{"PATH=/usr/bin:/bin", "MORVE_SYSROOT=" + root_.path().string()};
    // The sanitizer settings are handed on when they are set. Without this a build with sanitizers
    // would run the program under other rules than the test itself.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return testing::runProgram(marnock_.string(), arguments, environment);
  }

  // The job's folder, <work>/append-<operation>/.
  fs::path jobFolder() const {
    // When no job folder is there, the path returned is one that does not exist, so callers can
    // test it with fs::exists. The work folder itself must exist, since the iterator throws
    // otherwise. The first match is taken, so tests that run more than once empty the work folder
    // in between.
    for (const auto& entry : fs::directory_iterator(root_.path() / "work")) {
      if (entry.path().filename().string().starts_with("append-")) return entry.path();
    }
    return root_.path() / "work/no-job-folder";
  }

  // Defined after the test that uses it. It reads the job's folder, so it has to be called before
  // the next run clears that away.
  void expectCancelledPreCommit(const testing::ProgramRun& result);

  // The inspection folder Marnock made in <work> when it ran Sabrette.
  fs::path inspectionFolder() const {
    // The same search for the folder made for the inspection, which lies beside the job's folder
    // in the work folder.
    for (const auto& entry : fs::directory_iterator(root_.path() / "work")) {
      if (entry.path().filename().string().starts_with("morve-append-inspection-")) return entry.path();
    }
    return root_.path() / "work/no-inspection-folder";
  }

  // Members are destroyed in reverse order: the stick goes before the loop device it refers to,
  // and the root folder with the files goes last. Moving these declarations would change that.
  testing::TemporarySystemRoot root_;
  std::unique_ptr<testing::LoopDevice> loop_;
  std::unique_ptr<testing::FakeUsbDisk> stick_;
  fs::path contents_;
  fs::path marnock_;
  fs::path client_;
  fs::path sabrette_;
  // Optional, because an identity exists only after SetUp has observed the stick. Tests that skip
  // do not reach the places where it is read.
  std::optional<V2TargetIdentityV2> identity_;
  InspectedDrive drive_;
};

TEST_F(AppendProgramTest, RunsOneRuntimeClientOnItsConfigurationAndEndsWith0ForACompletedAppend) {
  const testing::ProgramRun result = run("complete");
  EXPECT_EQ(result.status, 0) << result.output;
  // A help for the developer: with this variable set, the output of a successful run can be read
  // as well.
  if (std::getenv("MORVE_TEST_SHOW_OUTPUT") != nullptr) std::cout << result.output;
  const fs::path job = jobFolder();
  const Json configuration = Json::parse(testing::fileText(job / "APPEND_CONFIG.json"));
  const std::string operation = configuration.at("operation_uuid").get<std::string>();
  // The lines are looked for one by one, as the output also holds lines this test is not about.
  // The byte counts of 8192 come from the test client and not from the size of the DCP.
  for (const std::string& line :
       {std::string("APPEND: the daemon began a new execution cycle\n"), std::string("APPEND_PHASE 0 INSPECTOR STARTED\n"),
        std::string("APPEND_PHASE 1 WRITER 4096/8192 BYTES\n"), std::string("APPEND_PHASE 4 FINAL_READ RETIRED\n"),
        std::string("APPEND_PHASE_VERDICT 4 FINAL_READ ACCEPTED\n"),
        std::string("APPEND_REPORT result=COMPLETE bytes=8192 "), "APPEND_PASS operation=" + operation + "\n",
        std::string("APPEND: the daemon's service was recovered\n")}) {
    EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
  }
  // The client got two words: the mode and the path of the configuration. Anything else it needs
  // must be in that file, and so it is tested there.
  EXPECT_EQ(testing::fileText(job / "stand-in-arguments"), "--append-single\n" + (job / "APPEND_CONFIG.json").string() + "\n");
  EXPECT_EQ(job.filename().string(), "append-" + operation);

  EXPECT_EQ(configuration.at("s4_job_context").at("mode"), "append");
  EXPECT_EQ(configuration.at("target_bsd_locator"), "sdb");
  EXPECT_EQ(configuration.at("control_path"), (job / "control").string());
  EXPECT_TRUE(fs::exists(job / "control/REFERENCE_MANIFEST.json"));
  EXPECT_EQ(configuration.at("append_phase_manifest"), (job / "APPEND_PHASES.json").string());
  const Json phases = Json::parse(testing::fileText(job / "APPEND_PHASES.json"));
  EXPECT_EQ(phases.at("operationId"), operation);
  // The device number is asked of the node afresh, so the comparison does not rely on the
  // program's own observation.
  struct stat node {};
  ASSERT_EQ(::stat(stick_->nodePath().c_str(), &node), 0);
  for (int phase = 0; phase < 6; ++phase) {
    const Json& entry = phases.at("phases").at(static_cast<std::size_t>(phase));
    const fs::path image = contents_ / *appendPhaseImage(phase);
    EXPECT_EQ(entry.at("initrd"), image.string());
    // The digest is calculated from the text SetUp wrote, which proves that the program read the
    // image of this phase and no other.
    EXPECT_EQ(entry.at("initrdSHA256"), sha256Hex(std::string_view("image of phase " + std::to_string(phase))));
    EXPECT_EQ(entry.at("rdev"), static_cast<std::uint64_t>(node.st_rdev)) << "the drive's own device number";
    EXPECT_EQ(entry.at("carrierArguments").at("--expected-bytes"), std::to_string(3 * kGiB));
    EXPECT_EQ(entry.at("carrierArguments").at("--payload-share"), (root_.path() / "source/FEATURE").string());
  }
  // Folders and files alike must give no rights to the group or to others. Configuration and phase
  // list decide what is written to the drive, so no other user may read or replace them.
  for (const fs::path& written : {job, job / "control", job / "APPEND_CONFIG.json", job / "APPEND_PHASES.json"}) {
    EXPECT_EQ(fs::status(written).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << written;
  }
  EXPECT_FALSE(fs::exists(root_.path() / "source/REFERENCE_MANIFEST.json")) << "nothing is written into the source";
}

// Waiting for the agreed request, Marnock tells its plan; the end of its
// input instead ends it before anything is written or started.
TEST_F(AppendProgramTest, AnAppendAwaitingTheAgreedRequestTellsItsPlanAndWithoutOneStartsNothing) {
  // Fixed identifiers given on the command line, so the plan's line can be compared with known
  // values. Without them the program would choose its own.
  const std::string batch = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";
  const std::string operation = "1b2c3d4e-5f6a-4b7c-9d8e-9f0a1b2c3d4e";
  const testing::ProgramRun result = run("complete", {"--await-go", "--batch", batch, "--operation", operation});
  // The status is 1, as for an append that did not complete, and not the one for a refused DCP:
  // the checks passed, but the agreement never came.
  EXPECT_EQ(result.status, 1) << result.output;
  // The line is cut out of the output from its prefix up to the line break and handed to the
  // reader the other side would use.
  const std::size_t at = result.output.find(AppendAgreement::plannedPrefix);
  ASSERT_NE(at, std::string::npos) << result.output;
  const std::size_t end = result.output.find('\n', at);
  const std::optional<Json> read = AppendAgreement::readPlannedLine(result.output.substr(at, end - at));
  ASSERT_TRUE(read) << result.output;
  const Json& planned = *read;
  // The same five members as in appendPlannedRecord. The line is what the person's agreement is
  // based on, so nothing else may slip in.
  EXPECT_EQ(planned.size(), 5u) << planned;
  EXPECT_EQ(planned.at("batchId"), batch) << "the batch and operation it was given";
  EXPECT_EQ(planned.at("operationId"), operation);
  EXPECT_NE(result.output.find("APPEND_NOT_STARTED operation=" + planned.at("operationId").get<std::string>() + "\n"),
            std::string::npos)
      << result.output;
  EXPECT_FALSE(fs::exists(root_.path() / "work")) << "nothing was written";
}

// One command from a DCP and a drive: Marnock writes Sabrette's request for
// the drive as it observes it now, runs the bundle's Sabrette on it and goes
// on with its output as with a report given in a file.
TEST_F(AppendProgramTest, WithoutAReportRunsTheInstalledInspectorOnTheDriveAndAppendsOnWhatItRead) {
  const testing::ProgramRun result = run("complete", {}, Report::none);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("APPEND_PASS operation="), std::string::npos) << result.output;
  const fs::path folder = inspectionFolder();
  const fs::path request = folder / "request.json";
  // One argument and its line end: the path of the request. The inspector is given its orders by
  // that file alone.
  EXPECT_EQ(testing::fileText(sabrette_.string() + ".arguments"), request.string() + "\n");
  // The script's copy is read, so this is the request as it stood when the inspector started.
  const AppendInspectionRequest read = AppendInspectionRequest::read(testing::fileText(sabrette_.string() + ".request"));
  EXPECT_EQ(read.wholeDisk, "sdb");
  // Serial, generation and size are those SetUp observed. An inspector given older values could
  // not tell that the drive had been connected again in between.
  EXPECT_EQ(read.serial, identity_->serialSHA256());
  EXPECT_EQ(read.generation, identity_->generationDigest());
  EXPECT_EQ(read.capacity, identity_->exactBytes());
  EXPECT_EQ(read.kernel, (contents_ / "Helpers/MorveRuntime.app/Contents/Resources/guest/vmlinuz").string());
  EXPECT_EQ(read.initrd, (contents_ / "Resources/Append/initrd-append-inspector.cpio.gz").string());
  EXPECT_EQ(read.source, (root_.path() / "source/FEATURE").string());
  EXPECT_EQ(read.control, (folder / "control").string());
  // The DCP's names and sizes for the inspection, not its digests.
  const Json manifest =
      Json::parse(testing::fileText(sabrette_.string() + ".control/" + std::string(V2ReferenceManifest::fileName)));
  EXPECT_FALSE(manifest.at("included").at("entries").empty()) << manifest;
  // Sabrette's output is kept as the report, its errors beside it.
  EXPECT_EQ(testing::fileText(folder / "report"), testing::fileText(root_.path() / "inspection.txt"));
  EXPECT_EQ(testing::fileText(folder / "sabrette.log"), "inspected\n");
  EXPECT_EQ(result.output.find("APPEND the read inspector Sabrette ended"), std::string::npos)
      << "nothing said of a Sabrette that passed: " << result.output;
  // The append went on exactly as with the report in a file.
  const Json configuration = Json::parse(testing::fileText(jobFolder() / "APPEND_CONFIG.json"));
  EXPECT_EQ(configuration.at("target_bsd_locator"), "sdb");

  // --check-only without a report checks against Sabrette's reading too.
  fs::remove_all(root_.path() / "work");
  // The old record is deleted, so finding it again after the next run proves that the inspector
  // was started for --check-only as well.
  fs::remove(sabrette_.string() + ".arguments");
  // 100 blocks are far below the reserve. The refusal can only come from this new reading, as the
  // earlier one had room enough.
  inspectorSays(sabretteOutput(withFreeBlocks(100), drive_));
  const testing::ProgramRun checked = run("complete", {"--check-only"}, Report::none);
  EXPECT_EQ(checked.status, kExitRefused) << checked.output;
  EXPECT_NE(checked.output.find("APPEND_REFUSED APPEND_DOES_NOT_FIT: FEATURE"), std::string::npos) << checked.output;
  EXPECT_TRUE(fs::exists(sabrette_.string() + ".arguments")) << "Sabrette was run";
}

// Sabrette's refusal of the drive reaches the person in the same words, and
// the same code, whether Marnock ran it or was given its output in a file;
// nothing is started either way.
TEST_F(AppendProgramTest, TheInspectorsRefusalReadsTheSameWhetherMarnockRanItOrWasGivenItsReport) {
  // The output up to the verdict, for the stick of this fixture. The rows add the guest's reason
  // and the failing result to it.
  const std::string refused = sabretteOutput(unpassed(), drive_);
  const std::string failed = ev::eventLine(ev::kResultFail) + "\n";
  struct Case {
    const char* what;
    std::string output;
    std::string errors;
    std::string says;
    // What Marnock adds of Sabrette's own end.
    std::string ended;
  };
  // Not all reasons come from the guest. In the third row the inspector prints nothing and fails
  // with a line on its error output; of the two lines there, the one in its own form is quoted and
  // the noise before it is not. In the last row it gives no reason at all, so just its exit status
  // is reported.
  const std::vector<Case> cases{
      {"file system errors", refused + "NATIVE_APPEND_EVENT FAIL=FILESYSTEM_ERRORS\n" + failed,
       "APPEND_READ_FAILED transcript\n",
       "The drive's inspection refused it: its file system records errors. Nothing was written.\n",
       "APPEND the read inspector Sabrette ended with exit status 1: APPEND_READ_FAILED transcript\n"},
      {"a DCP left unfinished",
       refused + ev::unfinishedDcpLine({"FILM/j2c_picture.mxf", 16ULL << 20, 1616ULL << 20}) + "\n" +
           ev::failLine(ev::kExistingDcpUnfinished) + "\n" + failed,
       "APPEND_READ_FAILED transcript\n",
       "The drive holds a DCP that was not copied to the end (FILM/j2c_picture.mxf holds 16.0 MiB",
       "APPEND the read inspector Sabrette ended with exit status 1: APPEND_READ_FAILED transcript\n"},
      {"the drive was not the one asked for", "", "some noise\nAPPEND_READ_FAILED identity\n",
       "APPEND_REFUSED APPEND_INSPECTION_INVALID: ",
       "APPEND the read inspector Sabrette ended with exit status 1: APPEND_READ_FAILED identity\n"},
      {"no reason given", "APPEND_READ_STATE READ_AUTHORIZATION_BEGIN\n", "",
       "APPEND_REFUSED APPEND_INSPECTION_INVALID: ", "APPEND the read inspector Sabrette ended with exit status 1\n"},
  };
  // Marnock's own lines of the Sabrette it ran are the only difference.
  const auto withoutInspectorLines = [](const std::string& output) {
    std::string kept;
    std::istringstream lines(output);
    // getline takes the line end away and it is put back, so a text made of whole lines comes out
    // unchanged except for the lines filtered out.
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("APPEND the read inspector Sabrette ")) kept += line + "\n";
    }
    return kept;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_.path() / "work");
    // Both ways are given the same text, once as a file and once as the inspector's output with
    // status 1. A difference between the two runs then comes from the way it was obtained.
    testing::writeFile(root_.path() / "inspection.txt", c.output);
    inspectorSays(c.output, 1, c.errors);
    const testing::ProgramRun given = run("complete", {}, Report::file, Form::person);
    const testing::ProgramRun ran = run("complete", {}, Report::none, Form::person);
    EXPECT_EQ(given.status, kExitRefused) << given.output;
    EXPECT_EQ(ran.status, kExitRefused) << ran.output;
    EXPECT_NE(given.output.find(c.says), std::string::npos) << given.output;
    // Complete equality, not just the same code: wording and order must agree as well.
    EXPECT_EQ(withoutInspectorLines(ran.output), given.output);
    const std::size_t reads = ran.output.find("APPEND the read inspector Sabrette reads sdb");
    const std::size_t ended = ran.output.find(c.ended);
    EXPECT_NE(reads, std::string::npos) << ran.output;
    EXPECT_NE(ended, std::string::npos) << ran.output;
    // The inspector's end explains the refusal, so it has to be printed first. If the refusal were
    // not in the output, find would give npos, the largest value, and the comparison would hold;
    // the exit status above covers that case.
    EXPECT_LT(ended, ran.output.find("APPEND_REFUSED ")) << "Sabrette's end before the refusal: " << ran.output;
    EXPECT_FALSE(fs::exists(jobFolder())) << "no job folder was written, no runtime client started";
  }
}

// A bundle without its read inspector: the one command cannot inspect the
// drive and says so before anything else is written.
TEST_F(AppendProgramTest, WithoutItsReadInspectorTheOneCommandIsRefused) {
  // The rest of the bundle stays in place, so this is a product without its inspector. It ends as
  // a refusal with its own code, in contrast to a Marnock outside any bundle, which ends as
  // unavailable.
  fs::remove(sabrette_);
  const testing::ProgramRun result = run("complete", {}, Report::none);
  EXPECT_EQ(result.status, kExitRefused) << result.output;
  EXPECT_NE(result.output.find("APPEND_REFUSED APPEND_INSPECTION_UNAVAILABLE: the read inspector "), std::string::npos)
      << result.output;
  EXPECT_FALSE(fs::exists(jobFolder())) << "no job folder was written";
}

TEST_F(AppendProgramTest, AnAppendThatDidNotCompleteEndsWith1) {
  // The client plays a run whose writer is refused. The program must pass on the failure as its
  // own status and still do what comes after the client, the recovery of the daemon's service.
  const testing::ProgramRun result = run("writer-refused");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("APPEND_PHASE_VERDICT 1 WRITER REFUSED\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("APPEND_FAILED operation="), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("APPEND_PASS"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("APPEND: the daemon's service was recovered\n"), std::string::npos)
      << "a failed append holds the service too" << result.output;
}

TEST_F(AppendProgramTest, AnInterruptLeavesTheClientItsCancelRequest) {
  // The client waits for the cancel request as long as it takes: an
  // interrupt while it copies, or one before it runs, that Marnock took for
  // one it had already answered, would leave it waiting for good.
  for (const char* moment : {"interrupt-at-copy", "interrupt-at-cycle"}) {
    SCOPED_TRACE(moment);
    // jobFolder takes the first job it finds, so the folder of the first interrupt must be gone
    // before the second is judged.
    fs::remove_all(root_.path() / "work");
    // If the interrupt were lost, the client would go on waiting and run() would not return. That
    // it returns is therefore part of the test.
    expectCancelledPreCommit(run(moment));
  }
}

void AppendProgramTest::expectCancelledPreCommit(const testing::ProgramRun& result) {
  EXPECT_EQ(result.status, 1) << result.output;
  // The operation is read from the configuration of this run, because the program chose it itself.
  // It is needed to check that the cancel was requested for this append.
  const std::string operation =
      Json::parse(testing::fileText(jobFolder() / "APPEND_CONFIG.json")).at("operation_uuid").get<std::string>();
  EXPECT_NE(result.output.find("APPEND_CANCEL_REQUESTED operation=" + operation + "\n"), std::string::npos)
      << result.output;
  // The result says that the append was cancelled before its commit, as the client reported it.
  // The request alone would not show that it was carried out.
  EXPECT_NE(result.output.find("APPEND_REPORT result=CANCELLED_PRE_COMMIT"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("APPEND_PASS"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace morve::coordinator
