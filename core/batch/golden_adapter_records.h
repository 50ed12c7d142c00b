// What crosses the golden adapter between one batch's scheduler and the
// single-target port: the one-target context of every port call, a command
// type paired with one, the route of each job and the events that come back
// for a job. Plain records: none checks its own contents, the adapter and the
// scheduler do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/batch/batch_records.h"
#include "core/batch/callback_key.h"
#include "core/batch/job_record.h"
#include "core/batch/proofs.h"
#include "platform/canonical_json.h"

namespace morve {

// Event types the adapter admits.
inline constexpr std::string_view kWriterEvent = "writer";
inline constexpr std::string_view kVerifyEvent = "verify";
inline constexpr std::string_view kReturnEvent = "return";
inline constexpr std::string_view kProgressEvent = "progress";
inline constexpr std::string_view kFatalEvent = "fatal";

struct GoldenSingleTargetContext {
  std::string operationId;
  // The action's handle; empty when the job holds none.
  std::string masterHandleId;
  TargetIdentity target;
  // The batch's "EXT2" or "EXT3".
  std::string filesystem;
  // The batch's volume label policy, not a label of the job's own.
  std::string volumeLabel;
  std::string prepEvidence;

  Json toJson() const;
  static GoldenSingleTargetContext fromJson(const Json& value);

  bool operator==(const GoldenSingleTargetContext&) const = default;
};

struct GoldenPortCommand {
  std::string type;
  GoldenSingleTargetContext context;

  Json toJson() const;
  static GoldenPortCommand fromJson(const Json& value);
};

// One job's route. The token is a fresh random UUID in upper case, drawn
// when the adapter is made and never stored: only a caller that got it from
// that adapter can name the route.
struct AdapterRoute {
  CallbackKey key;
  std::string routeToken;

  Json toJson() const;
  static AdapterRoute fromJson(const Json& value);

  bool operator==(const AdapterRoute&) const = default;
};

struct AdapterEvent {
  CallbackKey key;
  std::string routeToken;
  // Replay protection: non-empty and never accepted before by the adapter.
  std::string eventId;
  std::string type;
  std::optional<WriterBarrier> writer;
  std::optional<VerificationProof> verifier;
  std::optional<ReturnProof> returned;
  std::optional<ReportReference> report;
  std::optional<JobProgress> progress;
  // A "fatal" event's reason; absent means "GOLDEN_FATAL".
  std::optional<std::string> reason;

  Json toJson() const;
  static AdapterEvent fromJson(const Json& value);
};

}  // namespace morve
