// What the read inspector Sabrette needs before an append, for the
// demonstration, the end-to-end tests and the benchmark: the stick's one
// partition described in the system root's device tree (the request itself
// is core/append/append_inspection_request_writer.h's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace morve::demo {

// The partition `name`1 of the described stick `name` (sectors `start` ..
// `start` + `sectors`), as the kernel lists the partition of a disk holding
// one master boot record. Root only.
void describeStickPartition(const std::filesystem::path& systemRoot, const std::string& name, std::uint64_t start,
                            std::uint64_t sectors);

}  // namespace morve::demo
