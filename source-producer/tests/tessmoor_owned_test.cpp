// Tessmoor's command line, its configuration and its owned-inspection modes,
// run as a real child process on a real frozen DCP source.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/source/reference_manifest_writer.h"
#include "core/source/source_volume_anchor.h"
#include "platform/crypto.h"
#include "platform/testing/privileged.h"
#include "source-producer/tests/tessmoor_test_support.h"

namespace morve {
namespace {

using namespace testing;

// Well-formed values, so that a command line refused with them is refused for the one argument a
// case changes, or for its number of arguments.
const std::string kSession = "8a3c1f7e-2b4d-4e6f-9a1b-3c5d7e9f1a2b";
const std::string kNonce = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
const std::string kJournalDigest = std::string(64, 'd');

// Every test gets its own frozen source, edits the configuration or the files, and runs the plain
// build as a child with just an option and a path. No broker, bundle or system root is involved,
// so these tests judge the program by its exit status and its two output streams alone.
class TessmoorOwned : public ::testing::Test {
 protected:
  void SetUp() override { MORVE_REQUIRE_PRODUCER_SOURCE(source_); }

  // Hands the path on untouched, which lets tests pass one that names a FIFO, a folder or nothing
  // at all.
  ProgramResult runOwned(const std::string& configPath, const std::string& option = "--inspect-owned-read-only") {
    return runProgram(kTessmoor, {option, configPath});
  }

  ProducerSource source_;
};

// Stands outside the fixture because the command-line tests, which have no source, use it too.
// Standard error must equal the failure line exactly, so an extra line of output fails the test as
// well.
void expectFailure(const ProgramResult& result, const std::string& text, const std::string& label = "") {
  EXPECT_EQ(result.status, 1) << label;
  EXPECT_EQ(result.out, "") << label;
  EXPECT_EQ(result.err, failureLine(text)) << label;
}

// ------------------------------------------------------------ command line

TEST(TessmoorCommandLine, RefusesArgumentsThatMatchNoMode) {
  // An owned mode takes two arguments and a broker mode six. The cases fall short of or exceed
  // those counts by various amounts, give an owned option the broker's six, or spell the option
  // wrongly, where a difference in case alone is enough to be refused.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--inspect-owned-read-only"},
      {"--qualify-read-only", "/tmp/operation.json"},
      {"--source-after-read-only", "/tmp/operation.json", kSession, kJournalDigest, "7"},
      {"--inspect-owned-read-only", "/tmp/operation.json", kSession, kJournalDigest, "7", kNonce},
      {"--inspect-owned-read-only", "/tmp/operation.json", "extra"},
      {"--qualify-read-only", "/tmp/operation.json", kSession, kJournalDigest, "7", kNonce, "extra"},
      {"--inspect-owned", "/tmp/operation.json"},
      {"--QUALIFY-READ-ONLY", "/tmp/operation.json", kSession, kJournalDigest, "7", kNonce},
  };
  for (const auto& arguments : cases) {
    std::string label;
    // Joins the arguments for the failure message. The case without arguments has an empty label.
    for (const std::string& argument : arguments) label += argument + " ";
    expectFailure(runProgram(kTessmoor, arguments), "invalidRequest", label);
  }
}

// The broker arguments are judged before the configuration is read: a
// configuration path that leads nowhere shows which came first.
TEST(TessmoorCommandLine, RefusesBrokerArgumentsBeforeReadingTheConfiguration) {
  // If the configuration were read first, every case would end with the ENOENT failure that the
  // next test expects for this same path.
  const std::string missing = "/nonexistent/operation.json";
  // The sequence must be a positive decimal number that fits a signed 64-bit integer.
  // 9223372036854775808 is one more than the largest such value, and the next test accepts that
  // largest value. The leading blank is refused although common C number parsers would skip it,
  // and a UUID needs its dashes.
  const struct {
    const char* label;
    std::string session;
    std::string sequence;
    std::string nonce;
  } cases[] = {
      {"sequence 0", kSession, "0", kNonce},
      {"negative sequence", kSession, "-3", kNonce},
      {"letters", kSession, "seven", kNonce},
      {"empty sequence", kSession, "", kNonce},
      {"sign alone", kSession, "+", kNonce},
      {"fraction", kSession, "1.5", kNonce},
      {"blank", kSession, " 7", kNonce},
      {"beyond 64 bits", kSession, "9223372036854775808", kNonce},
      {"session not a UUID", "session", "7", kNonce},
      {"session without dashes", "8a3c1f7e2b4d4e6f9a1b3c5d7e9f1a2b", "7", kNonce},
      {"nonce not a UUID", kSession, "7", "nonce"},
  };
  for (const auto& [label, session, sequence, nonce] : cases) {
    expectFailure(runProgram(kTessmoor, {"--qualify-read-only", missing, session, kJournalDigest, sequence, nonce}),
                  "untrustedPeer", label);
  }
}

// Acceptance is shown indirectly: the run still fails, but at opening the configuration, a step it
// reaches only after the broker arguments have passed.
TEST(TessmoorCommandLine, AcceptsSignedSequenceAndUppercaseIdentifiers) {
  const std::string missing = "/nonexistent/operation.json";
  const std::string upperSession = "8A3C1F7E-2B4D-4E6F-9A1B-3C5D7E9F1A2B";
  // An explicit plus sign, the largest signed 64-bit value and leading zeros are all accepted. The
  // journal digest given as "anything" shows that its form is not judged at this stage.
  for (const std::string sequence : {"+7", "9223372036854775807", "007"}) {
    const ProgramResult result = runProgram(
        kTessmoor, {"--host-return-source-read-only", missing, upperSession, "anything", sequence, kNonce});
    EXPECT_EQ(result.status, 1) << sequence;
    EXPECT_EQ(result.err, failureLine("open " + missing + ": ENOENT (No such file or directory)")) << sequence;
  }
}

TEST(TessmoorCommandLine, RefusesToRunAsRootOrWithMixedIds) {
  // Only root may start a child under freely chosen real and effective ids, so the test cannot run
  // otherwise.
  if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: runs the program as root and with differing user ids";
  // The path leads nowhere, so the error untrustedPeer also shows that the ids are judged before
  // the configuration is opened.
  const std::vector<std::string> arguments{"--inspect-owned-read-only", "/nonexistent/operation.json"};
  // With no identity given, the child keeps the ids of the test process, which is root here.
  expectFailure(runProgram(kTessmoor, arguments, std::nullopt), "untrustedPeer", "root");
  // The mixtures below are two different ordinary users, an ordinary user with root's effective id
  // as a set-user-ID program would have, and root with an ordinary effective id. In each of them
  // the real and effective ids differ.
  const uid_t user = requestingUser();
  // A process whose user ids differ may not trace itself, so the leak checker
  // of a sanitizer build adds its complaint after the failure line; only the
  // first line is the program's.
  for (const ChildIdentity mixed : {ChildIdentity{user, user + 1, static_cast<gid_t>(user)},
                                    ChildIdentity{user, 0, static_cast<gid_t>(user)},
                                    ChildIdentity{0, user, static_cast<gid_t>(user)}}) {
    const ProgramResult result = runProgram(kTessmoor, arguments, mixed);
    const std::string label = "real " + std::to_string(mixed.realUid) + ", effective " +
                              std::to_string(mixed.effectiveUid);
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.out, "") << label;
    // Cuts the text after its first newline. If there is none, npos + 1 wraps round to 0 and the
    // compared text is empty, so the check fails instead of passing by accident.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), failureLine("untrustedPeer")) << label;
  }
}

// ------------------------------------------------------------ owned inspection

TEST_F(TessmoorOwned, EachOwnedModePrintsItsVerdict) {
  // One configuration serves all three modes. The expected lines differ only in the purpose, so a
  // mode that inspected the source differently would show up in the shared fields.
  const std::string configPath = source_.writeConfiguration(source_.configuration());
  const std::string operation = source_.frozen().contract().operationUUID.lowercase();
  const struct {
    const char* option;
    const char* purpose;
  } modes[] = {
      {"--inspect-owned-read-only", "SOURCE_BEFORE"},
      {"--inspect-owned-source-after-read-only", "SOURCE_AFTER"},
      {"--inspect-owned-host-return-source-read-only", "SOURCE_HOST_RETURN"},
  };
  for (const auto& [option, purpose] : modes) {
    const ProgramResult result = runOwned(configPath, option);
    EXPECT_EQ(result.status, 0) << option << ": " << result.err;
    EXPECT_EQ(result.err, "") << option;
    // The whole line is compared. Unlike a broker verdict it names its authority as DATA_ONLY and
    // has no producer nonce.
    EXPECT_EQ(result.out, "V2_SOURCE_PRODUCER_OWNED_INSPECTION_PASS purpose=" + std::string(purpose) + " " +
                              source_.verdictFields(operation) + " authority=DATA_ONLY physical_writes=0\n")
        << option;
  }
}

// A stick only the source reader holds: its configuration names the lent
// disk, and the manifest frozen from the reader's listing is what is proven.
TEST_F(TessmoorOwned, ProvesALentSourceByTheReadersIdentityAndTheListedManifest) {
  // Identity and generation are digests of arbitrary texts, and the listing below is made up in
  // the test. What must agree is the set of values derived from them: the manifest, the anchor and
  // the configuration.
  const V2SourceShareContract::Lent lent{.identity = sha256Hex("stick"), .generation = sha256Hex("generation 1")};
  const Uuid operation = Uuid::random();
  // The manifest names these two values sourceIdentity and sourceGeneration, while the
  // configuration's lent_source calls them identity and generation. Both must come from the same
  // lent value.
  const Json identity{{"sourceGeneration", lent.generation}, {"sourceIdentity", lent.identity}};
  // The listing has one folder and one file of 900 bytes. Only the file counts in the verdict,
  // which gives files=1 bytes=900.
  const auto frozen = V2ReferenceManifestWriter::withCopyAccess(
      V2ReferenceManifestWriter::freezeListed(
          {{.path = "DCP_A", .directory = true}, {.path = "DCP_A/ASSETMAP.xml", .sizeBytes = 900}}, {"DCP_A"},
          identity, operation, false),
      identity);
  // Replaces the manifest that the fixture froze for its folder source. From here on only the new
  // manifest's digest and operation fit this control folder.
  const std::string control = source_.frozen().tree().control();
  writeText(control + "/" + std::string(V2SourceProducerMain::referenceManifestName),
            std::string(frozen.bytes.begin(), frozen.bytes.end()));
  // Derived from the lent identity, the generation and the selected names. The configuration gives
  // it as the source identity digest and the verdict prints it as source_anchor.
  const std::string anchor = V2NativeSourceVolumeAnchor::lentDigest(lent, {"DCP_A"});
  // Written out in full instead of editing the fixture's configuration, since the operation, the
  // digests, the class and the base all belong to the lent source.
  const Json configuration{{"schema", V2SourceProducerMain::configurationSchema},
                           {"operation_uuid", operation.lowercase()},
                           {"manifest_digest", frozen.manifestDigest},
                           {"source_identity_digest", anchor},
                           {"payload_policy_digest", V2FrozenManifestInspection::pinnedPolicy()},
                           {"profile_digest", V2FrozenManifestInspection::pinnedEXT3AlphaProfile()},
                           {"source_class", "LENT_READ_ONLY"},
                           {"source_base", "/dev/sdz"},
                           {"selected_names", {"DCP_A"}},
                           {"control_path", control},
                           {"lent_source", {{"identity", lent.identity}, {"generation", lent.generation}}},
                           {"s4_slot", 0},
                           {"s4_batch_digest", kBatchDigest}};
  for (const char* option : {"--inspect-owned-read-only", "--inspect-owned-source-after-read-only",
                             "--inspect-owned-host-return-source-read-only"}) {
    const ProgramResult result = runOwned(source_.writeConfiguration(configuration), option);
    EXPECT_EQ(result.status, 0) << option << ": " << result.err;
    // Only the part that depends on the listing is searched for: the counts, the manifest digest
    // and the anchor stand next to each other in this order.
    EXPECT_NE(result.out.find(" files=1 bytes=900 manifest=" + frozen.manifestDigest + " source_anchor=" + anchor),
              std::string::npos)
        << option << ": " << result.out;
  }

  // Each fault changes one key of the working configuration. With generation 2 the
  // source_identity_digest stays as computed for generation 1, so the two no longer belong
  // together. In the third case lent_source is still present while the class names a host folder.
  const struct {
    const char* what;
    const char* key;
    Json value;
  } faults[] = {
      {"another generation of the stick", "lent_source",
       {{"identity", lent.identity}, {"generation", sha256Hex("generation 2")}}},
      {"a lent source out of form", "lent_source", {{"identity", lent.identity}}},
      {"the lent disk as a host folder", "source_class", "LOCAL_APFS"},
      {"no reader's identity", "lent_source", nullptr},
  };
  for (const auto& fault : faults) {
    Json changed = configuration;
    // A null in the table stands for "leave the key out". It is never written to the file as a
    // JSON null.
    if (fault.value.is_null()) {
      changed.erase(fault.key);
    } else {
      changed[fault.key] = fault.value;
    }
    const ProgramResult result = runOwned(source_.writeConfiguration(changed));
    EXPECT_EQ(result.status, 1) << fault.what << ": " << result.out;
    // The error text is left open here. What counts is that the run fails and prints no verdict.
    EXPECT_EQ(result.out, "") << fault.what;
  }
}

TEST_F(TessmoorOwned, PrintsTheOperationAsTheConfigurationWritesIt) {
  Json configuration = source_.configuration();
  const std::string upper = source_.frozen().contract().operationUUID.uppercase();
  configuration["operation_uuid"] = upper;
  const ProgramResult result = runOwned(source_.writeConfiguration(configuration));
  ASSERT_EQ(result.status, 0) << result.err;
  // The spaces on both sides make the match cover the whole field. The operation is echoed as
  // written, even though UUIDs are compared without regard to case elsewhere in the run.
  EXPECT_NE(result.out.find(" operation=" + upper + " "), std::string::npos) << result.out;
}

TEST_F(TessmoorOwned, IgnoresUnknownKeysAndRootPathsThatAreNotAList) {
  Json configuration = source_.configuration();
  // Stays in the configuration for all three runs, so each of them meets an unknown key together
  // with a misshapen list.
  configuration["target_identity"] = {{"read", "by the runtime client"}};
  // A text, a list of numbers and a null are all passed over for this optional key. A required key
  // holding a wrong type or null is refused instead.
  for (const Json& rootPaths : {Json("not a list"), Json::array({1, 2}), Json(nullptr)}) {
    configuration["selected_root_paths"] = rootPaths;
    const ProgramResult result = runOwned(source_.writeConfiguration(configuration));
    EXPECT_EQ(result.status, 0) << rootPaths.dump() << ": " << result.err;
  }
}

TEST_F(TessmoorOwned, FailsWhenTheSourceDriftedSinceTheFreeze) {
  // The changes cover what a comparison of names and sizes would catch, a longer file and an
  // additional one, and what it would miss, new content of the same length.
  const struct {
    const char* label;
    std::function<void(ProducerSource&)> change;
  } cases[] = {
      {"content changed, size kept",
       [](ProducerSource& source) { writeText(source.frozen().at("DCP_A/picture.mxf"), "PIC"); }},
      {"file grew", [](ProducerSource& source) { writeText(source.frozen().at("DCP_A/sound.mxf"), "sound!"); }},
      {"file added", [](ProducerSource& source) { writeText(source.frozen().at("DCP_A/extra.txt"), "new"); }},
  };
  for (const auto& [label, change] : cases) {
    // A new source for each case, so that one drift does not carry over into the next. The
    // fixture's own source stays unused here.
    ProducerSource source;
    change(source);
    // The expected text comes from inspecting the same drifted source inside the test process. The
    // child must then report that very failure, whichever check finds it.
    const std::string expected = failureTextOf([&] { source.frozen().inspect(); });
    // An empty text means that nothing was thrown. The test stops there, because comparing the
    // child with it would say nothing about the drift.
    ASSERT_NE(expected, "") << label << ": the in-process inspection passed";
    const ProgramResult result = runProgram(kTessmoor, {"--inspect-owned-read-only",
                                                        source.writeConfiguration(source.configuration())});
    expectFailure(result, expected, label);
  }
}

TEST_F(TessmoorOwned, FailsWhenTheSourceIdentityIsNotTheConfigured) {
  Json configuration = source_.configuration();
  // Well formed as a digest but not the one this source yields. The run therefore gets past the
  // configuration checks and fails with "binding" instead of invalidRequest.
  configuration["source_identity_digest"] = std::string(64, 'b');
  expectFailure(runOwned(source_.writeConfiguration(configuration)), "binding");
}

TEST_F(TessmoorOwned, FailsWithoutTheReferenceManifestInTheControlFolder) {
  const std::string manifest = source_.frozen().tree().control() + "/REFERENCE_MANIFEST.json";
  // Removing the file also frees its name for the link made further down, since symlink fails when
  // the name is taken.
  ASSERT_EQ(::unlink(manifest.c_str()), 0);
  const ProgramResult result = runOwned(source_.writeConfiguration(source_.configuration()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The message is checked only by its prefix and the file name in it, so its remaining wording
  // may change without breaking the test.
  EXPECT_TRUE(result.err.starts_with(std::string(V2SourceProducerMain::failurePrefix))) << result.err;
  EXPECT_NE(result.err.find("REFERENCE_MANIFEST.json"), std::string::npos) << result.err;

  // A link in its place is not followed.
  ASSERT_EQ(::symlink((source_.frozen().base() + "/REFERENCE_MANIFEST.json").c_str(), manifest.c_str()), 0);
  const ProgramResult linked = runOwned(source_.writeConfiguration(source_.configuration()));
  EXPECT_EQ(linked.status, 1);
  EXPECT_EQ(linked.out, "");
}

// ------------------------------------------------------------ configuration

TEST_F(TessmoorOwned, RefusesConfigurationsWithMissingOrMistypedKeys) {
  // These ten keys share the error invalidRequest. The slot and the batch digest are not listed,
  // because their faults are reported as "invalid" and are tested with the wrong values.
  const std::vector<std::string> required{"schema",      "operation_uuid", "manifest_digest",
                                          "source_identity_digest", "payload_policy_digest",
                                          "profile_digest", "source_class", "source_base",
                                          "selected_names", "control_path"};
  for (const std::string& key : required) {
    Json missing = source_.configuration();
    missing.erase(key);
    expectFailure(runOwned(source_.writeConfiguration(missing)), "invalidRequest", key + " missing");
    Json mistyped = source_.configuration();
    // The number 7 is a wrong type for every key in the list, for the texts as well as for the
    // list of names.
    mistyped[key] = 7;
    expectFailure(runOwned(source_.writeConfiguration(mistyped)), "invalidRequest", key + " a number");
    Json null = source_.configuration();
    // A key that is present but null must be refused just like a missing one, not taken for an
    // empty text or list.
    null[key] = nullptr;
    expectFailure(runOwned(source_.writeConfiguration(null)), "invalidRequest", key + " null");
  }
}

TEST_F(TessmoorOwned, RefusesConfigurationsWithWrongValues) {
  // A null value again means that the key is removed. Slots run from 0 to 3, so 4 and -1 lie just
  // outside, and 1.5 is refused instead of being cut to 1. The batch digest needs 64 lower-case
  // hex digits: the cases have 63 digits, or 64 in upper case.
  const struct {
    const char* label;
    const char* key;
    Json value;
    const char* error;
  } cases[] = {
      {"other schema", "schema", "v2_alpha_signed_safe_preflight_v2", "invalidRequest"},
      {"schema in other case", "schema", "V2_ALPHA_SIGNED_SAFE_PREFLIGHT_V1", "invalidRequest"},
      {"operation not a UUID", "operation_uuid", "operation-1", "invalidRequest"},
      {"operation in braces", "operation_uuid", "{8a3c1f7e-2b4d-4e6f-9a1b-3c5d7e9f1a2b}", "invalidRequest"},
      {"names not a list", "selected_names", "DCP_A", "invalidRequest"},
      {"name not a text", "selected_names", Json::array({"DCP_A", 3}), "invalidRequest"},
      {"source on a removable volume", "source_base", "/Volumes/CINEMA/source", "invalidRequest"},
      {"source under /media", "source_base", "/media/user/CINEMA", "invalidRequest"},
      {"source under /mnt", "source_base", "/mnt/CINEMA", "invalidRequest"},
      {"slot 4", "s4_slot", 4, "invalid"},
      {"negative slot", "s4_slot", -1, "invalid"},
      {"slot as text", "s4_slot", "0", "invalid"},
      {"slot with a fraction", "s4_slot", 1.5, "invalid"},
      {"slot missing", "s4_slot", nullptr, "invalid"},
      {"upper-case batch digest", "s4_batch_digest", std::string(64, 'E'), "invalid"},
      {"short batch digest", "s4_batch_digest", std::string(63, 'e'), "invalid"},
      {"batch digest missing", "s4_batch_digest", nullptr, "invalid"},
  };
  for (const auto& [label, key, value, error] : cases) {
    // Starts from a fresh working configuration, so each run carries exactly one fault.
    Json configuration = source_.configuration();
    if (value.is_null()) {
      configuration.erase(key);
    } else {
      configuration[key] = value;
    }
    expectFailure(runOwned(source_.writeConfiguration(configuration)), error, label);
  }
}

// The order of the checks decides the error: every key of the table before
// the removable-volume rule before the slot scope.
TEST_F(TessmoorOwned, ChecksTheConfigurationInItsOrder) {
  // Two faults at once: slot 9 alone would give "invalid" and the volume path alone
  // invalidRequest. Whichever error appears names the check that ran first.
  Json configuration = source_.configuration();
  configuration["s4_slot"] = 9;
  configuration["source_base"] = "/Volumes/CINEMA";
  expectFailure(runOwned(source_.writeConfiguration(configuration)), "invalidRequest", "volume before slot");
  // Mending the path leaves the slot as the only fault, which now decides the error.
  configuration["source_base"] = source_.frozen().base();
  expectFailure(runOwned(source_.writeConfiguration(configuration)), "invalid", "slot before the source");
}

TEST_F(TessmoorOwned, RefusesConfigurationsThatAreNotOneJsonObject) {
  // Text that parses but is not an object gives invalidRequest, and text that is not one complete
  // document gives invalidJSON. The truncated case keeps the first 40 characters of a working
  // configuration. A repeated key is refused outright, where a lenient parser would keep one of
  // the two values.
  const struct {
    const char* label;
    std::string text;
    const char* error;
  } cases[] = {
      {"a list", "[]", "invalidRequest"},
      {"a text", "\"v2_alpha_signed_safe_preflight_v1\"", "invalidRequest"},
      {"truncated", source_.configuration().dump().substr(0, 40), "invalidJSON"},
      {"empty", "", "invalidJSON"},
      {"two documents", "{} {}", "invalidJSON"},
      {"repeated key", "{\"schema\":\"v2_alpha_signed_safe_preflight_v1\",\"schema\":\"x\"}", "invalidJSON"},
  };
  for (const auto& [label, text, error] : cases) {
    const ProgramResult result = runOwned(source_.writeConfiguration(text));
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.out, "") << label;
    // Drops the newline from the expected line, so that details may follow the error word on the
    // same line.
    EXPECT_TRUE(result.err.starts_with(failureLine(error).substr(0, failureLine(error).size() - 1)))
        << label << ": " << result.err;
  }
}

TEST_F(TessmoorOwned, RefusesAConfigurationThatIsNotARegularFile) {
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none does here.
  // A program that opened it that way would hang this test instead of failing.
  const std::string fifo = source_.at("operation.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& path : {fifo, source_.frozen().base(), std::string("/nonexistent/operation.json")}) {
    const ProgramResult result = runOwned(path);
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_TRUE(result.err.starts_with(std::string(V2SourceProducerMain::failurePrefix))) << path;
    // Exactly one newline, so each failure stays a single line for whoever reads the output.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST_F(TessmoorOwned, WritesAFailureAsOneLineWhateverItsText) {
  // No such file is created. The failure message quotes the path, and that is how the newline in
  // the name gets into the text.
  const std::string path = source_.at("two\nlines.json");
  const ProgramResult result = runOwned(path);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // The newline must appear as the four characters \x0a. Written raw, it would break the message
  // in two and raise the count above to 2.
  EXPECT_NE(result.err.find("two\\x0alines.json"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace morve
