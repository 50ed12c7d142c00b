/*
 * Lays out sysfs-style files describing a partition under a chosen root, and turns an inspection's
 * output into lines for display. The two jobs share no state.
 */
#include "scripts/demo-program/append_inspection.h"

#include <fstream>
#include <stdexcept>

#include "core/append/inspection_refusal.h"
#include "core/model/entry_names.h"

namespace morve::demo {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point.
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + file.string());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

}  // namespace

void describeStickPartition(const fs::path& systemRoot, const std::string& name, std::uint64_t start,
                            std::uint64_t sectors) {
  // The block entry must already exist, or canonical throws; resolving it puts the partition in
  // the real device folder when the entry is a link.
  const fs::path partition = fs::canonical(systemRoot / "sys/block" / name) / (name + "1");
  fs::create_directories(partition / "power");
  writeText(partition / "partition", "1\n");
  writeText(partition / "start", std::to_string(start) + "\n");
  writeText(partition / "size", std::to_string(sectors) + "\n");
  writeText(partition / "dev", "259:241\n");
  writeText(partition / "ro", "0\n");
}

std::vector<std::string> inspectionFailureLines(const std::string& report, const std::string& errors) {
  // A refusal found in the report wins, and `errors` is then not consulted.
  const std::optional<InspectionRefusal> refusal = inspectionRefusal(AppendTranscriptText(asBytes(report)));
  if (refusal) {
    std::vector<std::string> lines;
    if (!refusal->words.empty()) lines.push_back(refusal->words);
    lines.push_back("APPEND_REFUSED " + refusal->reason);
    return lines;
  }
  constexpr std::string_view kFailed = "APPEND_READ_FAILED ";
  // The last occurrence counts when several were printed.
  const std::size_t at = errors.rfind(kFailed);
  if (at == std::string::npos) return {"Sabrette ended without saying why"};
  // Without a newline after it, the huge count is clamped and the text runs to the end.
  return {escapedName(errors.substr(at, errors.find('\n', at) - at))};
}

}  // namespace morve::demo
