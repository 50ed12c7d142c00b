/*
 * Drives the assessment of a verifier's detailed read-back, which holds a transcript against a
 * manifest and a profile's feature list and either returns counts and digests or throws. The
 * tables start from inputs that are accepted and change one line or one input, so that a refusal
 * can be laid to that change. Other tests cover the comparison of written and read digests, the
 * diagnostic records, and the pinned profiles. Those records are shared by the whole process and
 * outlast the call that made them, so the order of assessments matters there.
 */
#include "core/rendezvous/detailed_verifier_transcript.h"

#include <gtest/gtest.h>

#include "core/model/pinned_digests.h"
#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "platform/crypto.h"

namespace morve {
namespace {

namespace fx = transcript_fixture;
using Lines = std::vector<std::string>;
using Hashes = std::optional<std::map<std::string, std::string>>;

// The order matters to PinnedVerifierProfile, which compares this list element by element with the
// pinned one. The transcript may name the same features in another order.
const std::vector<std::string> ext3Features = {"has_journal", "ext_attr",     "resize_inode",
                                               "dir_index",   "filetype",     "sparse_super",
                                               "large_file"};

// One complete set of inputs that is accepted as it stands; a test changes the field it is about.
// The fields must agree with each other: the transcript is bound to fx::operation(), so changing
// operation alone makes the assessment throw.
struct Inputs {
  std::string transcript = fx::join(fx::detailedVerifierLines());
  std::string manifest = fx::frozenManifest();
  std::vector<std::string> features = ext3Features;
  std::optional<std::string> profileID = std::string("PROFILE_7_FEATURE");
  std::string labelHex;
  Hashes copyHashes;
  Uuid operation = fx::operation();
};

// The serial and both digests always come from the fixtures, so a mismatch with them is made by
// editing the transcript. The byte buffers are temporaries that live until assess has returned.
V2DetailedVerifierObservation assess(const Inputs& in) {
  return V2DetailedVerifierTranscript::assess(
      fx::bytes(in.transcript), fx::bytes(in.manifest), in.operation, fx::serial(),
      fx::profileDigest, fx::manifestDigest, in.features, in.profileID, in.labelHex,
      in.copyHashes);
}

// Turns the two kinds of refusal into false. Another exception passes through and fails the
// calling test, so a malformed table row cannot be taken for a refusal.
bool accepted(const Inputs& in) {
  try {
    assess(in);
    return true;
  } catch (const V2DetailedVerifierError&) {
    return false;
  } catch (const V2GuestTranscriptError&) {
    return false;
  }
}

// Changes each line that equals from as a whole, runs of blanks included. Finding none is reported
// as a failure, because an unchanged transcript would make the row test the accepted original
// instead.
Lines replaced(Lines lines, const std::string& from, const std::string& to) {
  bool found = false;
  for (auto& line : lines) {
    if (line == from) {
      line = to;
      found = true;
    }
  }
  EXPECT_TRUE(found) << from;
  return lines;
}

// Puts the line above the first match only. It returns at once, since the insertion invalidates
// the iterator the loop runs on.
Lines inserted(Lines lines, const std::string& before, const std::string& line) {
  for (auto it = lines.begin(); it != lines.end(); ++it) {
    if (*it == before) {
      lines.insert(it, line);
      return lines;
    }
  }
  ADD_FAILURE() << before;
  return lines;
}

// Drops all lines equal to the given one; when there is none, the list comes back as it was.
Lines removed(Lines lines, const std::string& line) {
  std::erase(lines, line);
  return lines;
}

TEST(DetailedVerifierTranscript, CondensesAnAcceptedReadBackIntoEvidence) {
  const Inputs in;
  const auto observation = assess(in);
  const std::string transcriptDigest = sha256Hex(in.transcript);
  EXPECT_EQ(observation.transcriptDigest, transcriptDigest);
  EXPECT_EQ(observation.fileCount, 1);
  EXPECT_EQ(observation.directoryCount, 1);
  EXPECT_EQ(observation.payloadBytes, 3);
  // The transcript prints this UUID in upper case. It is compared in lower case here, and the
  // evidence below takes the lower-case form too.
  EXPECT_EQ(observation.filesystemUUID.lowercase(), "5e1f0c7a-1b2c-4d3e-8f90-a1b2c3d4e5f6");
  // The expected evidence is built by hand: the domain text, then seven parts, each led by a NUL
  // byte. The manifest digest comes before the profile digest, the reverse of their order in the
  // call to assess. A change to this layout changes the evidence digest of the same read-back.
  std::string input = std::string(V2DetailedVerifierTranscript::evidenceDomain);
  for (const std::string& part : {transcriptDigest, fx::manifestDigest, fx::profileDigest,
                                  std::string("1"), std::string("1"), std::string("3"),
                                  std::string("5e1f0c7a-1b2c-4d3e-8f90-a1b2c3d4e5f6")}) {
    // The NUL keeps neighbouring parts apart: without it the counts 1, 1 and 3 would run together
    // as 113, the same as 11 and 3. It is built with a length because a string made from the
    // literal "\0" would be empty.
    input += std::string(1, '\0') + part;
  }
  EXPECT_EQ(observation.evidenceDigest, sha256Hex(input));
}

TEST(DetailedVerifierTranscript, RefusesEveryLineThatDoesNotMatchTheManifestAndProfile) {
  const Lines v = fx::detailedVerifierLines();
  // path_hex is the path's bytes in hex: 61 is a, 2f is the slash and 62 is b, so this is the line
  // of a/b. It has to equal the fixture's line to the letter, or replaced finds nothing.
  const std::string file =
      "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=3 sha256=" + fx::fileHash + " owner=0:0 mode=0644";
  const std::string journal = "Journal start:            0";
  const std::string features =
      "Filesystem features:      has_journal ext_attr resize_inode dir_index filetype "
      "sparse_super large_file";
  std::string crlf;
  // Every line but the last ends in CR LF and is followed by a blank line. The carrier's terminal
  // line is added apart with a bare line feed, since a CR before that feed is refused by the
  // transcript parser.
  for (const auto& line : Lines(v.begin(), v.end() - 1)) crlf += line + "\r\n\r\n";
  crlf += fx::terminal("verify") + "\n";

  struct Case {
    const char* name;
    Lines lines;
    bool accepted;
  };
  // Features are compared as a set: order and spacing are free, but one missing or named twice is
  // refused. Lines that must occur once are refused when doubled, and numbers are held against the
  // manifest, so verified_bytes=4 fails where its total is 3. In the last two rows the label has
  // 32 digits: all zeros pass where no label is expected, while 30 zeros followed by 41 leave one
  // byte set and fail.
  const std::vector<Case> cases = {
      {"features in another order",
       replaced(v, features,
                "Filesystem features:  large_file  sparse_super filetype dir_index resize_inode "
                "ext_attr has_journal"),
       true},
      {"feature missing",
       replaced(v, features, "Filesystem features: has_journal ext_attr resize_inode dir_index "
                             "filetype sparse_super"),
       false},
      {"feature repeated", replaced(v, features, features + " large_file"), false},
      {"fixed line twice",
       inserted(v, "ALPHA_EVENT FSCK_PASS", "ALPHA_EVENT RUNTIME_NETWORK_DEVICES=0"), false},
      {"fixed line with a trailing blank",
       replaced(v, "ALPHA_EVENT RUNTIME_NETWORK_DEVICES=0", "ALPHA_EVENT RUNTIME_NETWORK_DEVICES=0 "),
       false},
      {"pass 3 twice", inserted(v, "ALPHA_EVENT FSCK_PASS", "Pass 3: again"), false},
      {"pass 5 missing", removed(v, "Pass 5: Checking group summary information"), false},
      {"second journal start", inserted(v, journal, "Journal start:  0"), false},
      {"journal start not zero", replaced(v, journal, "Journal start:  1"), false},
      {"filesystem not clean",
       replaced(v, "Filesystem state:         clean", "Filesystem state:         not clean"),
       false},
      {"zero filesystem UUID",
       replaced(v, "Filesystem UUID:          5E1F0C7A-1B2C-4D3E-8F90-A1B2C3D4E5F6",
                "Filesystem UUID: 00000000-0000-0000-0000-000000000000"),
       false},
      {"filesystem UUID that is no UUID",
       replaced(v, "Filesystem UUID:          5E1F0C7A-1B2C-4D3E-8F90-A1B2C3D4E5F6",
                "Filesystem UUID: <none>"),
       false},
      {"one progress line too many",
       inserted(v, "ALPHA_EVENT RESULT=PASS_VERIFY", "ALPHA_EVENT VERIFY_PROGRESS current=2"),
       false},
      {"progress line missing",
       removed(v, "ALPHA_EVENT VERIFY_PROGRESS current=1 verified_bytes=3"), false},
      {"file line of another hash",
       replaced(v, file, "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=3 sha256=" + std::string(64, 'b') +
                             " owner=0:0 mode=0644"),
       false},
      {"file line of another size",
       replaced(v, file, "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=4 sha256=" + fx::fileHash +
                             " owner=0:0 mode=0644"),
       false},
      {"extra file line",
       inserted(v, file, "ALPHA_EVENT VERIFY_FILE path_hex=63 size=0 sha256=x owner=0:0 mode=0644"),
       false},
      {"directory with another mode",
       replaced(v, "ALPHA_EVENT VERIFY_DIR path_hex=61 owner=0:0 mode=0755",
                "ALPHA_EVENT VERIFY_DIR path_hex=61 owner=0:0 mode=0777"),
       false},
      {"acl line missing", removed(v, "ALPHA_EVENT ACL_XATTR_ABSENT path_hex=61"), false},
      {"bound line of another profile id",
       replaced(v, fx::boundLine(), fx::boundLine("PROFILE_3_FEATURE_CANDIDATE")), false},
      {"inventory with other counts",
       replaced(v, "ALPHA_EVENT INVENTORY_PASS files=1 directories=1 verified_bytes=3",
                "ALPHA_EVENT INVENTORY_PASS files=1 directories=1 verified_bytes=4"),
       false},
      {"a label line with no label expected",
       inserted(v, journal, "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=" + std::string(30, '0') + "41"),
       false},
      {"an all-zero label line with no label expected",
       inserted(v, journal, "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=" + std::string(32, '0')),
       true},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each row keep one row's transcript out of the next.
    Inputs in;
    in.transcript = fx::join(c.lines);
    EXPECT_EQ(accepted(in), c.accepted) << c.name;
  }
  Inputs doubled;
  doubled.transcript = crlf;
  EXPECT_TRUE(accepted(doubled)) << "CR LF endings and blank lines";
}

TEST(DetailedVerifierTranscript, ChecksTheManifestAndItsHashSource) {
  struct Case {
    const char* name;
    std::string manifest;
    Hashes copyHashes;
    bool accepted;
  };
  // Edits the first occurrence only. When the text is absent the expectation records it, and
  // replace then throws out_of_range for the position npos, so the test ends rather than running
  // with an unedited manifest.
  auto edited = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string frozen = fx::frozenManifest(3);
  const std::string ready = fx::frozenManifest(4);
  const std::map<std::string, std::string> hashes = {{"a/b", fx::fileHash}};
  // The schema decides where a file's hash comes from. Schema 3 carries it in the manifest, so
  // even the copy hash "x" for a/b changes nothing. Schema 4 has null there and needs copyHashes
  // to hold a full hash for the file; substr(1) cuts 64 digits to 63, which is refused. The search
  // text for the path "a" includes its closing quote and so cannot hit "a/b".
  const std::vector<Case> cases = {
      {"frozen schema 3", frozen, std::nullopt, true},
      {"frozen without a schema version", edited(frozen, "\"schema_version\":3,", ""),
       std::nullopt, true},
      {"frozen ignores copy hashes", frozen, std::map<std::string, std::string>{{"a/b", "x"}},
       true},
      {"metadata-ready with copy hashes", ready, hashes, true},
      {"metadata-ready without copy hashes", ready, std::nullopt, false},
      {"metadata-ready, copy hashes lack the file", ready, std::map<std::string, std::string>{},
       false},
      {"metadata-ready, 63-digit copy hash", ready,
       std::map<std::string, std::string>{{"a/b", fx::fileHash.substr(1)}}, false},
      {"schema 4 in the frozen state", edited(ready, "METADATA_READY", "FROZEN"), hashes, false},
      {"upper-case operation", edited(frozen, fx::operation().lowercase(), fx::operation().uppercase()),
       std::nullopt, false},
      {"path with two dots", edited(frozen, "\"path\":\"a\"", "\"path\":\"a..x\""), std::nullopt,
       false},
      {"absolute path", edited(frozen, "\"path\":\"a\"", "\"path\":\"/a\""), std::nullopt, false},
      {"symbolic link entry", edited(frozen, "\"directory\"", "\"symlink\""), std::nullopt, false},
      {"counts that do not add up", edited(frozen, "\"directory_count\":1", "\"directory_count\":2"),
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    Inputs in;
    in.manifest = c.manifest;
    in.copyHashes = c.copyHashes;
    EXPECT_EQ(accepted(in), c.accepted) << c.name;
  }
  // Text that is not JSON ends in the JSON reader's own error type, which accepted does not catch,
  // so assess is called directly.
  Inputs notJson;
  notJson.manifest = "{";
  EXPECT_THROW(assess(notJson), CanonicalJsonError);
}

TEST(DetailedVerifierTranscript, ReadBackDiffersWhenADigestReadIsNotTheOneWritten) {
  const std::string pass = fx::join(fx::detailedVerifierLines());
  const std::string fileLine =
      "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=3 sha256=" + fx::fileHash + " owner=0:0 mode=0644";
  const std::string otherHash(64, 'c');
  struct Case {
    const char* name;
    std::string transcript;
    std::map<std::string, std::string> written;
    bool differs;
  };
  // The contents count as the same only when each written file has exactly one read-back line with
  // its digest. A missing file, a line without a digest, and a second line all count as a
  // difference, even when that second line repeats the right digest.
  const std::vector<Case> cases = {
      {"the same contents", pass, {{"a/b", fx::fileHash}}, false},
      {"a changed byte", pass, {{"a/b", otherHash}}, true},
      {"a file never read back", pass, {{"a/b", fx::fileHash}, {"a/c", otherHash}}, true},
      {"a file read twice", fx::join(inserted(fx::detailedVerifierLines(), fileLine, fileLine)),
       {{"a/b", fx::fileHash}}, true},
      {"a read-back line without its digest",
       fx::join(replaced(fx::detailedVerifierLines(), fileLine, "ALPHA_EVENT VERIFY_FILE path_hex=612f62 size=3")),
       {{"a/b", fx::fileHash}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(V2DetailedVerifierTranscript::readBackDiffers(fx::bytes(c.transcript), c.written), c.differs) << c.name;
  }
}

TEST(DetailedVerifierTranscript, VolumeLabelIsTheZeroPaddedHexOnce) {
  const Lines v = fx::detailedVerifierLines();
  // Two label bytes, 4d and 4f, are filled up with 28 zeros to 32 digits, the 16 bytes an ext
  // superblock keeps for the volume name.
  const std::string labelLine =
      "ALPHA_EVENT VOLUME_LABEL_SUPERBLOCK_HEX=4d4f" + std::string(28, '0');
  Inputs in;
  in.labelHex = "4d4f";
  in.transcript = fx::join(inserted(v, "Journal start:            0", labelLine));
  EXPECT_TRUE(accepted(in));
  // The transcript keeps its good label line while the expected label is malformed: an odd number
  // of digits, upper-case digits, or 34 digits, which are 17 bytes and one more than the field
  // holds.
  for (const std::string& bad : {std::string("4d4"), std::string("4D4F"), std::string(34, 'a')}) {
    Inputs wrong = in;
    wrong.labelHex = bad;
    EXPECT_FALSE(accepted(wrong)) << bad;
  }
  // An expected label has to be shown by the transcript; its line may not simply be absent.
  Inputs missing = in;
  missing.transcript = fx::join(v);
  EXPECT_FALSE(accepted(missing));
}

TEST(DetailedVerifierTranscript, JournalStartOnlyWithAJournal) {
  // The feature is dropped from the transcript here and from the expected list below. Both have to
  // change together, or the feature comparison would refuse the run before the journal line
  // mattered.
  const Lines ext2Lines = replaced(
      fx::detailedVerifierLines(),
      "Filesystem features:      has_journal ext_attr resize_inode dir_index filetype "
      "sparse_super large_file",
      "Filesystem features: ext_attr resize_inode dir_index filetype sparse_super large_file");
  Inputs ext2;
  ext2.features = {"ext_attr", "resize_inode", "dir_index", "filetype", "sparse_super",
                   "large_file"};
  // The bound line still names PROFILE_7_FEATURE, so no profile id is given to compare it with.
  ext2.profileID = std::nullopt;
  ext2.transcript = fx::join(ext2Lines);
  EXPECT_FALSE(accepted(ext2)) << "journal start without a journal";
  ext2.transcript = fx::join(removed(ext2Lines, "Journal start:            0"));
  EXPECT_TRUE(accepted(ext2));
}

TEST(DetailedVerifierTranscript, DiagnosticsKeepEightOperations) {
  // A random UUID cannot have a record left by an earlier test in the same process, as
  // fx::operation() may have.
  const Uuid first = Uuid::random();
  EXPECT_EQ(V2DetailedVerifierTranscript::diagnosticSnapshot(first),
            (Json{{"state", "NOT_OBSERVED"}}));
  Inputs good;
  assess(good);
  const Json accepted = V2DetailedVerifierTranscript::diagnosticSnapshot(fx::operation());
  EXPECT_EQ(accepted["accepted"], true);
  EXPECT_EQ(accepted["transcriptDigest"], sha256Hex(good.transcript));
  EXPECT_EQ(accepted["byteCount"], good.transcript.size());
  // The two times may be equal, since a short assessment can start and finish within one tick of
  // the clock.
  EXPECT_LE(accepted["assessmentStartedAt"].get<double>(),
            accepted["assessmentFinishedAt"].get<double>());

  std::vector<Uuid> operations;
  for (int i = 0; i < 8; ++i) {
    Inputs other;
    // The transcript stays bound to fx::operation(), so its bound line does not fit the new
    // operation and assess throws. The record has to be written on that path as well, which the
    // snapshot below checks while it is still the newest.
    other.operation = Uuid::random();
    operations.push_back(other.operation);
    EXPECT_THROW(assess(other), V2GuestTranscriptError);  // bound to another operation
    const Json rejected = V2DetailedVerifierTranscript::diagnosticSnapshot(other.operation);
    EXPECT_EQ(rejected["accepted"], false);
    EXPECT_EQ(rejected["errorClass"], "VERIFIER_ASSESSMENT_REJECTED");
  }
  // With the accepted operation, nine were assessed for eight places. Only the sum is checked, so
  // the test does not depend on which record gave way: eight of these and not the first, or seven
  // and the first.
  int remembered = 0;
  for (const Uuid& operation : operations) {
    if (V2DetailedVerifierTranscript::diagnosticSnapshot(operation).contains("accepted")) {
      ++remembered;
    }
  }
  const bool firstKept =
      V2DetailedVerifierTranscript::diagnosticSnapshot(fx::operation()).contains("accepted");
  EXPECT_EQ(remembered + (firstKept ? 1 : 0), 8);
  // Assessing a stored operation again replaces its record, evicting none.
  Inputs again;
  again.operation = operations.back();
  EXPECT_THROW(assess(again), V2GuestTranscriptError);
  // Had the repeat taken a place of its own, another operation would have lost its record and the
  // count could have fallen, for example from 8 to 7.
  int after = 0;
  for (const Uuid& operation : operations) {
    if (V2DetailedVerifierTranscript::diagnosticSnapshot(operation).contains("accepted")) ++after;
  }
  EXPECT_EQ(after, remembered);
}

// The lists are compared in order for two of the profiles and by size alone for the third.
TEST(PinnedVerifierProfile, KnowsThreeProfilesByIdAndDigest) {
  EXPECT_EQ(V2BrokerPinnedVerifierProfile::features(kProfile7FeatureID, kProfile7FeatureDigest),
            ext3Features);
  EXPECT_EQ(V2BrokerPinnedVerifierProfile::features(kProfileExt2SingleMediaID,
                                                    kProfileExt2SingleMediaDigest)
                .size(),
            6u);
  EXPECT_EQ(V2BrokerPinnedVerifierProfile::features(
                "PROFILE_3_FEATURE_CANDIDATE",
                V2BrokerPinnedVerifierProfile::profile3FeatureCandidateDigest),
            (std::vector<std::string>{"has_journal", "sparse_super", "large_file"}));
  // Both values are known, but they belong to different profiles; id and digest must fit together.
  // The id is also compared with its case, as the lower-case name below shows.
  EXPECT_THROW(V2BrokerPinnedVerifierProfile::features(kProfile7FeatureID,
                                                       kProfileExt2SingleMediaDigest),
               V2DetailedVerifierError);
  EXPECT_THROW(V2BrokerPinnedVerifierProfile::features("profile_7_feature", kProfile7FeatureDigest),
               V2DetailedVerifierError);
}

}  // namespace
}  // namespace morve
