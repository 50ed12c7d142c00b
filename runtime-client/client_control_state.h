// The writers of the batch-slot control's state that belong to single steps:
// registration pins the epoch and context, authorization binds the
// diagnostics folder. Shared by the control's own files only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/canonical_json.h"

namespace morve::S4ClientControl {

void pinRegistration(std::string epoch, Json jobContext);
void bindDiagnosticDirectory(std::optional<std::filesystem::path> directory);

}  // namespace morve::S4ClientControl

namespace morve::S4ClientControl {

// An event of this slot to the coordinator, with the members every event
// carries.
Json slotMessage(std::string_view event, std::string_view operation);

// The configuration's "canonical_batch", Base64-decoded and parsed; nothing
// when any step fails.
std::optional<Json> decodedCanonicalBatch(const Json& configuration);

}  // namespace morve::S4ClientControl
