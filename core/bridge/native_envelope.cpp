/*
 * Writes and reads the members shared by native messages, into an object or from a reader that the
 * caller also uses for its own members.
 */
#include "core/bridge/native_envelope.h"

namespace morve {

void S4NativeEnvelope::writeTo(Json& object) const {
  object["context"] = context.toJson();
  object["providerEpoch"] = providerEpoch;
  object["eventId"] = eventId;
  object["kind"] = kind;
  object["issuedAt"] = batch_json::timeValue(issuedAt, "issuedAt");
}

S4NativeEnvelope S4NativeEnvelope::readFrom(const batch_json::FieldReader& read) {
  // Braced initialisers run in order, so when several members are bad, the first in this order is
  // the one that throws.
  return S4NativeEnvelope{.context = read.record<S4JobContext>("context"),
                          .providerEpoch = read.text("providerEpoch"),
                          .eventId = read.text("eventId"),
                          .kind = read.text("kind"),
                          .issuedAt = read.time("issuedAt")};
}

}  // namespace morve
