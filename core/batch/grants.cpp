/*
 * Turns the records that lead a batch to capture into JSON and back. Keys and targets are nested
 * records with their own format, deadlines go through the time helpers, and the rest is text or a
 * count. Decoding one record compares it with no other.
 */
#include "core/batch/grants.h"

#include "core/batch/field_reader.h"

namespace morve {

using batch_json::FieldReader;
using batch_json::timeValue;

Json TargetGrant::toJson() const {
  return Json{
      {"key", key.toJson()},
      {"target", target.toJson()},
      {"prepEvidence", prepEvidence},
      {"setDigest", setDigest},
  };
}

TargetGrant TargetGrant::fromJson(const Json& value) {
  const FieldReader read(value);
  TargetGrant grant;
  grant.key = read.record<CallbackKey>("key");
  grant.target = read.record<TargetIdentity>("target");
  grant.prepEvidence = read.text("prepEvidence");
  // Read for each grant on its own; that the grants of one batch agree on it cannot be seen here.
  grant.setDigest = read.text("setDigest");
  return grant;
}

// Throws instead of writing when a deadline is not finite, since timeValue refuses such a number.
Json BatchAuthorizationReceipt::toJson() const {
  return Json{
      {"batchId", batchId},
      {"setDigest", setDigest},
      {"providerEpoch", providerEpoch},
      {"operation", operation},
      {"authorizationEvents", authorizationEvents},
      {"captureDeadline", timeValue(captureDeadline, "captureDeadline")},
      {"executionDeadline", timeValue(executionDeadline, "executionDeadline")},
  };
}

BatchAuthorizationReceipt BatchAuthorizationReceipt::fromJson(const Json& value) {
  const FieldReader read(value);
  BatchAuthorizationReceipt receipt;
  receipt.batchId = read.text("batchId");
  receipt.setDigest = read.text("setDigest");
  receipt.providerEpoch = read.text("providerEpoch");
  receipt.operation = read.text("operation");
  // Taken as a signed count and not held to one: a receipt that says 2 decodes with 2.
  receipt.authorizationEvents = read.signedCount("authorizationEvents");
  // The deadlines are read independently. A capture deadline of 50 with an execution deadline of
  // 40 still decodes, so their order has to be tested by whoever admits the receipt.
  receipt.captureDeadline = read.time("captureDeadline");
  receipt.executionDeadline = read.time("executionDeadline");
  return receipt;
}

Json CapturedAuthority::toJson() const {
  return Json{
      {"key", key.toJson()},
      {"target", target.toJson()},
      {"providerEpoch", providerEpoch},
      {"handleId", handleId},
  };
}

CapturedAuthority CapturedAuthority::fromJson(const Json& value) {
  const FieldReader read(value);
  CapturedAuthority authority;
  authority.key = read.record<CallbackKey>("key");
  authority.target = read.record<TargetIdentity>("target");
  authority.providerEpoch = read.text("providerEpoch");
  authority.handleId = read.text("handleId");
  return authority;
}

}  // namespace morve
