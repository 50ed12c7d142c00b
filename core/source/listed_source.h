// A DCP source the host cannot read itself, known from the source reader's
// inspection guest: its listing of every folder and file below the selected
// packages ("source-tree" in the inspection's cache) and the packages'
// documents the guest copied beside it, from which the host classifies each
// package and freezes its manifest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/source/reference_manifest_writer.h"

namespace morve::V2ListedSource {

using Entry = V2ReferenceManifestWriter::ListedEntry;

// The listing's entries. Each line is "<hex path> DIR", "<hex path> FILE
// <decimal bytes>" or "<hex path> OTHER", the paths in byte order, each
// root of `roots` listed as a folder before what lies below it, every other
// entry below a listed folder. Refuses (V2SourceClassificationError)
// "SOURCE_LISTING_MALFORMED" with the line's number for a line out of form,
// out of order, repeated or outside the roots, "UNSAFE_SOURCE_ENTRY" for a
// link or special file, "UNSAFE_SOURCE_NAME" for a path the name rule
// refuses and "DCP_ASSETMAP_MISSING" for a root the listing lacks.
std::vector<Entry> parseTree(std::string_view listing, const std::vector<std::string>& roots);

// The names of the source's root folders the guest found to be DCP folders,
// from its listing of the root folder ("<hex name> DCP" or "<hex name>
// FOLDER" a line, in byte order). Refuses "SOURCE_LISTING_MALFORMED" with
// the line's number, "UNSAFE_SOURCE_NAME" for a name the name rule refuses
// and "DCP_ASSETMAP_MISSING" when no root is a DCP folder.
std::vector<std::string> dcpRoots(std::string_view listing);

// Classifies the package `root` from `documents` (a folder holding the
// guest's copies of its documents under their paths below the root) and
// the listed files below it; refuses the classification's reasons, and
// "DCP_CLASSIFICATION_MISMATCH" for a listed file the package does not
// name (the manifest records metadata only), or a copied document whose
// size differs from the listed one ("SOURCE_DRIFT").
void classify(const std::string& documents, const std::string& root, const std::vector<Entry>& entries);

}  // namespace morve::V2ListedSource
