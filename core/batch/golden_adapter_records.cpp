/*
 * Converts the adapter's records to and from JSON, with the field names as keys. Nested records go
 * out through their own toJson and come back through the reader's record call, so a context has
 * one format whether it stands alone or inside a command. Writer and reader spell the keys
 * separately, so a key renamed on one side alone breaks the round trip.
 */
#include "core/batch/golden_adapter_records.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json GoldenSingleTargetContext::toJson() const {
  // All six members are written unconditionally: a job without a handle gives an empty
  // "masterHandleId", not a missing one, and fromJson reads it as plain text rather than as an
  // optional.
  return Json{
      {"operationId", operationId}, {"masterHandleId", masterHandleId}, {"target", target.toJson()},
      {"filesystem", filesystem},   {"volumeLabel", volumeLabel},       {"prepEvidence", prepEvidence},
  };
}

GoldenSingleTargetContext GoldenSingleTargetContext::fromJson(const Json& value) {
  const FieldReader read(value);
  GoldenSingleTargetContext context;
  context.operationId = read.text("operationId");
  context.masterHandleId = read.text("masterHandleId");
  context.target = read.record<TargetIdentity>("target");
  context.filesystem = read.text("filesystem");
  context.volumeLabel = read.text("volumeLabel");
  context.prepEvidence = read.text("prepEvidence");
  return context;
}

Json GoldenPortCommand::toJson() const { return Json{{"type", type}, {"context", context.toJson()}}; }

GoldenPortCommand GoldenPortCommand::fromJson(const Json& value) {
  const FieldReader read(value);
  GoldenPortCommand command;
  // The type is taken as it stands and compared with no list of commands.
  command.type = read.text("type");
  command.context = read.record<GoldenSingleTargetContext>("context");
  return command;
}

Json AdapterRoute::toJson() const { return Json{{"key", key.toJson()}, {"routeToken", routeToken}}; }

AdapterRoute AdapterRoute::fromJson(const Json& value) {
  const FieldReader read(value);
  AdapterRoute route;
  route.key = read.record<CallbackKey>("key");
  route.routeToken = read.text("routeToken");
  return route;
}

Json AdapterEvent::toJson() const {
  Json out{
      {"key", key.toJson()},
      {"routeToken", routeToken},
      {"eventId", eventId},
      {"type", type},
  };
  // Payloads are written only when set, so a "progress" event that carries just its sample has no
  // "writer" or "verifier" member at all, not a null one.
  if (writer) out["writer"] = writer->toJson();
  if (verifier) out["verifier"] = verifier->toJson();
  if (returned) out["returned"] = returned->toJson();
  if (report) out["report"] = report->toJson();
  if (progress) out["progress"] = progress->toJson();
  if (reason) out["reason"] = *reason;
  return out;
}

AdapterEvent AdapterEvent::fromJson(const Json& value) {
  const FieldReader read(value);
  AdapterEvent event;
  event.key = read.record<CallbackKey>("key");
  event.routeToken = read.text("routeToken");
  event.eventId = read.text("eventId");
  event.type = read.text("type");
  // Payloads are read without regard to `type`: a "writer" event with no barrier decodes with
  // `writer` empty, so the receiver must test the optional before using it.
  event.writer = read.optionalRecord<WriterBarrier>("writer");
  event.verifier = read.optionalRecord<VerificationProof>("verifier");
  event.returned = read.optionalRecord<ReturnProof>("returned");
  event.report = read.optionalRecord<ReportReference>("report");
  event.progress = read.optionalRecord<JobProgress>("progress");
  // The default reason is not filled in here, so an event without a reason is written again
  // without one.
  event.reason = read.optionalText("reason");
  return event;
}

}  // namespace morve
