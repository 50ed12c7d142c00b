// The destructive confirmation as Tarrow writes it and the workspace reads
// it: the record through its wire form and back, the wire's own keys, and
// every rule of the reader refusing a request that breaks it alone.
#include "core/protocol/destructive_confirmation.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/crypto.h"
#include "platform/xpc_record.h"

namespace morve::RunnerMessages {
namespace {

const std::string kIdentityA(64, 'a');
// Differs from kIdentityA because two targets of one request may not share a stable identity.
const std::string kIdentityB(64, 'b');

// Slot 0 gets one operation and disk, any other slot the second pair; everything else is the same
// apart from the slot and identity passed in. A binding can therefore hold slots 0 and 1 without
// clashing.
ConfirmationTarget stick(std::int64_t slot, const std::string& identity) {
  return {.slot = slot,
          .operationId = slot == 0 ? "11111111-2222-4333-8444-555555555555" : "66666666-7777-4888-9999-aaaaaaaaaaaa",
          .stableIdentity = identity,
          .generation = std::string(64, '1'),
          .targetToken = std::string(64, 'e'),
          .capacity = 4000000000ULL,
          .logicalSector = 512,
          .label = "Ultra Fit",
          .model = "Ultra Fit",
          .wholeDisk = slot == 0 ? "sdb" : "sdc",
          .existingFilesystem = "UNKNOWN"};
}

// A complete binding for two targets that the reader accepts as it stands. The table edits its
// written form, so a value changed here can alter what many rows test.
ConfirmationBinding morv() {
  return {.operation = ConfirmedOperation::morv,
          .requestId = "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901",
          .batchId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
          .batchDigest = std::string(64, 'd'),
          .filesystem = "EXT3",
          .sourceNames = {"FEATURE_FTR-1_F_EN-XX_51_2K_20261231_SMPTE_OV"},
          .sourceBytes = 1000000,
          .targets = {stick(0, kIdentityA), stick(1, kIdentityB)},
          .activationRequester = ActivationRequester{4242, 1766000000, 12},
          .sourceExcludedFiles = {"extras/notes.txt"}};
}

// Starts from morv() and changes what the reader judges differently for an append: a single
// target, no activation requester, and a free space that must not exceed the target's capacity.
ConfirmationBinding append() {
  ConfirmationBinding binding = morv();
  binding.operation = ConfirmedOperation::append;
  binding.targets = {stick(0, kIdentityA)};
  binding.targets[0].existingFilesystem = "EXT3";
  // Below the capacity of 4000000000 set by stick(). The table tries the limit itself, which
  // passes, and one byte more, which does not.
  binding.availableBytes = 3000000000ULL;
  // Has to be cleared, since an append that names a requester is refused.
  binding.activationRequester.reset();
  binding.sourceExcludedFiles.clear();
  return binding;
}

// A request whose bytes and digest are those of `binding` (or of `canonical`
// when given), so that only the edited rule can refuse it.
Json requestFor(const Json& binding, const std::string& canonical = "") {
  // Passing `canonical` lets a test send bytes that differ from the binding's own dump while the
  // digest still matches those bytes.
  const std::string bytes = canonical.empty() ? binding.dump() : canonical;
  // The digest is taken over the bytes themselves, not over their base64 text.
  return {{"binding", binding},
          {"canonicalBinding", base64Encode(asBytes(bytes))},
          {"requestDigest", sha256Hex(std::string_view(bytes))}};
}

TEST(DestructiveConfirmation, ReadsBackAsTarrowWroteItForBothOperations) {
  for (const ConfirmationBinding& binding : {morv(), append()}) {
    // of() builds the document and its canonical bytes; read() must arrive at an equal request
    // from the JSON alone, including the typed binding.
    const ConfirmationRequest written = ConfirmationRequest::of(binding);
    const ConfirmationRequest read = ConfirmationRequest::read(written.toJson());
    EXPECT_EQ(read, written);
    EXPECT_EQ(read.binding, binding);
    // The bytes sent are exactly the dump of the binding document, so they can be compared as
    // text.
    EXPECT_EQ(toText(*base64DecodeStrict(read.canonicalBinding)), written.bindingDocument.dump());
  }
}

// The keys the workspace and Tarrow agree on, spelt once here as the other
// end sees them.
TEST(DestructiveConfirmation, IsWrittenUnderItsWireKeys) {
  const Json written = ConfirmationRequest::of(append()).toJson();
  // Since the whole object is compared, this also proves what an append leaves out: there is no
  // activationRequester key, while the empty list of excluded files and its count of 0 are still
  // written. The field wholeDisk appears as currentBSD.
  const Json expected{{"schema", "morve_destructive_confirmation_v1"},
                      {"operation", "APPEND"},
                      {"intent", "APPEND_NO_FORMAT"},
                      {"requestId", "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901"},
                      {"batchId", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                      {"batchDigest", std::string(64, 'd')},
                      {"filesystem", "EXT3"},
                      {"sourceNames", {"FEATURE_FTR-1_F_EN-XX_51_2K_20261231_SMPTE_OV"}},
                      {"sourceBytes", 1000000},
                      {"availableBytes", 3000000000ULL},
                      {"targets",
                       {{{"slot", 0},
                         {"operationId", "11111111-2222-4333-8444-555555555555"},
                         {"stableIdentity", kIdentityA},
                         {"generation", std::string(64, '1')},
                         {"targetToken", std::string(64, 'e')},
                         {"capacity", 4000000000ULL},
                         {"logicalSector", 512},
                         {"label", "Ultra Fit"},
                         {"model", "Ultra Fit"},
                         {"currentBSD", "sdb"},
                         {"existingFilesystem", "EXT3"}}}},
                      {"sourceExcludedFiles", Json::array()},
                      {"sourceExcludedCount", 0}};
  EXPECT_EQ(written["binding"], expected);
  // The three numbers 4242, 1766000000 and 12 of morv() become the pid and the start time in
  // seconds and microseconds, under a schema of their own.
  EXPECT_EQ(ConfirmationRequest::of(morv()).toJson()["binding"]["activationRequester"],
            (Json{{"schema", "morve_cooperative_activation_v1"},
                  {"pid", 4242},
                  {"startSeconds", 1766000000},
                  {"startMicroseconds", 12}}));
}

// refusedRequester is a refusal for which ofRequester() is true, which sets faults in the
// activation requester apart from faults in the rest of the request.
enum class Outcome { accepted, refused, refusedRequester };

struct RequestCase {
  const char* name;
  // Chooses the binding that the edit starts from: append() when true, morv() otherwise.
  bool append;
  // Edits the written binding; the bytes and digest follow the edit.
  std::function<void(Json&)> edit;
  Outcome outcome;
};

// Key and value are captured by copy because the function is kept in the table and runs long after
// these arguments are gone.
std::function<void(Json&)> set(const std::string& key, const Json& value) {
  return [key, value](Json& binding) { binding[key] = value; };
}

// Keeps the value under a name with an "s" added, so "schema" becomes "schemas". The reader must
// treat the key as missing and not accept a near match. Works on top-level keys only.
std::function<void(Json&)> renamed(const std::string& key) {
  return [key](Json& binding) {
    // The copy has to come before the erase, or there would be no value left to move.
    binding[key + "s"] = binding[key];
    binding.erase(key);
  };
}

// Edits the first target only, which both bindings have.
std::function<void(Json&)> setTarget(const std::string& key, const Json& value) {
  return [key, value](Json& binding) { binding["targets"][0][key] = value; };
}

// Sets the list and its count together, so that a refusal comes from the paths and not from a
// count that no longer fits.
std::function<void(Json&)> excluding(const Json& paths) {
  return [paths](Json& binding) {
    binding["sourceExcludedFiles"] = paths;
    binding["sourceExcludedCount"] = paths.size();
  };
}

class RequestRules : public ::testing::TestWithParam<RequestCase> {};

// Runs once per row: builds a good binding, applies the row's edit, signs the edited document anew
// through requestFor and compares how read() ends with the expected outcome.
TEST_P(RequestRules, AreJudgedInOnePlace) {
  // A fresh document for each row, so edits do not add up.
  Json binding = ConfirmationRequest::of(GetParam().append ? append() : morv()).bindingDocument;
  GetParam().edit(binding);
  try {
    ConfirmationRequest::read(requestFor(binding));
    // Reached only when read() did not throw, so a row that expects a refusal fails here if the
    // request is accepted.
    EXPECT_EQ(GetParam().outcome, Outcome::accepted) << "accepted";
  } catch (const ConfirmationRefused& refusal) {
    // Only ConfirmationRefused counts as a refusal. Another exception, such as a JSON type error
    // from an unchecked member, escapes and fails the row.
    EXPECT_EQ(GetParam().outcome, refusal.ofRequester() ? Outcome::refusedRequester : Outcome::refused)
        << refusal.what();
  }
}

// Rows that need care: a whole number written as 4000000000.0 is accepted, but a boolean is not
// taken as a number. An available size given as text is ignored instead of refused.
// 9223372036854775808 is 2^63, one more than a signed 64-bit value holds. The excluded path may
// have 4095 bytes but not 4096. The function at the end names each test after its row, so names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestRules,
    ::testing::Values(
        RequestCase{"Morv", false, [](Json&) {}, Outcome::accepted},
        RequestCase{"Append", true, [](Json&) {}, Outcome::accepted},
        RequestCase{"UnknownKeyIgnored", false, set("note", "kept in the bytes"), Outcome::accepted},
        RequestCase{"WholeNumberWithFraction", false, setTarget("capacity", 4000000000.0), Outcome::accepted},
        RequestCase{"AvailableAsTextIgnored", true, set("availableBytes", "3000000000"), Outcome::accepted},
        RequestCase{"AvailableAtCapacity", true, set("availableBytes", 4000000000ULL), Outcome::accepted},
        RequestCase{"MorvWithoutRequester", false, [](Json& b) { b.erase("activationRequester"); }, Outcome::accepted},
        RequestCase{"SourceBytesZero", false, set("sourceBytes", 0), Outcome::accepted},
        RequestCase{"Sector4096", false, setTarget("logicalSector", 4096), Outcome::accepted},
        RequestCase{"SchemaRenamed", false, renamed("schema"), Outcome::refused},
        RequestCase{"OtherSchema", false, set("schema", "morve_destructive_confirmation_v2"), Outcome::refused},
        RequestCase{"OperationRenamed", false, renamed("operation"), Outcome::refused},
        RequestCase{"MorvWithAppendIntent", false, set("intent", "APPEND_NO_FORMAT"), Outcome::refused},
        RequestCase{"AppendWithMorvIntent", true, set("intent", "FORMAT_AND_MORV"), Outcome::refused},
        RequestCase{"IntentRenamed", false, renamed("intent"), Outcome::refused},
        RequestCase{"RequestIdNoUuid", false, set("requestId", "request-1"), Outcome::refused},
        RequestCase{"BatchIdRenamed", false, renamed("batchId"), Outcome::refused},
        RequestCase{"BatchDigestOf63", false, set("batchDigest", std::string(63, 'd')), Outcome::refused},
        RequestCase{"FilesystemExt4", false, set("filesystem", "EXT4"), Outcome::refused},
        RequestCase{"NoSourceNames", false, set("sourceNames", Json::array()), Outcome::refused},
        RequestCase{"SourceNameNoText", false, set("sourceNames", {1}), Outcome::refused},
        RequestCase{"SourceBytesAsBoolean", false, set("sourceBytes", true), Outcome::refused},
        RequestCase{"SourceBytesAboveSignedMaximum", false, set("sourceBytes", 9223372036854775808ULL),
                    Outcome::refused},
        RequestCase{"NoTargets", false, set("targets", Json::array()), Outcome::refused},
        RequestCase{"FiveTargets", false,
                    [](Json& b) {
                      // The two targets already present and slots 2, 3 and 4 make five, one of
                      // them more than the reader takes.
                      for (int slot = 2; slot < 5; ++slot) {
                        Json target = b["targets"][0];
                        target["slot"] = slot;
                        // 63 letters and one digit keep the identity at 64 characters and make it
                        // different for each slot.
                        target["stableIdentity"] = std::string(63, 'c') + std::to_string(slot);
                        b["targets"].push_back(target);
                      }
                    },
                    Outcome::refused},
        RequestCase{"AppendWithTwoTargets", true,
                    [](Json& b) {
                      Json target = b["targets"][0];
                      // The next slot and another identity, so the refusal is not due to a
                      // repeated slot or a repeated disk.
                      target["slot"] = 1;
                      target["stableIdentity"] = kIdentityB;
                      b["targets"].push_back(target);
                    },
                    Outcome::refused},
        RequestCase{"TargetNoObject", false, [](Json& b) { b["targets"][1] = "sdc"; }, Outcome::refused},
        RequestCase{"SlotsOneThenZero", false,
                    [](Json& b) {
                      // Both slots are present and distinct, yet the request is refused: the order
                      // of the targets counts as well.
                      b["targets"][0]["slot"] = 1;
                      b["targets"][1]["slot"] = 0;
                    },
                    Outcome::refused},
        RequestCase{"SlotAsBoolean", false, setTarget("slot", false), Outcome::refused},
        RequestCase{"OperationIdNoUuid", false, setTarget("operationId", "op-1"), Outcome::refused},
        RequestCase{"SameStableIdentityTwice", false,
                    [](Json& b) { b["targets"][1]["stableIdentity"] = b["targets"][0]["stableIdentity"]; },
                    Outcome::refused},
        RequestCase{"GenerationOf65", false, setTarget("generation", std::string(65, '1')), Outcome::refused},
        RequestCase{"TargetTokenOf63", false, setTarget("targetToken", std::string(63, 'e')), Outcome::refused},
        RequestCase{"CapacityZero", false, setTarget("capacity", 0), Outcome::refused},
        RequestCase{"CapacityAsBoolean", false, setTarget("capacity", true), Outcome::refused},
        RequestCase{"SectorOf2048", false, setTarget("logicalSector", 2048), Outcome::refused},
        RequestCase{"LabelNoText", false, setTarget("label", nullptr), Outcome::refused},
        RequestCase{"ModelNoText", false, setTarget("model", 7), Outcome::refused},
        RequestCase{"CurrentDiskRenamed", false,
                    [](Json& b) {
                      // Done by hand because renamed() reaches only the top level of the binding.
                      b["targets"][0]["currentBSDs"] = b["targets"][0]["currentBSD"];
                      b["targets"][0].erase("currentBSD");
                    },
                    Outcome::refused},
        RequestCase{"ExistingFilesystemMissing", false, [](Json& b) { b["targets"][0].erase("existingFilesystem"); },
                    Outcome::refused},
        RequestCase{"AvailableBytesOnMorv", false, set("availableBytes", 10), Outcome::refused},
        RequestCase{"AvailableOneAboveCapacity", true, set("availableBytes", 4000000001ULL), Outcome::refused},
        RequestCase{"RequesterOnAppend", true, set("activationRequester", ActivationRequester{1, 1, 1}.toJson()),
                    Outcome::refused},
        RequestCase{"NullRequesterOnMorv", false, set("activationRequester", nullptr), Outcome::refused},
        RequestCase{"RequesterOfAnotherSchema", false,
                    [](Json& b) { b["activationRequester"]["schema"] = "morve_cooperative_activation_v2"; },
                    Outcome::refusedRequester},
        RequestCase{"RequesterPidAsBoolean", false, [](Json& b) { b["activationRequester"]["pid"] = true; },
                    Outcome::refusedRequester},
        RequestCase{"RequesterMicrosecondsOfASecond", false,
                    [](Json& b) { b["activationRequester"]["startMicroseconds"] = 1000000; },
                    Outcome::refusedRequester},
        // The first rule that fails decides: the requester comes before the
        // excluded files.
        RequestCase{"RequesterBeforeExcludedFiles", false,
                    [](Json& b) {
                      // Both members are broken: the pid is gone and a count of 7 stands against
                      // one excluded file. If the count were judged first, the outcome would be a
                      // plain refusal.
                      b["activationRequester"].erase("pid");
                      b["sourceExcludedCount"] = 7;
                    },
                    Outcome::refusedRequester},
        RequestCase{"ExcludedCountRenamed", false, renamed("sourceExcludedCount"), Outcome::refused},
        RequestCase{"ExcludedCountOffByOne", false, set("sourceExcludedCount", 2), Outcome::refused},
        RequestCase{"NoExclusions", false, excluding(Json::array()), Outcome::accepted},
        RequestCase{"ExcludedCountAsBoolean", false, set("sourceExcludedCount", true), Outcome::refused},
        RequestCase{"ExcludedTwice", false, excluding({"x.mxf", "x.mxf"}), Outcome::refused},
        RequestCase{"ExcludedAbsolute", false, excluding({"/a"}), Outcome::refused},
        RequestCase{"ExcludedParentStep", false, excluding({"a/../b"}), Outcome::refused},
        RequestCase{"ExcludedDoubledSlash", false, excluding({"a//b"}), Outcome::refused},
        RequestCase{"ExcludedOf4096Bytes", false, excluding({std::string(4096, 'a')}), Outcome::refused},
        RequestCase{"ExcludedOf4095Bytes", false, excluding({std::string(4095, 'a')}), Outcome::accepted}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The request's own three members: the bytes prove the binding.
TEST(DestructiveConfirmation, RefusesARequestWhoseBytesDoNotProveItsBinding) {
  const Json binding = ConfirmationRequest::of(morv()).bindingDocument;
  const Json good = requestFor(binding);
  // True only for a refusal that does not concern the requester. A request that reads gives false,
  // and any other exception leaves the lambda and fails the test.
  const auto refused = [](const Json& request) {
    try {
      ConfirmationRequest::read(request);
    } catch (const ConfirmationRefused& refusal) {
      return !refusal.ofRequester();
    }
    return false;
  };
  Json upper = good;
  std::string digest = upper["requestDigest"];
  // The digest still names the same bytes, but only its lower-case spelling is accepted. The cast
  // to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["requestDigest"] = digest;
  Json extra = good;
  // Changes the binding but not the bytes or the digest, so the digest still fits the bytes while
  // the bytes no longer describe the binding.
  extra["binding"]["extra"] = 1;
  Json broken = good;
  std::string base64 = broken["canonicalBinding"];
  // A line break inside the base64 text, which a lenient decoder would skip, has to be refused.
  base64.insert(4, "\n");
  broken["canonicalBinding"] = base64;
  Json renamedDigest = good;
  // The right digest under the wrong key counts as no digest.
  renamedDigest["requestDigests"] = renamedDigest["requestDigest"];
  renamedDigest.erase("requestDigest");
  std::string large = binding.dump();
  // Blanks after a JSON document do not change what it means, and requestFor computes the digest
  // over the padded bytes. Only the size, one byte over the limit, is left to refuse.
  large.resize(kLargestCanonicalBinding + 1, ' ');
  for (const Json& request : {Json("no object"), Json{{"binding", "no object"}}, upper, extra, broken, renamedDigest,
                              requestFor(binding, large)}) {
    // The text is cut to 200 characters because the oversized request would otherwise fill the
    // failure message.
    EXPECT_TRUE(refused(request)) << request.dump().substr(0, 200);
  }
  std::string largest = binding.dump();
  // Exactly at the limit, with the same padding, the request must still read.
  largest.resize(kLargestCanonicalBinding, ' ');
  EXPECT_NO_THROW(ConfirmationRequest::read(requestFor(binding, largest)));
  // The padding is the proof: writing the binding anew would drop the blanks, and the base64 text
  // would no longer equal the one received.
  EXPECT_EQ(ConfirmationRequest::read(requestFor(binding, largest)).canonicalBinding,
            requestFor(binding, largest)["canonicalBinding"])
      << "the bytes are kept as received, never written anew";
  // Bytes that are no JSON end with the JSON reader's own error.
  EXPECT_THROW(ConfirmationRequest::read(requestFor(binding, "{\"schema\":")), Json::parse_error);
}

}  // namespace
}  // namespace morve::RunnerMessages
