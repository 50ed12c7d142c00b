// The source on a stick: captured, inspected, classified and frozen through
// the source reader.
#include "coordinator/stick_source.h"

#include <cstdlib>

#include "coordinator/job_preparation.h"
#include "coordinator/runtime_client_start.h"
#include "core/dcp/dcp_classification.h"
#include "core/native/target_observation.h"
#include "core/source/listed_source.h"
#include "core/source/source_volume_anchor.h"
#include "core/target/target_token.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/paths.h"

namespace morve::coordinator {

namespace {

// The identity every listed entry carries: the lent source's.
Json listedIdentity(const Json& copyAccess) {
  return Json{{"sourceGeneration", copyAccess.value("sourceGeneration", "")},
              {"sourceIdentity", copyAccess.value("sourceIdentity", "")}};
}

}  // namespace

ExternalSource stickSource(const Options& options) {
  const v2_phaseb_roots roots{options.sysfsRoot.c_str(), options.devRoot.c_str(), options.bootIdFile.c_str()};
  v2_phaseb_target_observation observation{};
  // With an empty sysfsRoot a null pointer is passed, and devRoot and bootIdFile are then not used
  // either; the three count only together.
  if (v2_phaseb_observe_source_at(options.sysfsRoot.empty() ? nullptr : &roots, options.sourceStick.c_str(),
                                  &observation) != 0) {
    throw Refusal("SOURCE_NOT_A_USB_DISK: " + options.sourceStick);
  }
  // The conversion can refuse what the observation let through. Both cases end in the same
  // Refusal, so the user sees one reason for a source that will not do.
  V2TargetIdentityV2 token = [&] {
    try {
      return V2TargetIdentityV2::fromNativeSource(observation);
    } catch (const std::exception&) {
      throw Refusal("SOURCE_NOT_A_USB_DISK: " + options.sourceStick);
    }
  }();
  ExternalSource source;
  source.scope = "PHYSICAL_READ_ONLY";
  source.wholeDisk = token.wholeDisk();
  source.serialDigest = token.serialSHA256();
  source.generation = token.generationDigest();
  source.capacity = token.exactBytes();
  // The identity is a digest of the token's canonical JSON, so a change in any value written there
  // gives another identity.
  source.stableIdentity = sha256Hex(token.canonicalJson());
  source.allowHumanInteraction = true;
  // kernel and initrd are still empty here; inspectStickSource() fills them in before the reader
  // is started.
  return source;
}

FrozenSource frozenFromInspection(const SourceInspection& inspection, const Json& copyAccess, const Options& options,
                                  const std::string& stick, const Uuid& batch) {
  FrozenSource source;
  source.ext2 = options.filesystem == "ext2";
  // A manifest with a copy access records metadata only: the qualified form,
  // Serial.
  source.qualified = true;
  source.batch = batch;
  source.copyAccess = copyAccess;
  try {
    // The base is the device path, such as "/dev/sdb" for the whole disk "sdb", not a mounted
    // folder. The roots come first because the tree is parsed against them.
    source.layout = SourceLayout{.base = stick, .roots = V2ListedSource::dcpRoots(inspection.roots)};
    const std::vector<V2ListedSource::Entry> entries = V2ListedSource::parseTree(inspection.tree, source.layout.roots);
    for (const std::string& root : source.layout.roots) {
      // Classification reads the cache's copies of the documents, so the reader must not have been
      // released yet. Its result is not kept: it can only stop the run, by throwing.
      V2ListedSource::classify(inspection.documentsOf(root).string(), root, entries);
    }
    const Json identity = listedIdentity(copyAccess);
    source.manifest =
        V2ReferenceManifestWriter::freezeListed(entries, source.layout.roots, identity, batch, source.ext2);
    // Made from the same copy access and roots as the manifest above, so the two describe one lent
    // source.
    source.listedIdentityDigest = V2NativeSourceVolumeAnchor::lentDigest(lentOf(copyAccess), source.layout.roots);
  } catch (const V2SourceClassificationError& error) {
    // Only classification errors are turned into a Refusal here; other exceptions leave unchanged.
    throw Refusal(error.reasonCode() + ": " + error.detail());
  }
  return source;
}

FrozenSource inspectStickSource(const Options& options, std::unique_ptr<SourceReaderRun>& reader) {
  ExternalSource stick = stickSource(options);
  // Only the images' paths: the batch pins their digests when it locates
  // the bundle itself.
  const Bundle bundle = Bundle::locateFolders();
  // Both paths must be set before the reader is made, because its constructor writes the
  // configuration file.
  stick.kernel = (bundle.guest / "vmlinuz").string();
  stick.initrd = (bundle.guest / "initrd-source-inspector.cpio").string();
  const std::string hathel = (bundle.contents / "Helpers" / std::string(kSourceReaderInHelpers)).string();
  // The inspection's machine runs as the carriers' do (the environment
  // passed on carries MORVE_CARRIER_ACCEL).
  reader = std::make_unique<SourceReaderRun>(hathel, stick, passedEnvironment());
  // The empty selection asks for every DCP folder. The reader already belongs to the caller, so on
  // success the source stays held after this function returns, and a failure below leaves the
  // caller to drop it.
  const SourceInspection inspection = reader->inspect({}, kStickInspectionCacheBytes);
  return frozenFromInspection(inspection, reader->copyAccess(), options, "/dev/" + stick.wholeDisk,
                              batchIdentifier(options));
}

FrozenSource checkStickSource(const Options& options, std::unique_ptr<SourceReaderRun>& reader) {
  FrozenSource source = inspectStickSource(options, reader);
  // The targets are checked against the frozen source, so this can only follow the inspection. If
  // it throws, the caller still has the reader.
  checkTargets(source, options);
  return source;
}

void requireSourceHeld(SourceReaderRun& reader) {
  // Asks the reader anew each time. One that is gone or silent yields SOURCE_UNAVAILABLE from
  // status(), which ends here as a lost reader too.
  const Json status = reader.status();
  if (status.value("state", "") != "SOURCE_AVAILABLE") {
    throw Refusal("SOURCE_READER_LOST: " + status.value("diagnostic", status.dump()));
  }
}

}  // namespace morve::coordinator
