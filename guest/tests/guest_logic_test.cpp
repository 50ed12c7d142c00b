// The guest program's pure parts on the host: its partition against the
// capacity model, the master boot record, the boot parameters, the manifest
// it acts on, the probe's capped report, the heartbeat (what counts as
// activity, and its lines left unread by every transcript parser) and the
// progress lines said inside a file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/capacity/capacity_assessment.h"
#include "core/model/pinned_digests.h"
#include "core/rendezvous/guest_transcript.h"
#include "core/rendezvous/console_progress_reader.h"
#include "guest/program/disk.h"
#include "guest/program/events.h"
#include "guest/program/manifest.h"
#include "guest/program/runtime.h"
#include "platform/crypto.h"
#include "platform/uuid.h"

namespace morve::guest {
namespace {

TEST(GuestPartition, MatchesTheCapacityModelForEveryTargetSize) {
  // The sizes around 2 GiB look for a difference in rounding: the exact size, one byte more, one
  // byte short of the next mebibyte, and that mebibyte itself. The larger ones end at 2 TiB,
  // 2,199,023,255,552 bytes.
  for (const std::uint64_t bytes :
       {2'147'483'648ull, 2'147'483'648ull + 1, 2'147'483'648ull + 1'048'575, 2'147'483'648ull + 1'048'576,
        16'008'609'792ull, 500'107'862'016ull, 2'199'023'255'552ull}) {
    EXPECT_EQ(partitionBlocks(bytes), V2BrokerCapacityAssessment::partitionBlocks(bytes)) << bytes;
  }
  // A disk too small for a partition gives nothing, not zero blocks, so a caller has to check
  // before it uses the count.
  EXPECT_EQ(partitionBlocks(2 * kMiB), std::nullopt);
}

TEST(GuestPartition, RecordHoldsOneLinuxPartitionAtOneMebibyteInSectorUnits) {
  // The record counts in sectors, so the same place is written with different numbers: one
  // mebibyte is sector 2048 at 512 bytes and sector 256 at 4096. Reading it with the same sector
  // size must give the same bytes both times.
  for (const std::uint32_t sector : {512u, 4096u}) {
    // The partition's length is a whole number of blocks, not what is left of the disk. Taking the
    // value unchecked is right only because 2 GiB is known to give one.
    const std::uint64_t bytes = *partitionBlocks(2'147'483'648ull) * kBlockBytes;
    const auto record = masterBootRecord(bytes, sector, 0x3f2504e0);
    // These two bytes close every master boot record; without them the partition table is not
    // recognised.
    EXPECT_EQ(record[510], 0x55);
    EXPECT_EQ(record[511], 0xaa);
    EXPECT_EQ(record[440], 0xe0);  // signature, little-endian
    // Read back through the program's own reader, so the writer and the reader are held to the
    // same layout.
    const auto span = firstPartition(record.data(), sector);
    ASSERT_TRUE(span.has_value());
    // The partition type for a Linux file system.
    EXPECT_EQ(span->type, 0x83);
    EXPECT_EQ(span->offsetBytes, kPartitionOffsetBytes) << sector;
    EXPECT_EQ(span->lengthBytes, bytes) << sector;
    // Slots two to four stay empty.
    for (std::size_t i = 446 + 16; i < 510; ++i) EXPECT_EQ(record[i], 0) << i;
  }
}

// Which file systems the cleanup brings back before it works: only one a
// write cut short left (a journal to replay, or not unmounted cleanly),
// never one marked as holding errors.
TEST(GuestSuperblock, AnInterruptedFileSystemWithoutErrorsIsOneToBringBack) {
  // The case names explain the bits: 0x4 in `incompatible` is a journal to replay, 0x1 in `state`
  // is a clean unmount and 0x2 in `state` is errors found.
  struct Case {
    const char* what;
    std::uint32_t incompatible;
    std::uint16_t state;
    bool interrupted;
  };
  // The answer is yes when there is a journal to replay or the clean bit is missing, unless the
  // error bit is set. So 0x2 | 0x4 with state 0x1 is brought back, while the same with state 0x1 |
  // 0x2 is left alone: the error bit outweighs both other signs.
  const std::vector<Case> cases = {
      {"clean", 0x2, 0x1, false},
      {"a journal to replay", 0x2 | 0x4, 0x1, true},
      {"mounted when cut short", 0x2 | 0x4, 0x0, true},
      {"not unmounted cleanly, nothing to replay", 0x2, 0x0, true},
      {"errors found", 0x2 | 0x4, 0x1 | 0x2, false},
      {"errors found, not clean", 0x2, 0x2, false},
  };
  for (const Case& c : cases) {
    Superblock block;
    block.incompatible = c.incompatible;
    block.state = c.state;
    EXPECT_EQ(block.interruptedWithoutErrors(), c.interrupted) << c.what;
  }
}

TEST(GuestBootParameters, ReadsTheCarriersCommandLine) {
  // The kernel's own parameters stand in the same line and have to be passed over. The line break
  // at the end follows the mode directly and must not become part of "verify".
  const auto parameters = parseBootParameters(
      "console=hvc0 panic=0 rdinit=/init morve.target_serial=ALPHA_3f2504e04f89 "
      "morve.target_bytes=2147483648 morve.target_blocksize=512 morve.mode=verify\n");
  ASSERT_TRUE(parameters.has_value());
  EXPECT_EQ(parameters->targetSerial, "ALPHA_3f2504e04f89");
  EXPECT_EQ(parameters->targetBytes, 2147483648u);
  EXPECT_EQ(parameters->targetBlockSize, 512u);
  EXPECT_EQ(parameters->mode, "verify");
}

TEST(GuestBootParameters, RefusesIncompleteOrMalformedLines) {
  // Serial and block size are right, so the lines built on this fail only by what they add or
  // leave out.
  const std::string base = "morve.target_serial=ALPHA_3f2504e04f89 morve.target_blocksize=512 ";
  // The number of twenty nines is above 18,446,744,073,709,551,615, the most 64 bits hold; a
  // parser that wraps or stops at the maximum would accept a wrong disk size. A sign or trailing
  // letter is refused as well, so only plain digits count.
  for (const std::string& line : {
           base + "morve.mode=write",                                  // no size
           base + "morve.target_bytes=+2147483648 morve.mode=write",   // sign
           base + "morve.target_bytes=2147483648x morve.mode=write",   // trailing text
           base + "morve.target_bytes=99999999999999999999 morve.mode=write",  // over 64 bits
           base + "morve.target_bytes=2147483648 morve.mode=append",   // unknown mode
           std::string("morve.target_serial= morve.target_bytes=1 morve.target_blocksize=512 "
                       "morve.mode=write"),                            // empty serial
       }) {
    EXPECT_FALSE(parseBootParameters(line).has_value()) << line;
  }
}

// Puts the parts into the document just as they are given. Entries, roots and counts are not
// matched to each other here, which lets a test hand in a contradiction; a test that wants a valid
// manifest must keep them in step itself.
std::string manifestText(const std::string& entries, const std::string& roots,
                         const std::string& counts,
                         std::string_view profile = "org.qel.dcp-morve.direct.mbr-ext3") {
  // Every profile other than the ext3 one gets the ext2 digest, the unknown one included.
  const std::string_view digest =
      profile == "org.qel.dcp-morve.direct.mbr-ext3" ? kExt3DeliveryProfileDigest : kExt2DeliveryProfileDigest;
  return R"({"delivery_profile":{"canonical_sha256":")" + std::string(digest) + R"(","id":")" +
         std::string(profile) + R"("},"included":{)" + counts + R"(,"entries":[)" + entries +
         R"(]},"manifest_sha256":"m","operation_uuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
         R"("schema_version":2,"source_roots":[)" + roots + "]}";
}

TEST(GuestManifest, MapsRootsToTheirShareNamesInByteOrder) {
  // The entries and the roots both name "b" before "a", so a numbering by order of appearance
  // would give "b" the first share name and fail.
  const std::string entries =
      R"({"path":"b","type":"directory","size_bytes":0},)"
      R"({"path":"b/x.mxf","type":"regular_file","size_bytes":5,"sha256":"h"},)"
      R"({"path":"a","type":"directory","size_bytes":0})";
  const auto manifest = readManifest(
      manifestText(entries, R"({"destination_root":"b"},{"destination_root":"a"})",
                   R"("file_count":1,"directory_count":2,"total_payload_bytes":5)"),
      nullptr);
  ASSERT_TRUE(manifest.has_value());
  // The numbers follow the sorted roots: "a" is 0000 and "b" is 0001. Only the root is replaced;
  // the rest of the path, "x.mxf", stays as it is.
  EXPECT_EQ(manifest->sharePath("a"), "dcp_0000");
  EXPECT_EQ(manifest->sharePath("b/x.mxf"), "dcp_0001/x.mxf");
  // The profile was left to the default of `manifestText`, so both the identifier and the ext3
  // flag come from the profile's name in the document.
  EXPECT_EQ(manifest->profileID, kProfile7FeatureID);
  EXPECT_TRUE(manifest->ext3);
}

TEST(GuestManifest, CopiesFromTheSourceDiskOnlyWhenItsCopyAccessIsAnObjectThatIsNotEmpty) {
  const std::string text = manifestText(
      R"({"path":"a","type":"directory","size_bytes":0})", R"({"destination_root":"a"})",
      R"("file_count":0,"directory_count":1,"total_payload_bytes":0)");
  struct Case {
    const char* generator;  // nullptr: no generator
    bool fromDisk;
  };
  // Only the last one switches the source. A missing, null, textual or empty access means copying
  // from the shares, and a generator that is itself a plain string must be borne without an
  // exception although it has no members to look up.
  const Case cases[] = {
      {nullptr, false},
      {R"({"name":"writer"})", false},
      {R"({"source_access":null})", false},
      {R"({"source_access":"OWNED_FILE"})", false},
      {R"("source_access")", false},
      {R"({"source_access":{}})", false},
      {R"({"source_access":{"scope":"PHYSICAL_READ_ONLY"}})", true},
  };
  for (const Case& c : cases) {
    nlohmann::json document = nlohmann::json::parse(text);
    // Without a generator the key is left out entirely, which differs from a generator of null.
    if (c.generator != nullptr) document["generator"] = nlohmann::json::parse(c.generator);
    const auto manifest = readManifest(document.dump(), nullptr);
    // None of these forms makes the manifest invalid; a generator that is not understood only
    // leaves the flag off.
    ASSERT_TRUE(manifest.has_value()) << (c.generator ? c.generator : "none");
    EXPECT_EQ(manifest->copyFromSourceDisk, c.fromDisk) << (c.generator ? c.generator : "none");
  }
}

TEST(GuestManifest, RefusesWhatItCannotWriteSafely) {
  const std::string roots = R"({"destination_root":"a"})";
  // Matches what `file` below builds: one directory, one file and 5 bytes. The case "totals" says
  // 6 instead and is refused for the difference.
  const std::string one = R"("file_count":1,"directory_count":1,"total_payload_bytes":5)";
  // The path goes into the JSON text unescaped, so it must hold no quotation mark or backslash.
  const auto file = [](const std::string& path) {
    return R"({"path":"a","type":"directory","size_bytes":0},{"path":")" + path +
           R"(","type":"regular_file","size_bytes":5})";
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // The first path starts with the root "a" and would leave it through "..", so a check of the
  // beginning alone is not enough. The absolute path and "b/x" fail to lie below the only root.
  const Case cases[] = {
      {"escaping path", manifestText(file("a/../../etc/passwd"), roots, one)},
      {"absolute path", manifestText(file("/a/x"), roots, one)},
      {"outside the roots", manifestText(file("b/x"), roots, one)},
      {"totals", manifestText(file("a/x"), roots,
                              R"("file_count":1,"directory_count":1,"total_payload_bytes":6)")},
      {"unknown profile", manifestText(file("a/x"), roots, one, "org.example.other")},
      {"root with slash", manifestText(file("a/x"), R"({"destination_root":"a/b"})", one)},
      {"symbolic link", manifestText(R"({"path":"a","type":"symlink","size_bytes":0})", roots, one)},
  };
  for (const Case& c : cases) {
    // A new string for each case, so that a reason left from the case before cannot pass for this
    // one's.
    std::string why;
    EXPECT_FALSE(readManifest(c.text, &why).has_value()) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
  // The counterpart to the refusals: the same builder with a good path is accepted, so it is not
  // the shape of the text that was refused. It also shows that the reason may be left out.
  EXPECT_TRUE(readManifest(manifestText(file("a/x"), roots, one), nullptr).has_value());
}

TEST(GuestManifest, TakesTheWritersDigestsOnlyForItsOwnOperationAndManifest) {
  const std::string digest(64, 'a');
  const std::string other(64, 'b');
  // "a/x" has no digest and waits for the writer's; "a/y" brings its own, which the writer's
  // document may repeat but not change. The positions matter, as the checks below go by index 1
  // and 2.
  const std::string entries =
      R"({"path":"a","type":"directory","size_bytes":0},)"
      R"({"path":"a/x","type":"regular_file","size_bytes":5},)"
      R"({"path":"a/y","type":"regular_file","size_bytes":0,"sha256":")" + other + R"("})";
  const std::string text = manifestText(entries, R"({"destination_root":"a"})",
                                        R"("file_count":2,"directory_count":1,"total_payload_bytes":5)");
  // The operation and the manifest's digest are what binds the document to a manifest; the
  // manifest read here has this operation and "m".
  const auto document = [&](const std::string& operation, const std::string& manifest, const std::string& files) {
    return R"({"files":{)" + files + R"(},"manifest_sha256":")" + manifest + R"(","operation_uuid":")" +
           operation + R"(","schema":"morve_writer_digests_v1"})";
  };
  const std::string operation = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  struct Case {
    const char* name;
    std::string document;
    bool taken;
    std::string x;  // the digest of a/x afterwards
  };
  // A document that leaves files out is still taken and simply leaves their digests empty. The
  // digest of 64 times "G" has the right length, so only a check of the characters can refuse it.
  const Case cases[] = {
      {"its own", document(operation, "m", R"("a/x":")" + digest + R"(","a/y":")" + other + "\""), true, digest},
      {"a file left out", document(operation, "m", ""), true, ""},
      {"another operation", document("00000000-4f89-11d3-9a0c-0305e82c3301", "m", R"("a/x":")" + digest + "\""),
       false, ""},
      {"another manifest", document(operation, "n", R"("a/x":")" + digest + "\""), false, ""},
      {"no hexadecimal digest", document(operation, "m", R"("a/x":")" + std::string(64, 'G') + "\""), false, ""},
      {"disagrees with the manifest", document(operation, "m", R"("a/x":")" + digest + R"(","a/y":")" + digest + "\""),
       false, ""},
      {"not JSON", "{", false, ""},
  };
  for (const Case& c : cases) {
    // Read anew for each case, because `applyWriterDigests` writes into the manifest and a digest
    // taken once would show up in the next case.
    auto manifest = readManifest(text, nullptr);
    ASSERT_TRUE(manifest.has_value());
    std::string why;
    EXPECT_EQ(applyWriterDigests(c.document, *manifest, &why), c.taken) << c.name << ": " << why;
    // A refused document must change nothing. In the case that disagrees, "a/x" has a good digest
    // and only "a/y" is wrong, yet "a/x" stays empty: no digest may be kept before the whole
    // document has passed.
    EXPECT_EQ(manifest->entries[1].sha256, c.x) << c.name;
    EXPECT_EQ(manifest->entries[2].sha256, other) << c.name;
  }
}

TEST(GuestProbe, ReportKeepsItsStatusLineUnderTheCap) {
  // Available is what is free less what is reserved: (100 - 50) x 4096 = 204,800 bytes, the number
  // looked for below.
  ProbeFilesystem filesystem{.ext3 = true, .blocks = 1000, .freeBlocks = 100,
                             .reservedBlocks = 50, .blockBytes = 4096, .label = "A", .entries = {}};
  // A name of 255 bytes takes 510 hexadecimal digits, so even 256 of these entries come to
  // 130,560, far over the cap of 57,344. Entries have to be dropped here because of their length,
  // not their number.
  for (int i = 0; i < 300; ++i) {
    filesystem.entries.push_back({.name = std::string(255, static_cast<char>('a' + i % 26)),
                                  .kind = ProbeEntry::Kind::dir, .dcpLike = true});
  }
  const std::size_t cap = 56 * 1024;
  const std::string report = probeReport(4096000, &filesystem, "PASS", "NONE", cap);
  EXPECT_LE(report.size(), cap);
  // The status is the last line, so the report has to keep room for it while it adds entries.
  // Cutting the finished text at the cap would lose the result.
  EXPECT_TRUE(report.ends_with("MORVE_PROBE_V1 STATUS=PASS ERROR=NONE\n"));
  EXPECT_NE(report.find("AVAILABLE_BYTES=204800\n"), std::string::npos);

  // Short names fit the cap; the count stops at 256.
  filesystem.entries.assign(300, {.name = "x", .kind = ProbeEntry::Kind::file, .dcpLike = false});
  // The same 300 entries with one-letter names stay below the cap, so the limit on their number is
  // what stops them.
  const std::string many = probeReport(4096000, &filesystem, "PASS", "NONE", cap);
  std::size_t entries = 0;
  // Searching on from `at + 1` finds each mark once, and the loop ends when no further one is
  // found.
  for (std::size_t at = many.find("ENTRY_HEX="); at != std::string::npos;
       at = many.find("ENTRY_HEX=", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 256u);
}

TEST(GuestProbe, FailureReportCarriesNoFileSystemLines) {
  // Without a file system there is nothing to describe: only the size of the device and the status
  // remain, and the whole text is compared so that no further line can slip in.
  const std::string report = probeReport(4096000, nullptr, "OTHER", "NOT_EXT", 65536);
  EXPECT_EQ(report,
            "MORVE_PROBE_V1 DEVICE_BYTES=4096000\nMORVE_PROBE_V1 STATUS=OTHER ERROR=NOT_EXT\n");
}

TEST(GuestSuperblockListing, ReadsLabelledValuesTrimmed) {
  const auto values = superblockListing(
      "Filesystem volume name:   <none>\nInode size:\t          128\nJournal start:            0\n");
  EXPECT_EQ(values.at("Filesystem volume name:"), "<none>");
  EXPECT_EQ(values.at("Inode size:"), "128");
  EXPECT_EQ(values.at("Journal start:"), "0");
}

// A count is taken only in plain decimal digits within 64 bits: anything
// else is no count, never an exception that ends the guest.
TEST(GuestSuperblockListing, ReadsACountOnlyInPlainDigits) {
  // After the one good count come a sign, a number over 64 bits, a hexadecimal number and a label
  // without a value. "Absent:", asked for below, is not in the listing at all, and all five give
  // the same answer: no count.
  const auto values = superblockListing(
      "Block count:  15360\nFree blocks: -3\nInode count: 99999999999999999999999\nFirst block: 0x10\n"
      "Reserved block count:\n");
  EXPECT_EQ(listedCount(values, "Block count:"), 15360u);
  for (const char* label : {"Free blocks:", "Inode count:", "First block:", "Reserved block count:", "Absent:"}) {
    EXPECT_FALSE(listedCount(values, label).has_value()) << label;
  }
}

TEST(GuestActivity, CountsCompletedRequestsOfEveryDiskAndOnlyUserProcessTime) {
  // Counted are the reads and writes completed, the first and fifth numbers after the device's
  // name: 10 + 0 for loop0 and 1200 + 35 for vda, 1245 in all. A line with a bad number adds
  // nothing, not even the 5 writes that could be read from it.
  EXPECT_EQ(completedDiskRequests(
                "   7       0 loop0 10 0 80 3 0 0 0 0 0 4 3 0 0 0 0 0 0\n"
                " 254       0 vda 1200 3 96000 400 35 9 2048 77 0 500 480 0 0 0 0 0 0\n"
                " 254       1 vda1 bad 0 0 0 5 0 0 0 0 0 0\n"  // not a number: nothing
                " 254      16 vdb 4\n"),                       // too short: nothing
            10u + 0u + 1200u + 35u);
  EXPECT_EQ(completedDiskRequests(""), 0u);

  struct Case {
    const char* name;
    std::string stat;
    std::optional<std::uint64_t> ticks;
  };
  const std::string rest = " 0 0 0 0 0 0 0 0 0 0 0 ";
  // The ticks are user and system time added: 17 + 4 = 21 for the first, 30 + 12 = 42 for the
  // second. The name may itself hold blanks and parentheses, so the fields are to be counted from
  // its last closing parenthesis. Process 2 and the children of process 2 are kernel threads and
  // give nothing, which keeps their 12 and 2 ticks from passing for work.
  for (const Case& c : std::vector<Case>{
           {"user process", "73 (mke2fs) D 72 73 1" + std::string(" 0 -1 4194560 1 0 0 0 ") + "17 4 0 0",
            21},
           {"name with blanks and parentheses", "80 (a (b) c) S 1 80 1 0 -1 0 0 0 0 0 30 12 0 0", 42},
           {"kernel thread", "41 (kworker/0:1) I 2 0 0 0 -1 0 0 0 0 0 3 9 0 0", std::nullopt},
           {"kthreadd", "2 (kthreadd) S 0 0 0 0 -1 0 0 0 0 0 1 1 0 0", std::nullopt},
           {"cut short", "73 (mke2fs) D 72", std::nullopt},
           {"no name", "73 mke2fs D 72" + rest, std::nullopt},
       }) {
    EXPECT_EQ(userProcessTicks(c.stat), c.ticks) << c.name;
  }

  const Activity idle{.diskRequests = 500, .cpuTicks = 100};
  EXPECT_FALSE(progressed(idle, idle));
  // One completed request is enough to count as activity, but processor time needs 5 ticks: from
  // 100 to 104 is still idle, 105 is not.
  EXPECT_FALSE(progressed(idle, {.diskRequests = 500, .cpuTicks = 104})) << "bookkeeping ticks";
  EXPECT_TRUE(progressed(idle, {.diskRequests = 500, .cpuTicks = 105}));
  EXPECT_TRUE(progressed(idle, {.diskRequests = 501, .cpuTicks = 100}));
}

// Heartbeat, stall and entropy lines may stand anywhere in a transcript,
// even between the result line and the carrier's terminal line: every
// reading of the broker (digests, failure class, progress) stays the same.
// One operation's binding as the transcript parsers are given it, and the
// bound line the guest prints for it.
struct BoundRun {
  // The members are initialised in the order they are declared, and later ones use earlier ones:
  // the serial comes from the operation and the bound line from all four above it. Moving one up
  // would have it read a member that does not exist yet.
  Uuid operation = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  std::string serial = v2TargetSerial(operation);
  std::string profile = std::string(64, 'b');
  std::string manifest = std::string(64, 'c');
  std::string bound = boundLine({.targetSerial = serial,
                                 .operation = operation.lowercase(),
                                 .profileID = "PROFILE_7_FEATURE",
                                 .profileDigest = profile,
                                 .manifestDigest = manifest});
};

TEST(GuestHeartbeat, ItsLinesLeaveEveryTranscriptReadingAsItWas) {
  const BoundRun run;
  const Uuid& operation = run.operation;
  const std::string& serial = run.serial;
  const std::string& profile = run.profile;
  const std::string& manifest = run.manifest;
  const std::string& bound = run.bound;
  // One line of each kind the guest adds on its own, the idle process twice: once in the ordinary
  // form and once with blanks and parentheses in the name and a "?" where the wait is given.
  const std::vector<std::string> guestLines = {
      heartbeatLine("format", 40, 1200, 350),
      idleProcessLine("format", "73", "mke2fs", "D", "io_schedule"),
      idleProcessLine("copy", "74", "odd name (x)", "S", "?"),
      "MORVE_GUEST_ENTROPY was_ready=0 hwrng_bytes=64 credited=1 ready=1",
  };
  // Takes the added lines in turn. The ten lines of `written` get nine of them, one before each
  // line but the last, so they also stand between the result and the terminal line.
  const auto withBeats = [&](const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Before every line but the terminal one, which must end the text.
      if (i + 1 < lines.size()) text += guestLines[i % guestLines.size()] + "\n";
      text += lines[i] + "\n";
    }
    return text;
  };
  const auto plain = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  // The order is that of a complete run, from the bound line to the carrier's terminal line; the
  // parser is expected to accept it only as a whole run, so steps are not to be reordered here.
  const std::vector<std::string> written = {
      bound, std::string(partitionReady), std::string(formatReady),
      copyFileLine("A/b.mxf", 2, std::string(64, 'd')), copyProgressLine(1, 2), copyDoneLine(2, 1),
      std::string(afterCopyInspection), std::string(fsckPass), std::string(passWrite),
      v2CarrierTerminalLine("write")};
  const std::vector<std::string> failed = {bound, std::string(partitionReady), failReasonLine("mkdir"),
                                           failResultLine("write", false), v2CarrierTerminalLine("write")};
  const std::vector<std::string> verified = {bound, std::string(fsckPass), verifyProgressLine(1, 2),
                                             inventoryLine(1, 1, 2), std::string(passVerify),
                                             v2CarrierTerminalLine("verify")};

  using Form = std::function<std::string(const std::vector<std::string>&)>;
  // The plain form is the control: if it fails too, the transcript itself is wrong and not the
  // added lines.
  for (const Form& form : {Form(plain), Form(withBeats)}) {
    const std::string write = form(written);
    // The digest is taken over the whole text, added lines included. The two forms therefore have
    // different digests; what stays the same is that each is accepted.
    EXPECT_EQ(V2GuestTranscriptParser::writerDigest(asBytes(write), operation, serial, profile, manifest),
              sha256Hex(write));
    const std::string failure = form(failed);
    // The guest's reason "mkdir" arrives as the broker's wider class, with the added lines
    // standing between the reason and the result.
    EXPECT_EQ(V2GuestTranscriptParser::targetFailureReason(asBytes(failure), "write", operation, serial,
                                                            profile, manifest),
              "TARGET_IO_FAILURE");
    const std::string verify = form(verified);
    EXPECT_EQ(V2GuestTranscriptParser::verifierDigest(asBytes(verify), operation, serial, profile, manifest),
              sha256Hex(verify));
    const auto progress = V2GuestVisualProgressReader::parse(asBytes(verify), "verify", 2);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(progress->completedBytes, 2u);
  }
  for (const std::string& line : guestLines) {
    // Lines with this beginning are the ones to be read as events, so an added line must not start
    // with it. Nor may it hold a colon, which marks a label in the superblock listing.
    EXPECT_FALSE(line.starts_with("ALPHA_EVENT")) << line;
    EXPECT_EQ(line.find(':'), std::string::npos) << "no superblock-listing label: " << line;
  }
}

// The copy and the read-back say their count while a file is under way, at
// most once an interval: the broker's progress moves with every such line,
// and the writer's, the cancelled writer's and the verifier's transcripts
// are accepted as before.
TEST(GuestProgress, LinesInsideAFileMoveTheProgressAndLeaveEveryTranscriptAccepted) {
  const BoundRun run;
  const Uuid& operation = run.operation;
  const std::string& serial = run.serial;
  const std::string& profile = run.profile;
  const std::string& manifest = run.manifest;
  const std::string& bound = run.bound;
  constexpr std::uint64_t kTotal = 24ull << 20;
  const auto text = [](const std::vector<std::string>& lines) {
    std::string joined;
    for (const std::string& line : lines) joined += line + "\n";
    return joined;
  };
  // One file of three pieces: two lines inside it, then its own.
  std::vector<std::string> written = {bound, std::string(partitionReady), std::string(formatReady)};
  std::vector<std::uint64_t> seen;
  // The transcript is parsed again after each line, while it is still unfinished, as a reader
  // following a running copy sees it.
  for (const std::uint64_t bytes : {8ull << 20, 16ull << 20}) {
    // The count of finished files stays 0 while the bytes grow, because the only file is still
    // being copied.
    written.push_back(copyProgressLine(0, bytes));
    const auto progress = V2GuestVisualProgressReader::parse(asBytes(text(written)), "write", kTotal);
    ASSERT_TRUE(progress.has_value()) << bytes;
    EXPECT_EQ(progress->stage, "COPYING");
    seen.push_back(progress->completedBytes);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{8ull << 20, 16ull << 20}));
  // Cancelled after 16 of 24 MiB: the last count stands below the total and no line for a finished
  // file exists. The acknowledgement names the operation and the serial and comes before the
  // result.
  const std::vector<std::string> cancelled = {
      bound, std::string(partitionReady), std::string(formatReady), copyProgressLine(0, 8ull << 20),
      copyProgressLine(0, 16ull << 20), cancelAckLine(operation.lowercase(), serial), std::string(cancelledWrite),
      v2CarrierTerminalLine("write")};
  EXPECT_EQ(V2GuestTranscriptParser::cancelledWriterDigest(asBytes(text(cancelled)), operation, serial, profile,
                                                           manifest),
            sha256Hex(text(cancelled)));
  // Finishes the transcript begun above, so the two counts from inside the file stay in it and the
  // writer's parser has to accept them together with the final one.
  for (const std::string& line :
       {copyFileLine("A/b.mxf", kTotal, std::string(64, 'd')), copyProgressLine(1, kTotal), copyDoneLine(kTotal, 1),
        std::string(afterCopyInspection), std::string(fsckPass), std::string(passWrite), v2CarrierTerminalLine("write")}) {
    written.push_back(line);
  }
  EXPECT_EQ(V2GuestTranscriptParser::writerDigest(asBytes(text(written)), operation, serial, profile, manifest),
            sha256Hex(text(written)));

  std::vector<std::string> verified = {bound, std::string(fsckPass)};
  // Emptied so that the verifier's counts are compared alone and not after the writer's.
  seen.clear();
  for (const std::uint64_t bytes : {4ull << 20, 12ull << 20, 20ull << 20}) {
    // The read-back has a line of its own for bytes inside a file; it gives only the bytes, while
    // `verifyProgressLine` also counts the files.
    verified.push_back(verifyReadProgressLine(bytes));
    const auto progress = V2GuestVisualProgressReader::parse(asBytes(text(verified)), "verify", kTotal);
    ASSERT_TRUE(progress.has_value()) << bytes;
    EXPECT_EQ(progress->stage, "VERIFYING");
    seen.push_back(progress->completedBytes);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{4ull << 20, 12ull << 20, 20ull << 20}));
  for (const std::string& line : {verifyFileLine("A/b.mxf", kTotal, std::string(64, 'd')), verifyProgressLine(1, kTotal),
                                  inventoryLine(1, 1, kTotal), std::string(passVerify), v2CarrierTerminalLine("verify")}) {
    verified.push_back(line);
  }
  EXPECT_EQ(V2GuestTranscriptParser::verifierDigest(asBytes(text(verified)), operation, serial, profile, manifest),
            sha256Hex(text(verified)));
  // With the transcript complete the progress must stand at the full 24 MiB, not at the 20 MiB of
  // the last line from inside the file.
  const auto last = V2GuestVisualProgressReader::parse(asBytes(text(verified)), "verify", kTotal);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->completedBytes, kTotal);
}

// A line is due once an interval has passed since the last one was: never
// at a step's first piece, never twice in one interval, however many pieces.
TEST(GuestProgress, APaceLetsOneLineThroughAnInterval) {
  using Clock = std::chrono::steady_clock;
  ProgressPace pace(std::chrono::milliseconds(1000));
  // The moments are handed in and no clock is read, so the test needs no waiting and gives the
  // same result on a slow machine.
  const Clock::time_point start{};
  const auto at = [&](int milliseconds) { return start + std::chrono::milliseconds(milliseconds); };
  std::vector<int> due;
  // At 999 the interval is one millisecond short, at 1000 the first line is due. From there 1999
  // is again one short and 2000 is due; 2600 is only 600 later. At 5000 three intervals have
  // passed but only one line comes: missed ones are not made up.
  for (const int moment : {0, 10, 500, 999, 1000, 1001, 1500, 1999, 2000, 2600, 5000}) {
    if (pace.due(at(moment))) due.push_back(moment);
  }
  EXPECT_EQ(due, (std::vector<int>{1000, 2000, 5000}));
}

}  // namespace
}  // namespace morve::guest
