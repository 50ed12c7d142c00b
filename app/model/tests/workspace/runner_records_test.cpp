/*
 * Feeds runner records, mostly valid ones with a single edit, to the readers of erase
 * confirmations, activation requests, target rows and operation scopes, and checks what is
 * accepted and how a refusal is reported. A confirmation's binding is edited first and then
 * wrapped by confirmationRequest, so that its bytes and digest agree with the edit; tests of a
 * disagreement edit the wrapped request instead. Tables drive the parameterised suites, while
 * rules that need several steps, such as the snapshot gate's memory of earlier rows, have tests of
 * their own. Refusals are thrown as BindingRefusal, but canonical bytes that cannot be parsed
 * surface as the JSON library's parse error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/model/destructive_confirmation.h"
#include "app/model/operation_projection.h"
#include "app/model/target_progress.h"
#include "app/model/tests/workspace/workspace_fixture.h"

namespace morve::app {
namespace {

using namespace testing;

// Each case changes one field of a valid request's binding; the canonical
// bytes and digest are made from the changed binding, so only the field's
// own rule can refuse it.
struct ConfirmationCase {
  // Becomes the last part of the test's name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  // Applied as a JSON merge patch: nested objects are merged key by key, an array replaces the old
  // one whole, and a null removes its key. An empty object changes nothing.
  Json patch;
  bool accepted;
};

class ConfirmationChecks : public ::testing::TestWithParam<ConfirmationCase> {};

TEST_P(ConfirmationChecks, JudgeTheBinding) {
  Json binding = confirmationBinding({kTargetA, kTargetB});
  binding.merge_patch(GetParam().patch);
  if (GetParam().accepted) {
    EXPECT_NO_THROW(CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding)));
  } else {
    EXPECT_THROW(CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding)), BindingRefusal);
  }
}

// A merge patch cannot reach into an array, so this returns the complete target list with one
// field of the first target changed. The second target stays valid.
Json withTarget(const std::string& key, const Json& value) {
  Json targets = confirmationBinding({kTargetA, kTargetB})["targets"];
  targets[0][key] = value;
  return {{"targets", targets}};
}

// JSON true and false are not taken for 1 and 0 in any of the numeric fields tried here. Zero is a
// matter of the field: "sourceBytes" may be 0, a target's "capacity" may not. The excluded path
// cases set the count along with the list, so that the path itself decides.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfirmationChecks,
    ::testing::Values(
        ConfirmationCase{"Valid", Json::object(), true},
        ConfirmationCase{"SourceBytesZero", {{"sourceBytes", 0}}, true},
        ConfirmationCase{"SourceBytesAsBoolean", {{"sourceBytes", true}}, false},
        ConfirmationCase{"ExcludedCountAsBoolean", {{"sourceExcludedCount", false}}, false},
        ConfirmationCase{"SlotAsBoolean", withTarget("slot", false), false},
        ConfirmationCase{"CapacityAsBoolean", withTarget("capacity", true), false},
        ConfirmationCase{"CapacityZero", withTarget("capacity", 0), false},
        ConfirmationCase{"SectorOf2048", withTarget("logicalSector", 2048), false},
        ConfirmationCase{"RequesterPidAsBoolean", {{"activationRequester", {{"pid", true}}}}, false},
        ConfirmationCase{"MorvWithAppendIntent", {{"intent", "APPEND_NO_FORMAT"}}, false},
        ConfirmationCase{"AvailableBytesOnMorv", {{"availableBytes", 10}}, false},
        ConfirmationCase{"ExcludedDotStep", {{"sourceExcludedFiles", {"a/../b"}}, {"sourceExcludedCount", 1}}, false},
        ConfirmationCase{"ExcludedPlainPath", {{"sourceExcludedFiles", {"a/b.mxf"}}, {"sourceExcludedCount", 1}}, true}),
    [](const ::testing::TestParamInfo<ConfirmationCase>& info) { return std::string(info.param.name); });

// Each case changes one key of a valid MORV activation request.
struct ActivationCase {
  const char* name;
  // Also a merge patch, here on the request and not on the binding. The null in MissingBatchDigest
  // therefore sends a request without that key, not one with a null in it.
  Json patch;
  bool accepted;
};

class MorvActivationChecks : public ::testing::TestWithParam<ActivationCase> {};

// The confirmation and the request are made from the same binding, so they agree until the patch
// is applied. An accepted request yields the requester that the confirmation itself holds.
TEST_P(MorvActivationChecks, BindTheRequestToTheAcceptedConfirmation) {
  const Json binding = confirmationBinding({kTargetA, kTargetB});
  const auto confirmation = CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding));
  Json request = morvActivationRequest(binding);
  request.merge_patch(GetParam().patch);
  if (GetParam().accepted) {
    EXPECT_EQ(confirmation.morvActivationRequester(request), confirmation.activationRequester);
    return;
  }
  // Written out as try and catch because the refusal's domain is checked too, which EXPECT_THROW
  // cannot do. The ADD_FAILURE is reached only when the call returns, so an acceptance cannot pass
  // unnoticed.
  try {
    confirmation.morvActivationRequester(request);
    ADD_FAILURE() << "accepted";
  } catch (const BindingRefusal& refusal) {
    EXPECT_EQ(refusal.domain(), "AUTHORIZATION_ACTIVATION_BINDING");
  }
}

// Replaces one field in the fixture's requester record and wraps it as a patch for the request.
// The binding is not touched, so the request's requester then differs from the one the
// confirmation holds.
Json requesterWith(const std::string& key, const Json& value) {
  Json requester = confirmationBinding({kTargetA})["activationRequester"];
  requester[key] = value;
  return {{"requester", requester}};
}

// Being well formed is not enough: a digest of 64 zeros has the right form and pid 4243 is an
// ordinary process number, yet both are refused because they are not the values the confirmation
// was made with. The key set is closed as well, as ExtraKey shows.
INSTANTIATE_TEST_SUITE_P(
    Table, MorvActivationChecks,
    ::testing::Values(ActivationCase{"Valid", Json::object(), true},
                      ActivationCase{"ExtraKey", {{"targetIdentity", kTargetA}}, false},
                      ActivationCase{"MissingBatchDigest", {{"batchDigest", nullptr}}, false},
                      ActivationCase{"OtherSchema", {{"schema", "morve_append_activation_request_v1"}}, false},
                      ActivationCase{"OtherRequestId", {{"requestId", "3B3C4D5E-6F70-4182-93A4-B5C6D7E8F901"}}, false},
                      ActivationCase{"OtherRequestDigest", {{"requestDigest", std::string(64, '0')}}, false},
                      ActivationCase{"OtherBatch", {{"batchId", "other"}}, false},
                      ActivationCase{"OtherBatchDigest", {{"batchDigest", std::string(64, '1')}}, false},
                      ActivationCase{"RequesterAsText", {{"requester", "4242"}}, false},
                      ActivationCase{"RequesterOneMicrosecondOff", requesterWith("startMicroseconds", 13), false},
                      ActivationCase{"RequesterOtherPid", requesterWith("pid", 4243), false},
                      ActivationCase{"RequesterPidTooLarge", requesterWith("pid", 2147483648LL), false},
                      ActivationCase{"RequesterMicrosecondsAtLimit", requesterWith("startMicroseconds", 1000000), false}),
    [](const ::testing::TestParamInfo<ActivationCase>& info) { return std::string(info.param.name); });

// Builds the APPEND binding by hand from a MORV one, then checks the request's required keys and
// that the two kinds of confirmation cannot be used for each other's activation.
TEST(AppendActivation, NeedsTheSingleTargetsBindingAndIgnoresOtherKeys) {
  Json binding = confirmationBinding({kTargetA});
  // An APPEND binding that carries a requester is refused, as ValidRequesterOnAppend shows below.
  // The requester comes with the activation request instead.
  binding.erase("activationRequester");
  binding.merge_patch({{"operation", "APPEND"}, {"intent", "APPEND_NO_FORMAT"}, {"availableBytes", 1000}});
  const auto confirmation = CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding));
  const auto& target = confirmation.targets.at(0);
  // Filled from the confirmation's own fields, so it matches by construction. The odd "schema" is
  // there to be ignored; the MORV check, by contrast, refuses a foreign schema and any key it does
  // not expect.
  Json request{{"requestId", confirmation.id},   {"requestDigest", confirmation.requestDigest},
               {"batchId", confirmation.batch},  {"batchDigest", confirmation.digest},
               {"operationId", target.operation}, {"targetIdentity", target.identity},
               {"generation", target.generation}, {"requester", confirmationBinding({kTargetA})["activationRequester"]},
               {"schema", "anything"}};
  EXPECT_EQ(confirmation.appendActivationRequester(request).pid, 4242);
  for (const char* key : {"operationId", "targetIdentity", "generation", "requester"}) {
    // A fresh copy for each key, so exactly one is missing at a time and each refusal belongs to
    // the key named in the failure message.
    Json without = request;
    without.erase(key);
    EXPECT_THROW(confirmation.appendActivationRequester(without), BindingRefusal) << key;
  }
  // A MORV check never accepts an APPEND confirmation, and the reverse.
  EXPECT_THROW(confirmation.morvActivationRequester(morvActivationRequest(binding)), BindingRefusal);
  // The reverse direction needs a MORV confirmation. The request used against it is the one
  // accepted above for APPEND.
  const auto morv = CanonicalDestructiveConfirmation::fromJson(confirmationRequest(confirmationBinding({kTargetA})));
  EXPECT_THROW(morv.appendActivationRequester(request), BindingRefusal);
}

TEST(DestructiveConfirmation, RefusesAnUpperCaseDigestAndABindingThatDiffersFromItsBytes) {
  const Json binding = confirmationBinding({kTargetA});
  Json request = confirmationRequest(binding);
  Json upper = request;
  std::string digest = upper["requestDigest"];
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char
  // value.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["requestDigest"] = digest;
  // The digest stands for the same number as before; only its spelling changed, so digests must
  // arrive in lower case.
  EXPECT_THROW(CanonicalDestructiveConfirmation::fromJson(upper), BindingRefusal);
  Json extra = request;
  // Edited after wrapping, so the digest still fits the canonical bytes but the readable binding
  // no longer equals what those bytes say. The two copies must agree.
  extra["binding"]["extra"] = 1;
  EXPECT_THROW(CanonicalDestructiveConfirmation::fromJson(extra), BindingRefusal);
}

TEST(DestructiveConfirmation, DecisionEchoesTheRequestUnchanged) {
  const Json request = confirmationRequest(confirmationBinding({kTargetA}));
  const auto confirmation = CanonicalDestructiveConfirmation::fromJson(request);
  // The answer carries the digest, the bytes and the binding back as they came, so that the runner
  // can match it to its question. Between yes and no only "decision" changes.
  const Json cancel = confirmation.decision(false);
  EXPECT_EQ(cancel, (Json{{"schema", "morve_destructive_confirmation_decision_v1"},
                          {"requestId", "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901"},
                          {"requestDigest", request["requestDigest"]},
                          {"canonicalBinding", request["canonicalBinding"]},
                          {"binding", request["binding"]},
                          {"decision", "CANCEL"}}));
  EXPECT_EQ(confirmation.decision(true)["decision"], "CONFIRM");
}

// Each case edits a valid MORV or APPEND binding; the canonical bytes and
// digest follow the edit, so only the edited rule decides. A refusal names
// its domain: the confirmation's own checks "CONTROL_BINDING", a requester
// record that fails its own check "AUTHORIZATION_ACTIVATION_BINDING".
struct RefusalCase {
  const char* name;
  // Chooses the starting point: true for the fixture's APPEND binding, false for a MORV binding
  // with two targets.
  bool append;
  // A function and not a merge patch, so that a case can erase a key, reach into the target list
  // or store a null as a value.
  std::function<void(Json&)> edit;
  const char* domain;  // empty: accepted
};

class ConfirmationRefusals : public ::testing::TestWithParam<RefusalCase> {};

// One body serves both outcomes. If the call returns, the expected domain must be empty; if it
// throws, the refusal's domain must equal the expected one, so a case meant to be accepted fails
// in the catch branch.
TEST_P(ConfirmationRefusals, CarryTheirDomain) {
  Json binding = GetParam().append ? appendConfirmationBinding() : confirmationBinding({kTargetA, kTargetB});
  GetParam().edit(binding);
  const std::string domain = GetParam().domain;
  try {
    CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding));
    EXPECT_EQ(domain, "") << "accepted";
  } catch (const BindingRefusal& refusal) {
    EXPECT_EQ(refusal.domain(), domain);
    // The code is 1 in both domains, so it is the domain that tells the refusals apart.
    EXPECT_EQ(refusal.code(), 1);
  }
}

// The lambda captures copies because it is kept in the table and runs long after the arguments are
// gone. A null value is stored as a null here, whereas a merge patch would drop the key.
std::function<void(Json&)> set(const std::string& key, const Json& value) {
  return [key, value](Json& binding) { binding[key] = value; };
}

// Keeps the count in step with the list, so that only the rule about the paths can refuse. A wrong
// count has its own cases, which use set on "sourceExcludedCount".
std::function<void(Json&)> excluding(const Json& paths) {
  return [paths](Json& binding) {
    binding["sourceExcludedFiles"] = paths;
    binding["sourceExcludedCount"] = paths.size();
  };
}

// A path of `bytes` UTF-8 bytes, made of two-byte characters where it can.
std::string pathOfBytes(std::size_t bytes) {
  std::string path;
  // Each pass adds one two-byte character. 4095 bytes become 2047 of them plus an "a", and 4096
  // bytes become 2048 of them: both paths have 2048 characters, so only a limit counted in bytes
  // can accept the first and refuse the second.
  for (std::size_t i = 0; i < bytes / 2; ++i) path += "\xc3\xa9";
  if (bytes % 2 != 0) path += "a";
  return path;
}

// `count` is the total wanted, not the number to add, and a list already that long is left alone.
// At least one target must be present, as the first serves as the pattern.
void addTargets(Json& binding, std::size_t count) {
  const Json first = binding["targets"][0];
  for (std::size_t slot = binding["targets"].size(); slot < count; ++slot) {
    Json target = first;
    target["slot"] = slot;
    // Gives each copy an identity of its own, since a repeated one is refused. The result has 64
    // characters as long as the slot is a single digit: slot 2 gives 63 times "c" and then "2".
    target["stableIdentity"] = std::string(63, 'c') + std::to_string(slot);
    binding["targets"].push_back(target);
  }
}

// Many cases stand in pairs on either side of a limit: four targets pass and five do not,
// "availableBytes" may equal the capacity but not exceed it by one, and "sourceBytes" may reach
// 9223372036854775807, the signed 64-bit maximum, but not one more. For the requester a null is
// not the same as absence: a MORV binding without the key is accepted, one with a null is refused.
// An APPEND binding may not have the key at all, even with a valid record.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfirmationRefusals,
    ::testing::Values(
        RefusalCase{"MorvValid", false, [](Json&) {}, ""},
        RefusalCase{"AppendValid", true, [](Json&) {}, ""},
        RefusalCase{"AppendWithMorvIntent", true, set("intent", "FORMAT_AND_MORV"), "CONTROL_BINDING"},
        RefusalCase{"IntentMissing", false, [](Json& b) { b.erase("intent"); }, "CONTROL_BINDING"},
        RefusalCase{"FourTargets", false, [](Json& b) { addTargets(b, 4); }, ""},
        RefusalCase{"FiveTargets", false, [](Json& b) { addTargets(b, 5); }, "CONTROL_BINDING"},
        RefusalCase{"NoTargets", false, set("targets", Json::array()), "CONTROL_BINDING"},
        RefusalCase{"AppendWithTwoTargets", true, [](Json& b) { addTargets(b, 2); }, "CONTROL_BINDING"},
        RefusalCase{"SlotsOneThenZero", false,
                    [](Json& b) {
                      // The slots are still 0 and 1 and still distinct; what is refused is their
                      // order in the list.
                      b["targets"][0]["slot"] = 1;
                      b["targets"][1]["slot"] = 0;
                    },
                    "CONTROL_BINDING"},
        RefusalCase{"SameStableIdentityTwice", false,
                    [](Json& b) { b["targets"][1]["stableIdentity"] = b["targets"][0]["stableIdentity"]; },
                    "CONTROL_BINDING"},
        RefusalCase{"Sector4096", false, [](Json& b) { b["targets"][0]["logicalSector"] = 4096; }, ""},
        RefusalCase{"AvailableAtCapacity", true, set("availableBytes", kStickBytes), ""},
        RefusalCase{"AvailableOneAboveCapacity", true, set("availableBytes", kStickBytes + 1), "CONTROL_BINDING"},
        RefusalCase{"AvailableAsTextIgnored", true, set("availableBytes", "3000000000"), ""},
        RefusalCase{"ValidRequesterOnAppend", true,
                    set("activationRequester", confirmationBinding({kTargetA})["activationRequester"]),
                    "CONTROL_BINDING"},
        RefusalCase{"NullRequesterOnAppend", true, set("activationRequester", nullptr), "CONTROL_BINDING"},
        RefusalCase{"NullRequesterOnMorv", false, set("activationRequester", nullptr), "CONTROL_BINDING"},
        RefusalCase{"RequesterOfAnotherSchema", false,
                    [](Json& b) { b["activationRequester"]["schema"] = "morve_cooperative_activation_v2"; },
                    "AUTHORIZATION_ACTIVATION_BINDING"},
        RefusalCase{"RequesterWithoutPid", false, [](Json& b) { b["activationRequester"].erase("pid"); },
                    "AUTHORIZATION_ACTIVATION_BINDING"},
        RefusalCase{"MorvWithoutRequester", false, [](Json& b) { b.erase("activationRequester"); }, ""},
        RefusalCase{"NoExclusions", false, excluding(Json::array()), ""},
        RefusalCase{"ExcludedCountOfMoreThanTheLimit", false, set("sourceExcludedCount", 100001), "CONTROL_BINDING"},
        RefusalCase{"ExcludedCountOffByOne", false, set("sourceExcludedCount", 1), "CONTROL_BINDING"},
        RefusalCase{"ExcludedNestedAndPlain", false, excluding({"a/b", "x.mxf"}), ""},
        RefusalCase{"ExcludedTwice", false, excluding({"x.mxf", "x.mxf"}), "CONTROL_BINDING"},
        RefusalCase{"ExcludedAbsolute", false, excluding({"/a"}), "CONTROL_BINDING"},
        RefusalCase{"ExcludedTrailingSlash", false, excluding({"a/"}), "CONTROL_BINDING"},
        RefusalCase{"ExcludedDoubledSlash", false, excluding({"a//b"}), "CONTROL_BINDING"},
        RefusalCase{"ExcludedDotFirst", false, excluding({"./a"}), "CONTROL_BINDING"},
        RefusalCase{"ExcludedParentStep", false, excluding({"a/../b"}), "CONTROL_BINDING"},
        RefusalCase{"ExcludedEmpty", false, excluding({""}), "CONTROL_BINDING"},
        RefusalCase{"Excluded4095Bytes", false, excluding({pathOfBytes(4095)}), ""},
        RefusalCase{"Excluded4096Bytes", false, excluding({pathOfBytes(4096)}), "CONTROL_BINDING"},
        RefusalCase{"OtherSchema", false, set("schema", "morve_destructive_confirmation_v2"), "CONTROL_BINDING"},
        RefusalCase{"RequestIdNoUuid", false, set("requestId", "request-1"), "CONTROL_BINDING"},
        RefusalCase{"BatchDigestOf63", false, set("batchDigest", std::string(63, 'f')), "CONTROL_BINDING"},
        RefusalCase{"FilesystemExt4", false, set("filesystem", "EXT4"), "CONTROL_BINDING"},
        RefusalCase{"NoSourceNames", false, set("sourceNames", Json::array()), "CONTROL_BINDING"},
        RefusalCase{"SourceBytesAtSignedMaximum", false, set("sourceBytes", 9223372036854775807ULL), ""},
        RefusalCase{"SourceBytesAboveSignedMaximum", false, set("sourceBytes", 9223372036854775808ULL),
                    "CONTROL_BINDING"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Text in "availableBytes" does not refuse the binding, it only leaves the field empty, while a
// number above the capacity is refused. A reader of the field must therefore expect it to be
// absent.
TEST(DestructiveConfirmation, AvailableBytesUpToTheCapacityAreKeptAndTextIsLeftOut) {
  Json binding = appendConfirmationBinding();
  binding["availableBytes"] = kStickBytes;
  EXPECT_EQ(CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding)).availableBytes, kStickBytes);
  binding["availableBytes"] = "3000000000";
  EXPECT_EQ(CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding)).availableBytes, std::nullopt);
}

TEST(DestructiveConfirmation, CanonicalBytesAreBoundedAt65536) {
  const Json binding = confirmationBinding({kTargetA});
  std::string canonical = binding.dump();
  // Guards the resize below, which would cut the JSON short if the text were already longer.
  ASSERT_LT(canonical.size(), 65536u);
  // JSON allows blanks after the value, so padding changes the length and nothing else. 65536
  // bytes pass, and the one blank added next makes the 65537 that are refused.
  canonical.resize(65536, ' ');
  EXPECT_NO_THROW(CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding, canonical)));
  canonical.push_back(' ');
  try {
    CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding, canonical));
    ADD_FAILURE() << "65,537 bytes accepted";
  } catch (const BindingRefusal& refusal) {
    EXPECT_EQ(refusal.domain(), "CONTROL_BINDING");
  }
}

TEST(DestructiveConfirmation, CanonicalBytesInAnotherKeyOrderAreAccepted) {
  const Json binding = confirmationBinding({kTargetA});
  std::vector<std::string> members;
  // Each member is kept as its own piece of text, key and value already encoded, so that joining
  // them backwards alters the order and not one value.
  for (const auto& [key, value] : binding.items()) members.push_back(Json(key).dump() + ":" + value.dump());
  std::string reversed = "{";
  for (auto member = members.rbegin(); member != members.rend(); ++member) {
    if (member != members.rbegin()) reversed += ",";
    reversed += *member;
  }
  reversed += "}";
  // Makes sure the order really changed; otherwise the acceptance below would prove nothing.
  ASSERT_NE(reversed, binding.dump());
  // The binding is compared with the bytes as a JSON value and not as text, so key order does not
  // matter.
  const auto confirmation = CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding, reversed));
  // The answer echoes the bytes as they came, not a re-serialisation.
  EXPECT_EQ(confirmation.decision(true)["canonicalBinding"], base64Encode(asBytes(reversed)));
}

TEST(DestructiveConfirmation, CanonicalBytesThatAreNoJsonFailWithTheReadersOwnError) {
  const Json binding = confirmationBinding({kTargetA});
  // Dropping the opening brace leaves text that no JSON reader accepts.
  const std::string broken = binding.dump().substr(1);
  // The parse error passes through unchanged, so a caller of fromJson that catches only
  // BindingRefusal would let this one escape.
  EXPECT_THROW(CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding, broken)), Json::parse_error);
  // A JSON value that is no object is the confirmation's own refusal.
  try {
    // This text parses, so the reader gets past the syntax and the refusal comes from the check
    // that the value is an object.
    CanonicalDestructiveConfirmation::fromJson(confirmationRequest(binding, "[1]"));
    ADD_FAILURE() << "a list accepted";
  } catch (const BindingRefusal& refusal) {
    EXPECT_EQ(refusal.domain(), "CONTROL_BINDING");
  }
}

// Row fields read strictly: a flag is a JSON Boolean, a count a JSON number.
struct RowCase {
  const char* name;
  Json patch;
  bool accepted;
};

class RowChecks : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowChecks, JudgeTheRow) {
  // The starting row is an active one that is still copying. It passes as it is, which the Valid
  // case confirms, so the patch alone decides.
  Json row = targetRow(kTargetA, 0, 1, "Copying", "ACTIVE");
  row.merge_patch(GetParam().patch);
  if (GetParam().accepted) {
    EXPECT_NO_THROW(CanonicalTargetProgress::fromJson(row));
  } else {
    EXPECT_THROW(CanonicalTargetProgress::fromJson(row), BindingRefusal);
  }
}

// The state is read without regard to case, so "complete" counts as complete. A complete row must
// also have "resourceRecoveryComplete" true: the same state without it is refused. The job
// identifier may have up to 256 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, RowChecks,
    ::testing::Values(RowCase{"Valid", Json::object(), true},
                      RowCase{"RecoveryFlagAsNumber", {{"resourceRecoveryComplete", 1}}, false},
                      RowCase{"CancelFlagAsNumber", {{"canCancel", 0}}, false},
                      RowCase{"SequenceAsBoolean", {{"sequence", true}}, false},
                      RowCase{"LowerCaseCompleteRecovered", {{"state", "complete"}, {"resourceRecoveryComplete", true}}, true},
                      RowCase{"CompleteNotRecovered", {{"state", "COMPLETE"}}, false},
                      RowCase{"EmptyProviderEpoch", {{"providerEpoch", ""}}, false},
                      RowCase{"JobIdOf257Bytes", {{"jobId", std::string(257, 'j')}}, false},
                      RowCase{"JobIdOf256Bytes", {{"jobId", std::string(256, 'j')}}, true}),
    [](const ::testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// Optional fields are lenient where required ones are strict: a number in "cancelPending" reads as
// false and a Boolean in "completedBytes" as no value, while a number in "canCancel" refuses the
// row in the table above.
TEST(TargetProgress, OptionalFlagsGivenAsNumbersReadAsAbsent) {
  Json row = targetRow(kTargetA, 0, 1, "Copying", "ACTIVE");
  row["cancelPending"] = 1;
  row["completedBytes"] = true;
  const auto progress = CanonicalTargetProgress::fromJson(row);
  EXPECT_FALSE(progress.cancelPending);
  EXPECT_FALSE(progress.completedBytes.has_value());
  EXPECT_TRUE(progress.canCancel);
}

TEST(TargetProgress, PresentationComparesTheCancelStates) {
  const auto row = CanonicalTargetProgress::fromJson(targetRow(kTargetA, 0, 1, "Copying", "CANCELLED", true));
  auto later = row;
  // A newer sequence alone changes nothing the user would see, so the two rows count as the same
  // presentation. The cancel flags below do make a difference.
  later.sequence = 9;
  EXPECT_TRUE(sameTargetPresentation({{kTargetA, row}}, {{kTargetA, later}}));
  auto notStarted = row;
  notStarted.cancelledBeforeStart = true;
  EXPECT_FALSE(sameTargetPresentation({{kTargetA, row}}, {{kTargetA, notStarted}}));
  auto pending = row;
  pending.cancelPending = true;
  EXPECT_FALSE(sameTargetPresentation({{kTargetA, row}}, {{kTargetA, pending}}));
  // The rows under the shared key are equal; the additional target is what makes the maps differ.
  EXPECT_FALSE(sameTargetPresentation({{kTargetA, row}}, {{kTargetA, row}, {kTargetB, row}}));
}

// The gate carries its rows from one observe call to the next, so the order of the calls matters:
// each one is judged against what the earlier ones left behind.
TEST(TargetSnapshotGate, RefusesAWholeListAndKeepsWhatItHad) {
  CanonicalTargetSnapshotGate gate;
  const std::vector<std::string> selected{kTargetA, kTargetB};
  gate.observe(Json::array({targetRow(kTargetA, 0, 2, "Copying", "ACTIVE")}), selected, "EXT3", std::nullopt);
  // The row belongs to a selected target that the gate has not yet seen, so its sequence cannot be
  // the reason. Its batch differs from that of the row already held.
  Json otherBatch = targetRow(kTargetB, 1, 1, "Copying", "ACTIVE");
  otherBatch["batchId"] = "another";
  EXPECT_THROW(gate.observe(Json::array({otherBatch}), selected, "EXT3", std::nullopt), BindingRefusal);
  EXPECT_EQ(gate.rows().size(), 1u);
  // An older or equal sequence is skipped; a finished row stays finished.
  gate.observe(Json::array({targetRow(kTargetA, 0, 1, "Formatting", "ACTIVE")}), selected, "EXT3", std::nullopt);
  EXPECT_EQ(gate.rows().at(kTargetA).phase, "Copying");
  // Sequence 3 is newer than the 2 held, so the failure is taken in and gives one notice. Its id
  // joins operation, attempt and state, as the expected text shows.
  const auto notices =
      gate.observe(Json::array({targetRow(kTargetA, 0, 3, "Copying", "FAILED", true)}), selected, "EXT3", std::nullopt);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].id, "operation-0|attempt-1|FAILED");
  // Sequence 4 would be new enough, but the row has already failed. The late row is dropped
  // without a refusal or a second notice.
  EXPECT_TRUE(gate.observe(Json::array({targetRow(kTargetA, 0, 4, "Copying", "ACTIVE")}), selected, "EXT3",
                           std::nullopt)
                  .empty());
  EXPECT_EQ(gate.rows().at(kTargetA).state, "FAILED");
}

TEST(OperationProjection, ReadsEveryKeyStrictly) {
  const Json scope{{"selectionGeneration", 2},      {"selectionIdentity", "s"},
                   {"startIntent", kBatch},          {"workspaceOperationId", kWorkspaceOperation},
                   {"targetSerials", {kTargetA}},    {"operation", "MORV"},
                   {"execution", "Serial"},          {"filesystem", "EXT3"}};
  // The unchanged scope must pass first, so that the refusals in the loop can be put down to the
  // changed key.
  EXPECT_NO_THROW(CanonicalOperationProjection::fromJson(scope));
  // A list of pairs and not a map, because "selectionGeneration" and "targetSerials" are tried
  // with several values. The generation 2.5 is refused and not cut to 2, a target may not be
  // listed twice, and the filesystem's name must be in upper case.
  for (const auto& [key, bad] : std::vector<std::pair<std::string, Json>>{{"selectionGeneration", true},
                                                                          {"selectionGeneration", -1},
                                                                          {"selectionGeneration", 2.5},
                                                                          {"targetSerials", Json::array()},
                                                                          {"targetSerials", {kTargetA, kTargetA}},
                                                                          {"filesystem", "ext3"},
                                                                          {"operation", "PREP"},
                                                                          {"startIntent", "no-uuid"}}) {
    Json changed = scope;
    changed[key] = bad;
    EXPECT_THROW(CanonicalOperationProjection::fromJson(changed), BindingRefusal) << key << " " << bad;
  }
}

}  // namespace
}  // namespace morve::app
