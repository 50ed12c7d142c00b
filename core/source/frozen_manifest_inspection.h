// The frozen manifest inspection: proves that the bytes of a frozen
// reference manifest belong to one operation and still describe its DCP
// source, and condenses the answer into a V2FrozenManifestInspection whose
// inspection digest later steps compare. The same rules run in the source
// producer (full inspection), in the broker over the producer's bytes
// (signed snapshot: no file is touched) and in the broker's own re-checks.
//
// The inspection only reads: the manifest arrives as bytes and every file
// is opened read-only without following links. Each call stands alone and
// may run on any thread; it blocks while it reads and hashes the source.
#pragma once

#include <string>
#include <string_view>

#include "core/model/broker_binding.h"
#include "core/source/frozen_manifest.h"
#include "core/source/source_share_contract.h"
#include "platform/bytes.h"

namespace morve {

struct V2FrozenManifestInspectionOptions {
  // Excluded metadata whose content changed since the freeze is reported in
  // the result's churn paths instead of refused (after-run checks only).
  bool allowExcludedContentChurn = false;
  // Trust the signed source producer's snapshot: check the document and the
  // binding only, and touch no file.
  bool signedSourceProducerSnapshot = false;
};

struct V2FrozenManifestInspector {
  V2FrozenManifestInspector() = delete;

  using Options = V2FrozenManifestInspectionOptions;

  // Heads the inspection digest; 37 ASCII characters, the same in every
  // program.
  static constexpr std::string_view inspectionDomain = "morve_v2_frozen_manifest_inspection_1";

  // Inspects the manifest file bytes `data` (at most one final line feed)
  // for the operation `binding` names, lent through `source`. Throws the
  // first failure: a V2FrozenManifestError case, or the error of a check it
  // calls unchanged (the share contract's V2SourceShareError, the source
  // inventory's V2SourceClassificationError, ...). No partial result.
  static V2FrozenManifestInspection inspect(ByteView data,
                                            const V2FrozenManifestInspectionBinding& binding,
                                            const V2SourceShareContract& source,
                                            Options options = {});

  // The broker's form: bound to the binding's operation, manifest, profile,
  // payload policy and source share digests; by default a full inspection
  // that allows no churn.
  static V2FrozenManifestInspection inspect(ByteView data, const V2BrokerBinding& binding,
                                            const V2SourceShareContract& source,
                                            Options options = {});

  // The source share digest of `source` as its fields give it now.
  static std::string currentShareDigest(const V2SourceShareContract& source);
};

}  // namespace morve
