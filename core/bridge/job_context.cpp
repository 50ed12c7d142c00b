/*
 * Converts a job's context to and from JSON, with the key and target nested as records of their
 * own.
 */
#include "core/bridge/job_context.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json S4JobContext::toJson() const {
  return Json{
      {"slot", slot},
      {"key", key.toJson()},
      {"target", target.toJson()},
      {"masterHandleId", masterHandleId},
      {"freezeDigest", freezeDigest},
      {"mode", mode},
  };
}

S4JobContext S4JobContext::fromJson(const Json& value) {
  const FieldReader read(value);
  S4JobContext context;
  // The slot is not held to 0-3 here, nor is the mode compared with the known modes below; that is
  // left to whoever admits the context.
  context.slot = read.signedCount("slot");
  context.key = read.record<CallbackKey>("key");
  context.target = read.record<TargetIdentity>("target");
  context.masterHandleId = read.text("masterHandleId");
  context.freezeDigest = read.text("freezeDigest");
  context.mode = read.text("mode");
  return context;
}

}  // namespace morve
