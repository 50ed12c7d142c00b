// A batch whose DCP lies on a USB stick the host does not read itself: the
// source reader Hathel captures the stick read-only for the whole batch,
// its inspection guest lists the stick's DCP folders (and copies their
// documents) into its cache, and the source is classified and frozen from
// that listing, checked against every target, each job's manifest sealed
// with the writer's copy access so that the writer copies from the stick
// the reader lends.
#pragma once

#include <memory>
#include <string>

#include "coordinator/batch_plan.h"
#include "coordinator/source_reader_run.h"
#include "core/source/source_share_contract.h"

namespace morve::coordinator {

// The cache an inspection may fill: the listings and the documents.
inline constexpr std::uint64_t kStickInspectionCacheBytes = 64ull << 20;

// The stick `name` as the reader is to capture it: observed as a USB whole
// disk (a write-protected one too) in the batch's device tree, named by its
// serial and generation digests, exact size and identity (the SHA-256 of
// its identity's canonical text). Refusal "SOURCE_NOT_A_USB_DISK: <name>".
ExternalSource stickSource(const Options& options);

// The source frozen from `inspection` under `batch`: every DCP folder it
// lists classified from its copied documents, a metadata-only manifest
// frozen from the listing over the reader's `copyAccess` (its identity and
// generation), for the qualified batch form. Refuses with the listing's or
// the classification's reason.
FrozenSource frozenFromInspection(const SourceInspection& inspection, const Json& copyAccess, const Options& options,
                                  const std::string& stick, const Uuid& batch);

// Starts the reader of the bundle over the stick of --source-stick (held in
// `reader`), has it inspect the stick and freezes the source.
FrozenSource inspectStickSource(const Options& options, std::unique_ptr<SourceReaderRun>& reader);

// inspectStickSource with `reader` held for the batch, and checks that the
// source fits every target.
FrozenSource checkStickSource(const Options& options, std::unique_ptr<SourceReaderRun>& reader);

// The reader still holds the stick as it was captured (its status
// re-checks the held disk's identity): the stick a batch may be written
// from, before the batch and after it. Refusal "SOURCE_READER_LOST:
// <diagnostic>" otherwise.
void requireSourceHeld(SourceReaderRun& reader);

}  // namespace morve::coordinator
