// What the read inspector Sabrette needs before an append, for the
// demonstration, the end-to-end tests and the benchmark: the stick's one
// partition described in the system root's device tree (the request itself
// is core/append/append_inspection_request_writer.h's), and what the
// demonstration says of an inspection that did not pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morve::demo {

// The partition `name`1 of the described stick `name` (sectors `start` ..
// `start` + `sectors`), as the kernel lists the partition of a disk holding
// one master boot record. Root only.
void describeStickPartition(const std::filesystem::path& systemRoot, const std::string& name, std::uint64_t start,
                            std::uint64_t sectors);

// What the demonstration prints of an inspection that did not pass, given
// Sabrette's standard output (`report`) and standard error (`errors`): the
// refusal's sentence and its reason line as Marnock gives them, or, for a
// failure the inspecting machine did not explain, Sabrette's own last
// failure line.
std::vector<std::string> inspectionFailureLines(const std::string& report, const std::string& errors);

}  // namespace morve::demo
