// The source reader's configuration file.
#include "core/protocol/source_reader_configuration.h"

#include "core/protocol/malformed_document.h"
#include "platform/json_fields.h"

namespace morve {

namespace {

constexpr std::string_view kDocument = "source reader configuration";
constexpr std::string_view kPhysicalScope = "PHYSICAL_READ_ONLY";
constexpr std::string_view kOwnedScope = "OWNED_FILE";

JsonFields fieldsOf(const Json& document, std::string_view expected) {
  return JsonFields(document, [expected](std::string_view key) { throw MalformedDocument(kDocument, key, expected); });
}

std::optional<std::string> optionalText(const Json& document, std::string_view key) {
  if (jsonMember(document, key) == nullptr) return std::nullopt;
  return fieldsOf(document, "a text").text(key);
}

SourceReaderConfiguration::PhysicalDisk physicalDisk(const Json& document) {
  const JsonFields texts = fieldsOf(document, "a text");
  SourceReaderConfiguration::PhysicalDisk disk{.wholeDisk = texts.text("bsd"),
                                               .serialDigest = texts.text("serial"),
                                               .capacity = fieldsOf(document, "an unsigned 64-bit integer")
                                                               .unsignedInteger("capacity")};
  if (jsonMember(document, "allowHumanInteraction") != nullptr) {
    disk.allowHumanInteraction = fieldsOf(document, "a boolean").flag("allowHumanInteraction");
  }
  return disk;
}

}  // namespace

std::string_view SourceReaderConfiguration::scope() const {
  return std::holds_alternative<PhysicalDisk>(source) ? kPhysicalScope : kOwnedScope;
}

Json SourceReaderConfiguration::toJson() const {
  Json document{{"scope", std::string(scope())},
                {"borrowSocket", borrowSocket},
                {"stableIdentity", stableIdentity},
                {"generation", generation}};
  if (const auto* disk = std::get_if<PhysicalDisk>(&source)) {
    document["bsd"] = disk->wholeDisk;
    document["serial"] = disk->serialDigest;
    document["capacity"] = disk->capacity;
    document["allowHumanInteraction"] = disk->allowHumanInteraction;
  } else {
    document["source"] = std::get<OwnedImage>(source).path;
  }
  if (kernel) document["kernel"] = *kernel;
  if (initrd) document["initrd"] = *initrd;
  return document;
}

SourceReaderConfiguration SourceReaderConfiguration::read(const Json& document) {
  if (!document.is_object()) throw MalformedDocument(kDocument);
  const JsonFields texts = fieldsOf(document, "a text");
  const std::optional<std::string> scope = jsonText(document, "scope");
  if (scope != kPhysicalScope && scope != kOwnedScope) {
    throw MalformedDocument(kDocument, "scope", "\"PHYSICAL_READ_ONLY\" or \"OWNED_FILE\"");
  }
  SourceReaderConfiguration configuration;
  if (scope == kPhysicalScope) {
    configuration.source = physicalDisk(document);
  } else {
    configuration.source = OwnedImage{texts.text("source")};
  }
  configuration.borrowSocket = texts.text("borrowSocket");
  configuration.stableIdentity = texts.text("stableIdentity");
  configuration.generation = texts.text("generation");
  configuration.kernel = optionalText(document, "kernel");
  configuration.initrd = optionalText(document, "initrd");
  return configuration;
}

}  // namespace morve
