#include "scripts/demo-program/append_inspection.h"

#include <fstream>
#include <stdexcept>

#include "core/append/inspection_refusal.h"
#include "core/model/entry_names.h"
#include "core/native/native.h"
#include "core/protocol/append_inspection_request.h"
#include "core/protocol/operation_target_serial.h"
#include "core/source/reference_manifest_writer.h"
#include "core/target/target_token.h"
#include "platform/uuid.h"

namespace morve::demo {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream << text;
  stream.close();
  if (!stream) throw std::runtime_error("cannot write " + file.string());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

void openFolder(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

void describeStickPartition(const fs::path& systemRoot, const std::string& name, std::uint64_t start,
                            std::uint64_t sectors) {
  const fs::path partition = fs::canonical(systemRoot / "sys/block" / name) / (name + "1");
  fs::create_directories(partition / "power");
  writeText(partition / "partition", "1\n");
  writeText(partition / "start", std::to_string(start) + "\n");
  writeText(partition / "size", std::to_string(sectors) + "\n");
  writeText(partition / "dev", "259:241\n");
  writeText(partition / "ro", "0\n");
}

fs::path writeInspectionRequest(const InspectionFiles& files, const fs::path& folder) {
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target(files.target.c_str(), &observation) != V2_PHASEB_OK) {
    throw std::runtime_error("cannot observe the drive " + files.target);
  }
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
  const Uuid operation = Uuid::random();
  const fs::path dcp = fs::absolute(files.dcp).lexically_normal();
  const fs::path control = folder / "control";
  openFolder(folder);
  openFolder(control);
  // The inspection reads the drive, never the DCP's content (Marnock
  // digests every file once for the writing).
  const V2ReferenceManifestWriter::Frozen manifest =
      V2ReferenceManifestWriter::freeze(dcp.parent_path().string(), {dcp.filename().string()}, operation,
                                        files.ext2, V2ReferenceManifestWriter::Form::metadataOnly);
  writeText(control / std::string(V2ReferenceManifest::fileName),
            std::string(manifest.bytes.begin(), manifest.bytes.end()));
  const AppendInspectionRequest request{.wholeDisk = files.target,
                                        .token = operationTargetSerial(operation.lowercase()),
                                        .serial = identity.serialSHA256(),
                                        .generation = identity.generationDigest(),
                                        .capacity = identity.exactBytes(),
                                        .kernel = files.kernel,
                                        .initrd = files.initrd,
                                        .source = dcp.string(),
                                        .control = control.string()};
  const fs::path path = folder / "request.json";
  writeText(path, request.encode());
  return path;
}

std::vector<std::string> inspectionFailureLines(const std::string& report, const std::string& errors) {
  const std::optional<InspectionRefusal> refusal = inspectionRefusal(AppendTranscriptText(asBytes(report)));
  if (refusal) {
    std::vector<std::string> lines;
    if (!refusal->words.empty()) lines.push_back(refusal->words);
    lines.push_back("APPEND_REFUSED " + refusal->reason);
    return lines;
  }
  constexpr std::string_view kFailed = "APPEND_READ_FAILED ";
  const std::size_t at = errors.rfind(kFailed);
  if (at == std::string::npos) return {"Sabrette ended without saying why"};
  return {escapedName(errors.substr(at, errors.find('\n', at) - at))};
}

}  // namespace morve::demo
