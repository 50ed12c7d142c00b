/*
 * Classifies failure reasons and converts callbacks to and from JSON, leaving the shared members
 * to the envelope.
 */
#include "core/bridge/native_callback.h"

#include "core/batch/field_reader.h"

namespace morve {

bool isTargetFailureClass(std::string_view reason) {
  // A reason not listed, such as JOURNAL_IO_FAILURE or NATIVE_FAILURE, yields false, and
  // transportFailed then treats the failure as shared by the batch.
  return reason == kTargetIoFailure || reason == kTargetVerifyMismatch || reason == kTargetFilesystemFailure ||
         reason == kTargetCarrierFailure || reason == kTargetHostReturnFailure || reason == kTargetClientLost;
}

using batch_json::FieldReader;

Json S4NativeCallback::toJson() const {
  Json value = Json::object();
  writeTo(value);
  if (progress) value["progress"] = progress->toJson();
  if (reason) value["reason"] = *reason;
  if (cause) value["cause"] = *cause;
  return value;
}

S4NativeCallback S4NativeCallback::fromJson(const Json& value) {
  const FieldReader read(value);
  S4NativeCallback callback;
  // Assigns just the envelope part of the callback; the three optional members are filled
  // afterwards.
  static_cast<S4NativeEnvelope&>(callback) = readFrom(read);
  callback.progress = read.optionalRecord<JobProgress>("progress");
  callback.reason = read.optionalText("reason");
  callback.cause = read.optionalText("cause");
  return callback;
}

}  // namespace morve
