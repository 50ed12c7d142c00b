// The source reader's configuration file.
#include "core/protocol/source_reader_configuration.h"

#include "core/protocol/malformed_document.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

constexpr std::string_view kDocument = "source reader configuration";
constexpr std::string_view kPhysicalScope = "PHYSICAL_READ_ONLY";
constexpr std::string_view kOwnedScope = "OWNED_FILE";

// The callback turns a failed read into an exception that names the key asked for, so a missing
// "bsd" and a missing "source" are told apart in the error.
JsonFields textsOf(const Json& document) {
  return JsonFields(document, [](std::string_view key) { throw MalformedDocument(kDocument, key, "a text"); });
}

SourceReaderConfiguration::PhysicalDisk physicalDisk(const Json& document) {
  return {.wholeDisk = textsOf(document).text("bsd"),
          .serialDigest = jsonText(document, "serial"),
          .capacity = jsonUnsigned(document, "capacity"),
          .allowHumanInteraction = jsonFlagIs(document, "allowHumanInteraction", true)};
}

}  // namespace

// The scope is derived from the variant and not stored, so the two cannot disagree. A default
// configuration holds the first alternative and thus reports the physical scope. A third
// alternative would be reported as an owned file here.
std::string_view SourceReaderConfiguration::scope() const {
  return std::holds_alternative<PhysicalDisk>(source) ? kPhysicalScope : kOwnedScope;
}

Json SourceReaderConfiguration::toJson() const {
  Json document{{"scope", std::string(scope())}};
  // Writes a member only when it has a value; an absent one gets no key, not a null.
  const auto put = [&](const char* key, const auto& value) {
    if (value) document[key] = *value;
  };
  if (const auto* disk = std::get_if<PhysicalDisk>(&source)) {
    document["bsd"] = disk->wholeDisk;
    put("serial", disk->serialDigest);
    put("capacity", disk->capacity);
    document["allowHumanInteraction"] = disk->allowHumanInteraction;
  } else {
    document["source"] = std::get<OwnedImage>(source).path;
  }
  put("borrowSocket", borrowSocket);
  put("stableIdentity", stableIdentity);
  put("generation", generation);
  put("kernel", kernel);
  put("initrd", initrd);
  return document;
}

SourceReaderConfiguration SourceReaderConfiguration::read(const Json& document) {
  if (!document.is_object()) throw MalformedDocument(kDocument);
  const std::optional<std::string> scope = jsonText(document, "scope");
  // An absent scope compares unequal to both texts, so this one test also refuses a missing or
  // non-text scope.
  if (scope != kPhysicalScope && scope != kOwnedScope) {
    throw MalformedDocument(kDocument, "scope", "\"PHYSICAL_READ_ONLY\" or \"OWNED_FILE\"");
  }
  SourceReaderConfiguration configuration;
  // Only the member the scope names is looked at: with "OWNED_FILE", a "bsd" beside "source" is
  // ignored and is gone when the record is encoded again.
  if (scope == kPhysicalScope) {
    configuration.source = physicalDisk(document);
  } else {
    configuration.source = OwnedImage{textsOf(document).text("source")};
  }
  // These do not throw. A "generation" of 7 reads as nothing, and toJson() then leaves the key
  // out.
  configuration.borrowSocket = jsonText(document, "borrowSocket");
  configuration.stableIdentity = jsonText(document, "stableIdentity");
  configuration.generation = jsonText(document, "generation");
  configuration.kernel = jsonText(document, "kernel");
  configuration.initrd = jsonText(document, "initrd");
  return configuration;
}

}  // namespace morve
