// An append run's world for tests of the client's own decisions: a signed
// run's configuration with the append members (the job context in append
// mode, the source documents, a six-phase manifest in the job folder), and
// the broker's append documents as its own records write them.
#pragma once

#include <fstream>
#include <string>

#include "core/append/append_records.h"
#include "core/model/pinned_digests.h"
#include "platform/xpc_record.h"
#include "runtime-client/append_documents.h"
#include "runtime-client/tests/signed_run_fixture.h"

namespace morve::testing {

// The job context, binding, consumer records and awaiting reply all take this one value, so they
// agree by default; a mismatch test has to change just one of them.
inline const std::string kAttempt = "6a1e0c4b-9d2f-4e7a-8b3c-1f5d7e9a0b24";
// Above the signed 32-bit maximum of 2,147,483,647, so a reader needs a wider type; at 512 bytes a
// sector it is exactly 7,812,500 sectors.
inline constexpr std::uint64_t kCapacity = 4'000'000'000ULL;

class AppendFixture : public SignedRunFixture {
 protected:
  void SetUp() override {
    SignedRunFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would run on a half-built configuration.
    if (IsSkipped() || HasFatalFailure()) return;
    manifestPath_ = configFolder_ + "/phases.json";
    Json phases = Json::array();
    for (int index = 0; index < append_phase::kCount; ++index) {
      // The phase is stored here as a number, and the mode comes from the client's own phase
      // mapping, so the manifest follows that mapping if it changes.
      phases.push_back(Json{{"phase", index},
                            {"carrierArguments",
                             {{"--operation", kOperation},
                              {"--mode", std::string(append_phase::carrierMode(AppendDocuments::phase(index)))},
                              {"--initrd", "/manifest/initrd"},
                              {"--payload-share", "/payload"}}}});
    }
    manifest_ = Json{{"operationId", kOperation}, {"phases", phases}};
    writeManifest();
    configuration_["authority"] = "SEPARATELY_APPROVED_FIRST_PHYSICAL_ALPHA";
    configuration_["profile_id"] = std::string(kProfile7FeatureID);
    configuration_["profile_digest"] = std::string(kProfile7FeatureDigest);
    // The configuration holds only the path, so a test can rewrite the manifest file without
    // touching this entry.
    configuration_["append_phase_manifest"] = manifestPath_;
    // The 'f' and '9' digests recur as target identity and generation in the binding, consumer
    // records and awaiting reply; change them together.
    configuration_["s4_job_context"] = Json{
        {"slot", 0},
        {"key", {{"batchId", "batch-1"}, {"jobId", "job-1"}, {"attemptId", kAttempt}, {"operationId", kOperation}}},
        {"target",
         {{"stableDigest", digestOf('f', 64)},
          {"generation", digestOf('9', 64)},
          {"capacity", kCapacity},
          {"logicalSector", 512},
          {"external", true},
          {"systemOrSource", false},
          {"transport", "usb"},
          {"kind", "physical"}}},
        {"masterHandleId", "master-1"},
        {"freezeDigest", digestOf('e', 64)},
        {"mode", "append"}};
    // Keys are document paths and values are base64 of the XML text, each document being a single
    // empty root element.
    configuration_["append_source_xml"] =
        Json{{"DCP_A/ASSETMAP.xml", base64Encode(asBytes("<AssetMap/>"))},
             {"DCP_A/PKL_1.xml", base64Encode(asBytes("<PackingList/>"))},
             {"DCP_A/CPL_1.xml", base64Encode(asBytes("<CompositionPlaylist/>"))}};
  }

  static Bytes asBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

  // The temporary stream closes at the end of the statement, so the whole file is on hand for the
  // next reader; truncation drops any longer earlier manifest.
  void writeManifest() const { std::ofstream(manifestPath_, std::ios::binary | std::ios::trunc) << manifest_.dump(); }

  // Reads the configuration at the time of the call, so a test makes its changes first.
  AppendDocuments::AppendRunPlan plan() const { return AppendDocuments::prepareRun(configuration_, kOperation); }

  // The binding the broker's records carry for this run.
  AppendDispatchBinding binding() const {
    // The values are matched by position, and the neighbouring digests are all strings: swapping
    // two would still compile.
    return {kOperation,          kAttempt,       digestOf('f', 64), digestOf('9', 64), digestOf('a', 64),
            std::string(kProfile7FeatureDigest), kCapacity, 512, "EXT3"};
  }

  // Each call draws a new random consumer id, so two records for the same phase still differ.
  AppendConsumerRecord consumer(std::string_view phase, bool accepted) const {
    AppendConsumerRecord record;
    record.consumerId = Uuid::random().lowercase();
    record.operationId = kOperation;
    record.attemptId = kAttempt;
    record.targetIdentity = digestOf('f', 64);
    record.generation = digestOf('9', 64);
    record.phase = std::string(phase);
    record.openedAt = "2026-12-19T08:00:00Z";
    record.closedAt = "2026-12-19T08:01:00Z";
    record.accepted = accepted;
    record.transcriptSHA256 = digestOf('3', 64);
    record.vmStopped = true;
    // False for WRITER and COMMIT; every other phase name, even an unknown one, gives true.
    record.guestReadOnly = phase != "WRITER" && phase != "COMMIT";
    return record;
  }

  // Adds no consumer records; a test that needs them puts them in the returned copy.
  AppendDispatchReport report() const {
    AppendDispatchReport made;
    made.binding = binding();
    made.scope = "PHYSICAL";
    made.authorizationCount = 1;
    made.operationStartedAt = "2026-12-19T08:00:00Z";
    return made;
  }

  // A state reply: the report and the transport status.
  static Json stateReply(const AppendDispatchReport& report, const Json& transport) {
    // The outer accepted flag is fixed at true, whatever the consumer records inside the report
    // say.
    return Json{{"accepted", true},
                {"epoch", "APPEND_SINGLE_NATIVE"},
                {"captured", true},
                {"report", toJson(report)},
                {"transport", transport}};
  }

  // The phase travels as decimal text here, so 2 becomes "2", unlike the number in the manifest.
  static Json awaiting(int phase) {
    return Json{{"state", "AWAITING_SIGNED_CONSUMER"},
                {"operationId", kOperation},
                {"attemptId", kAttempt},
                {"targetIdentity", digestOf('f', 64)},
                {"generation", digestOf('9', 64)},
                {"phase", std::to_string(phase)},
                {"socket", "/tmp/v2-user-carrier-append-x/channel"},
                {"nonce", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"},
                {"initrd", "/tmp/v2-user-carrier-append-x/phase.cpio.gz"},
                {"control", "/tmp/v2-user-carrier-append-x/control"},
                {"auditSession", "42"}};
  }
  static Json retired(int phase) { return Json{{"state", "PHASE_RETIRED"}, {"phase", std::to_string(phase)}}; }
  static Json failedPhase(std::string_view state) { return Json{{"state", std::string(state)}, {"reason", "proof"}}; }

  std::string manifestPath_;
  // Edits stay in memory until writeManifest() is called again.
  Json manifest_;
};

}  // namespace morve::testing
