// The documents the runner sends during a MORV (operation scope,
// destructive confirmation, batch rows), and the event loop the
// workspace's tests turn.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/tests/workspace/scripted_runner.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/xpc_record.h"

namespace morve::app::testing {

using Json = nlohmann::json;

// The parentheses matter: they ask for 64 copies of the letter, while braces would make a string
// of two characters. The result has the length and alphabet of a SHA-256 digest in hexadecimal,
// the form `targetRow` reports as "serialSHA256".
inline const std::string kTargetA(64, 'a');
inline const std::string kTargetB(64, 'b');
inline const std::string kWorkspaceOperation = "0F6E1C3A-7B2D-4E8F-9A1B-2C3D4E5F6A7B";
// Shared by the confirmation, the target rows and the append result, so that documents built by
// different helpers belong to the same batch.
inline const std::string kBatch = "1A2B3C4D-5E6F-4071-8293-A4B5C6D7E8F9";

// Made on first use and kept until the process ends. Qt keeps references to `argc` and `argv`, so
// these are static as well and declared before the application, and the argument list ends with a
// null pointer.
inline QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "app_workspace_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// Turns the event loop until `done` holds. The wait is as long as the test
// needs; the cap only turns a hang into a failure.
inline bool waitUntil(const std::function<bool()>& done) {
  // An application object must exist before events can be processed, and a test may come here
  // without having made one.
  application();
  const double giveUp = uptimeSeconds() + 120;
  // The condition is tested before the clock, so one that already holds returns true without
  // turning the loop, and one that comes true in the last round still counts.
  while (!done()) {
    if (uptimeSeconds() > giveUp) return false;
    // Each round is limited to 10 milliseconds, so `done` and the time limit are looked at again
    // soon even when events keep coming.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The scope the runner reports for the job the workspace started, with the
// envelope's values filled in by the stand-in.
inline Json operationScope(const std::vector<std::string>& targets, const std::string& execution = "Parallel") {
  // The values in braces are placeholders, replaced when the reply is sent, because the test
  // cannot know the generation and the intent while it writes the script. The targets keep the
  // order in which they are passed.
  return {{"selectionGeneration", "{selectionGeneration}"},
          {"selectionIdentity", "selection-1"},
          {"startIntent", "{startIntent}"},
          {"workspaceOperationId", kWorkspaceOperation},
          {"targetSerials", targets},
          {"operation", "MORV"},
          {"execution", execution},
          {"filesystem", "EXT3"}};
}

// Only the number of targets counts here: the serials themselves are not copied into the records.
// A test that needs a record to name a certain stick sets "stableIdentity" itself, as
// `appendConfirmationBinding` does. An empty list gives an empty array and not null.
inline Json confirmationBinding(const std::vector<std::string>& targets) {
  Json records = Json::array();
  for (std::size_t slot = 0; slot < targets.size(); ++slot) {
    // The slot number makes the records distinct: slot 0 becomes "sdb" with an operation ending in
    // 0, slot 1 becomes "sdc" with one ending in 1. Slots 0 to 9 add a single digit, which keeps
    // the identity at 64 characters and the operation in UUID form.
    records.push_back({{"slot", slot},
                       {"operationId", "5D0C6A3B-1E2F-4A5B-8C9D-0E1F2A3B4C5" + std::to_string(slot)},
                       {"stableIdentity", std::string(63, 'c') + std::to_string(slot)},
                       {"generation", std::string(64, 'd')},
                       {"targetToken", std::string(64, 'e')},
                       {"capacity", 4000000000ULL},
                       {"logicalSector", 512},
                       {"label", "USB"},
                       {"model", "Stick"},
                       {"currentBSD", std::string("sd") + static_cast<char>('b' + slot)},
                       {"existingFilesystem", "NONE"}});
  }
  // The batch identifier and digest equal those in `targetRow`. "activationRequester" is the part
  // that `morvActivationRequest` passes on and that an append confirmation leaves out.
  return {{"schema", "morve_destructive_confirmation_v1"},
          {"operation", "MORV"},
          {"intent", "FORMAT_AND_MORV"},
          {"requestId", "2B3C4D5E-6F70-4182-93A4-B5C6D7E8F901"},
          {"batchId", kBatch},
          {"batchDigest", std::string(64, 'f')},
          {"filesystem", "EXT3"},
          {"sourceNames", {"FEATURE_FTR"}},
          {"sourceBytes", 1048576},
          {"targets", records},
          {"activationRequester",
           {{"schema", "morve_cooperative_activation_v1"}, {"pid", 4242}, {"startSeconds", 1766000000},
            {"startMicroseconds", 12}}},
          {"sourceExcludedFiles", Json::array()},
          {"sourceExcludedCount", 0}};
}

// The request record around `binding`: its canonical bytes (by default the
// binding's own serialisation) and their digest.
inline Json confirmationRequest(const Json& binding, const std::string& canonical) {
  // The digest is taken over the text in `canonical` and not over `binding`, so a test can pair a
  // binding with other bytes and still have a digest that fits those bytes.
  return {{"binding", binding},
          {"canonicalBinding", base64Encode(asBytes(canonical))},
          {"requestDigest", sha256Hex(std::string_view(canonical))}};
}
// The JSON library keeps object keys sorted and `dump` adds no spaces, so equal bindings give the
// same bytes and the same digest.
inline Json confirmationRequest(const Json& binding) { return confirmationRequest(binding, binding.dump()); }

// The helper's MORV activation request for the confirmation of `binding`,
// naming the process its "activationRequester" names.
inline Json morvActivationRequest(const Json& binding) {
  // A key that the binding lacks becomes null instead of raising an error. The digest comes from
  // the binding's default serialisation, so it matches a confirmation built with the one-argument
  // `confirmationRequest`, but not one given different canonical bytes.
  return {{"schema", "morve_morv_activation_request_v1"},
          {"requestId", binding.value("requestId", Json())},
          {"requestDigest", confirmationRequest(binding)["requestDigest"]},
          {"batchId", binding.value("batchId", Json())},
          {"batchDigest", binding.value("batchDigest", Json())},
          // A binding without a requester asks with none.
          {"requester", binding.value("activationRequester", Json())}};
}

inline Json targetRow(const std::string& serial, int slot, std::uint64_t sequence, const std::string& phase,
                      const std::string& state, bool recovered = false) {
  // The stable digest and the generation repeat what `confirmationBinding` gives the same slot, so
  // a row can be matched with its confirmed target. Cancelling is offered exactly until recovery
  // is complete: "canCancel" is the opposite of `recovered`.
  return {{"providerEpoch", "epoch-1"},
          {"batchId", kBatch},
          {"batchDigest", std::string(64, 'f')},
          {"jobId", "job" + std::to_string(slot)},
          {"attemptId", "attempt-1"},
          {"operationId", "operation-" + std::to_string(slot)},
          {"targetStableDigest", std::string(63, 'c') + std::to_string(slot)},
          {"targetGeneration", std::string(64, 'd')},
          {"sourceGeneration", "source-1"},
          {"filesystemIntent", "EXT3"},
          {"serialSHA256", serial},
          {"sequence", sequence},
          {"phase", phase},
          {"state", state},
          {"resourceRecoveryComplete", recovered},
          {"canCancel", !recovered}};
}

// The same identifier that `confirmationBinding` forms for slot 0, named here so that the append
// confirmation and its result refer to one operation.
inline const std::string kAppendOperation = "5D0C6A3B-1E2F-4A5B-8C9D-0E1F2A3B4C50";
inline constexpr std::uint64_t kStickBytes = 4000000000ULL;
// Less than the stick's capacity, as on a stick that already holds data, and more than the 1048576
// source bytes, so the append fits.
inline constexpr std::uint64_t kAvailable = 3000000000ULL;

// An append confirmation of one stick holding EXT3, with its free space.
inline Json appendConfirmationBinding() {
  // Starts from the binding for a fresh stick and changes what differs: nothing is formatted, no
  // activation is requested, and the stick already has a filesystem.
  Json binding = confirmationBinding({kTargetA});
  binding["operation"] = "APPEND";
  binding["intent"] = "APPEND_NO_FORMAT";
  binding.erase("activationRequester");
  binding["availableBytes"] = kAvailable;
  binding["targets"][0]["stableIdentity"] = kTargetA;
  binding["targets"][0]["existingFilesystem"] = "EXT3";
  binding["targets"][0]["operationId"] = kAppendOperation;
  return binding;
}

// The presented result of a successful append onto that stick.
inline Json appendPresentedResult() {
  // The values agree with the confirmation: "Stick (sdb)" joins the model and device of slot 0,
  // and the copied and verified bytes equal "sourceBytes". Copy and verify take 4 and 2 seconds of
  // a total of 9, the same 9 seconds that lie between the start and the completion.
  const Json job{{"operationId", kAppendOperation},
                 {"dcpNames", {"SECOND_FTR"}},
                 {"target", "Stick (sdb)"},
                 {"capacity", kStickBytes},
                 {"filesystem", "EXT3"},
                 {"result", "SUCCESS"},
                 {"formatResult", "NOT_PERFORMED"},
                 {"copyResult", "PASS"},
                 {"verifyResult", "PASS"},
                 {"copiedBytes", 1048576},
                 {"verifiedBytes", 1048576},
                 {"appendDetails",
                  {{"existingMetadataInventory", "PASS"}, {"commit", "Durable"}, {"finalRead", "PASS"},
                   {"hostReturn", "Complete"}}},
                 {"timings", {{"copy", "00:00:04"}, {"verify", "00:00:02"}, {"total", "00:00:09"}}},
                 {"timingBasis", "runner"},
                 {"startedAt", "2026-12-19T12:00:00Z"},
                 {"completedAt", "2026-12-19T12:00:09Z"}};
  return {{"schema", "morve_presented_append_result_v1"},
          {"batchId", kBatch},
          {"operation", "APPEND"},
          {"result", "SUCCESS"},
          {"reports", {job}}};
}

}  // namespace morve::app::testing
