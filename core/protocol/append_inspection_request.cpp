// The append inspection's request file.
#include "core/protocol/append_inspection_request.h"

#include "core/protocol/malformed_document.h"
#include "platform/canonical_json.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

// Names the document in each MalformedDocument thrown below.
constexpr std::string_view kDocument = "append inspection request";

}  // namespace

std::string AppendInspectionRequest::encode() const {
  Json request{{"bsd", wholeDisk}, {"token", token},   {"capacity", capacity}, {"kernel", kernel},
               {"initrd", initrd}, {"source", source}, {"control", control}};
  // An absent option leaves its key out instead of writing null. Adding these after the others
  // does not disturb the order, since the object sorts its keys: "cancelPath" still lands between
  // "bsd" and "capacity".
  if (serial) request["serial"] = *serial;
  if (generation) request["generation"] = *generation;
  if (cancelPath) request["cancelPath"] = *cancelPath;
  return request.dump();
}

AppendInspectionRequest AppendInspectionRequest::read(std::string_view document) {
  const std::optional<Json> json = parseJsonStrict(document);
  if (!json) throw MalformedDocument(kDocument);
  return readParsed(*json);
}

AppendInspectionRequest AppendInspectionRequest::readParsed(const Json& json) {
  if (!json.is_object()) throw MalformedDocument(kDocument);
  const auto refuse = [](std::string_view expected) {
    // `expected` is captured by value because the outer call has returned by the time a field is
    // refused. The view stays valid since it is given string literals.
    return [expected](std::string_view key) { throw MalformedDocument(kDocument, key, expected); };
  };
  const JsonFields texts(json, refuse("a text"));
  const JsonFields numbers(json, refuse("an unsigned 64-bit integer"));
  // Braced initializers run in order, so with several bad members the error names the first in
  // this order: without "token" and "kernel" it names "token". The members read with jsonText
  // become empty options instead of throwing.
  return AppendInspectionRequest{.wholeDisk = texts.text("bsd"),
                                 .token = texts.text("token"),
                                 .serial = jsonText(json, "serial"),
                                 .generation = jsonText(json, "generation"),
                                 .capacity = numbers.unsignedInteger("capacity"),
                                 .kernel = texts.text("kernel"),
                                 .initrd = texts.text("initrd"),
                                 .source = texts.text("source"),
                                 .control = texts.text("control"),
                                 .cancelPath = jsonText(json, "cancelPath")};
}

}  // namespace morve
