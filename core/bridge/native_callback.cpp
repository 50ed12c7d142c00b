#include "core/bridge/native_callback.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;

Json S4NativeCallback::toJson() const {
  Json value{
      {"context", context.toJson()},
      {"providerEpoch", providerEpoch},
      {"eventId", eventId},
      {"kind", kind},
      {"issuedAt", batch_json::timeValue(issuedAt, "issuedAt")},
  };
  if (progress) value["progress"] = progress->toJson();
  if (reason) value["reason"] = *reason;
  return value;
}

S4NativeCallback S4NativeCallback::fromJson(const Json& value) {
  const FieldReader read(value);
  S4NativeCallback callback;
  callback.context = read.record<S4JobContext>("context");
  callback.providerEpoch = read.text("providerEpoch");
  callback.eventId = read.text("eventId");
  callback.kind = read.text("kind");
  callback.progress = read.optionalRecord<JobProgress>("progress");
  callback.reason = read.optionalText("reason");
  callback.issuedAt = read.time("issuedAt");
  return callback;
}

}  // namespace morve
