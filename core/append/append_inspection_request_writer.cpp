/*
 * Observes the drive first and, only when that works, creates the folders, freezes the DCP's
 * manifest and writes the request that points at both. One fresh operation UUID goes into the
 * manifest and, through operationTargetSerial, into the request's token, which ties the two files
 * together. The request is written last, so an earlier failure leaves no new request behind.
 */
#include "core/append/append_inspection_request_writer.h"

#include <stdexcept>

#include "core/native/native.h"
#include "core/protocol/append_inspection_request.h"
#include "core/protocol/operation_target_serial.h"
#include "core/source/reference_manifest_writer.h"
#include "core/target/target_token.h"
#include "platform/durable_file.h"
#include "platform/uuid.h"

namespace morve {

namespace fs = std::filesystem;

namespace {

// Everyone may read what the inspector is given: it may run as another user
// than the writer.
void writeReadable(const fs::path& file, ByteView bytes) {
  publishFile(file, bytes, IfExists::replace, {.mode = 0644});
}

void openFolder(const fs::path& folder) {
  fs::create_directories(folder);
  // create_directories is subject to the umask and leaves an existing folder's mode alone, so 0755
  // is set explicitly. Parents it had to create keep the mode they got.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

fs::path writeAppendInspectionRequest(const AppendInspectionFiles& files, const fs::path& folder) {
  // These pointers borrow the caller's strings and serve only the observation below. An empty
  // sysfsRoot alone selects the system's tree, whatever the other two hold.
  const v2_phaseb_roots roots{files.sysfsRoot.c_str(), files.devRoot.c_str(), files.bootIdFile.c_str()};
  v2_phaseb_target_observation observation{};
  if (v2_phaseb_observe_target_at(files.sysfsRoot.empty() ? nullptr : &roots, files.target.c_str(), &observation) !=
      V2_PHASEB_OK) {
    throw std::runtime_error("cannot observe the drive " + files.target);
  }
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(observation);
  const Uuid operation = Uuid::random();
  // Made absolute first so that a relative name such as "new" still has a parent folder to freeze
  // from. The normalising is textual and follows no links.
  const fs::path dcp = fs::absolute(files.dcp).lexically_normal();
  const fs::path control = folder / "control";
  openFolder(folder);
  openFolder(control);
  // The inspection reads the drive, never the DCP's content (Marnock
  // digests every file once for the writing).
  const V2ReferenceManifestWriter::Frozen manifest =
      V2ReferenceManifestWriter::freeze(dcp.parent_path().string(), {dcp.filename().string()}, operation,
                                        files.ext2, V2ReferenceManifestWriter::Form::metadataOnly);
  writeReadable(control / std::string(V2ReferenceManifest::fileName), manifest.bytes);
  const AppendInspectionRequest request{.wholeDisk = files.target,
                                        .token = operationTargetSerial(operation.lowercase()),
                                        .serial = identity.serialSHA256(),
                                        .generation = identity.generationDigest(),
                                        .capacity = identity.exactBytes(),
                                        .kernel = files.kernel,
                                        .initrd = files.initrd,
                                        .source = dcp.string(),
                                        .control = control.string(),
                                        .cancelPath = std::nullopt};
  const fs::path path = folder / "request.json";
  writeReadable(path, asBytes(request.encode()));
  return path;
}

}  // namespace morve
