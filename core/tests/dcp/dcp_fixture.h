// Small DCP folders for tests: the contents of an SMPTE or an Interop
// package as a map from relative path to bytes, which a test edits before
// writing it into a temporary folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/dcp/dcp_classification.h"
#include "platform/testing/temporary_folder.h"

namespace morve::testing {

namespace fs = std::filesystem;

// "CODE: detail" of the refusal `action` raises, or "ACCEPTED".
inline std::string refusalOf(const std::function<void()>& action) {
  // Other exception types pass through untouched, so a failure outside the classification rules
  // ends the test with an error instead of reading as a refusal.
  try {
    action();
  } catch (const V2SourceClassificationError& error) {
    return error.reasonCode() + ": " + error.detail();
  }
  return "ACCEPTED";
}

// Missing parent folders are made first, so a test can write "real/doc.xml" into an empty folder
// in one call. An existing file is cut to the new bytes.
inline void writeFile(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// mkfifo makes no parent folders and fails when the name is taken, so the folder must exist and
// the name must be free.
inline void makeFifo(const fs::path& file) {
  if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

enum class DcpStandard { smpte, interop };

// namespacesOf fills these members by position, so a change of their order must be made there too.
struct DcpNamespaces {
  std::string assetMap;
  std::string packingList;
  std::string composition;
  std::string volumeIndex;
};

// SMPTE gives the volume index the same namespace as the asset map, while Interop has a separate
// one for it. That is why the index has its own member.
inline DcpNamespaces namespacesOf(DcpStandard standard) {
  if (standard == DcpStandard::smpte) {
    return {"http://www.smpte-ra.org/schemas/429-9/2007/AM",
            "http://www.smpte-ra.org/schemas/429-8/2007/PKL",
            "http://www.smpte-ra.org/schemas/429-7/2006/CPL",
            "http://www.smpte-ra.org/schemas/429-9/2007/AM"};
  }
  return {"http://www.digicine.com/PROTO-ASDCP-AM-20040311#",
          "http://www.digicine.com/PROTO-ASDCP-PKL-20040311#",
          "http://www.digicine.com/PROTO-ASDCP-CPL-20040511#",
          "http://www.digicine.com/PROTO-ASDCP-VL-20040311#"};
}

// The ids differ in their repeated digit, so a mix-up shows in a failing comparison. They must
// keep the nine-character prefix "urn:uuid:", because the file names and the subtitle id are cut
// out with substr(9).
inline const std::string kPackingListId = "urn:uuid:11111111-1111-4111-8111-111111111111";
inline const std::string kCompositionId = "urn:uuid:22222222-2222-4222-8222-222222222222";
inline const std::string kPictureId = "urn:uuid:33333333-3333-4333-8333-333333333333";
inline const std::string kSoundId = "urn:uuid:44444444-4444-4444-8444-444444444444";
inline const std::string kSubtitleId = "urn:uuid:55555555-5555-4555-8555-555555555555";
inline const std::string kFontId = "urn:uuid:66666666-6666-4666-8666-666666666666";

// One entry feeds both the asset map and the packing list. The initializers in packageAssets rely
// on the order id, path, type, packingList.
struct DcpAsset {
  std::string id;
  std::string path;
  std::string type;          // as the packing list gives it; empty: not in it
  bool packingList = false;  // the asset map marks it as a packing list
};

// Ids and paths go into the text as they are, without escaping, so a value holding "&" or "<"
// would give a malformed document.
inline std::string assetMapXml(const std::string& ns, const std::vector<DcpAsset>& assets) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AssetMap xmlns=\"" + ns +
                    "\">\n  <Id>urn:uuid:77777777-7777-4777-8777-777777777777</Id>\n"
                    "  <VolumeCount>1</VolumeCount>\n  <AssetList>\n";
  for (const DcpAsset& asset : assets) {
    xml += "    <Asset>\n      <Id>" + asset.id + "</Id>\n";
    // The element is left out for other assets instead of being written as false.
    if (asset.packingList) xml += "      <PackingList>true</PackingList>\n";
    xml += "      <ChunkList>\n        <Chunk>\n          <Path>" + asset.path +
           "</Path>\n          <VolumeIndex>1</VolumeIndex>\n          <Offset>0</Offset>\n"
           "          <Length>3</Length>\n        </Chunk>\n      </ChunkList>\n    </Asset>\n";
  }
  return xml + "  </AssetList>\n</AssetMap>\n";
}

inline std::string packingListXml(const std::string& ns, const std::vector<DcpAsset>& assets) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PackingList xmlns=\"" + ns +
                    "\">\n  <Id>" + kPackingListId + "</Id>\n  <AssetList>\n";
  for (const DcpAsset& asset : assets) {
    // The packing list's own entry has an empty type and drops out here, so the list does not name
    // itself. The SMPTE package thus lists three assets and the Interop package five.
    if (asset.type.empty()) continue;
    xml += "    <Asset>\n      <Id>" + asset.id + "</Id>\n      <Type>" + asset.type +
           "</Type>\n    </Asset>\n";
  }
  return xml + "  </AssetList>\n</PackingList>\n";
}

// The title holds an escaped ampersand, so a reader has to decode it to "Feature & Trailer". The
// one reel refers to the picture alone; the sound appears in the asset map and the packing list
// but not here.
inline std::string compositionXml(const std::string& ns) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompositionPlaylist xmlns=\"" + ns +
         "\">\n  <Id>" + kCompositionId +
         "</Id>\n  <ContentTitleText>Feature &amp; Trailer</ContentTitleText>\n"
         "  <ReelList><Reel><AssetList><MainPicture><Id>" +
         kPictureId + "</Id></MainPicture></AssetList></Reel></ReelList>\n</CompositionPlaylist>\n";
}

inline std::string volumeIndexXml(const std::string& ns) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VolumeIndex xmlns=\"" + ns +
         "\"><Index>1</Index></VolumeIndex>\n";
}

// The subtitle id is the bare UUID without "urn:uuid:". The font and image names carry no folder,
// and the package keeps both files beside the subtitle in "sub/". Line breaks and spaces surround
// the image name, so a reader must trim it before it matches "title.png".
inline std::string interopSubtitleXml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DCSubtitle Version=\"1.0\">\n"
         "  <SubtitleID>" +
         kSubtitleId.substr(9) +
         "</SubtitleID>\n"
         "  <LoadFont Id=\"Font1\" URI=\"font.ttf\"/>\n"
         "  <Font Id=\"Font1\"><Subtitle SpotNumber=\"1\">\n"
         "    <Image>\n      title.png\n    </Image>\n  </Subtitle></Font>\n</DCSubtitle>\n";
}

// Relative path to bytes.
using PackageFiles = std::map<std::string, std::string>;

// Cutting nine characters removes "urn:uuid:", which gives
// "PKL_11111111-1111-4111-8111-111111111111.xml". A colon would be refused in a reference path.
inline std::string packingListPath() { return "PKL_" + kPackingListId.substr(9) + ".xml"; }
inline std::string compositionPath() { return "CPL_" + kCompositionId.substr(9) + ".xml"; }

// The standards differ in the type of the composition, where Interop adds "asdcpKind=CPL", and in
// the subtitle and font that only Interop has. The subtitle's image gets no entry, so it can be
// found only through the subtitle document.
inline std::vector<DcpAsset> packageAssets(DcpStandard standard) {
  std::vector<DcpAsset> assets{
      {kPackingListId, packingListPath(), "", true},
      {kCompositionId, compositionPath(),
       standard == DcpStandard::smpte ? "text/xml" : "text/xml;asdcpKind=CPL", false},
      {kPictureId, "picture.mxf", "application/mxf", false},
      {kSoundId, "sound.mxf", "application/mxf", false},
  };
  if (standard == DcpStandard::interop) {
    assets.push_back({kSubtitleId, "sub/subtitle.xml", "text/xml;asdcpKind=Subtitle", false});
    assets.push_back({kFontId, "sub/font.ttf", "application/ttf", false});
  }
  return assets;
}

// A complete package: SMPTE with "ASSETMAP.xml" and "VOLINDEX.xml", Interop
// with "ASSETMAP" and "VOLINDEX" and a subtitle that loads a font and an
// image. Both also hold "notes.txt", which belongs to no asset.
inline PackageFiles dcpPackage(DcpStandard standard) {
  const DcpNamespaces ns = namespacesOf(standard);
  // The same list goes into the asset map and the packing list, so ids agree between them. Both
  // are plain text afterwards: a test that edits an id in one has to edit the other as well to
  // keep them in step.
  const std::vector<DcpAsset> assets = packageAssets(standard);
  const bool smpte = standard == DcpStandard::smpte;
  PackageFiles files{
      {smpte ? "ASSETMAP.xml" : "ASSETMAP", assetMapXml(ns.assetMap, assets)},
      {smpte ? "VOLINDEX.xml" : "VOLINDEX", volumeIndexXml(ns.volumeIndex)},
      {packingListPath(), packingListXml(ns.packingList, assets)},
      {compositionPath(), compositionXml(ns.composition)},
      {"picture.mxf", "pic"},
      {"sound.mxf", "snd"},
      {"notes.txt", "not part of the package"},
  };
  // These paths must match the ones packageAssets gives for the subtitle and the font; the image
  // is the extra file that the subtitle names.
  if (!smpte) {
    files["sub/subtitle.xml"] = interopSubtitleXml();
    files["sub/font.ttf"] = "ttf";
    files["sub/title.png"] = "png";
  }
  return files;
}

// Must return the key dcpPackage uses for the asset map, since replaceOnce throws on a path that
// the package does not hold.
inline std::string assetMapPathOf(DcpStandard standard) {
  return standard == DcpStandard::smpte ? "ASSETMAP.xml" : "ASSETMAP";
}

// Replaces the one occurrence of `from` in the file at `path`; a fixture edit
// that no longer matches its fixture fails loudly instead of testing nothing.
inline void replaceOnce(PackageFiles& files, const std::string& path, std::string_view from,
                        std::string_view to) {
  // at() throws for an unknown path, where operator[] would quietly add an empty file. The
  // reference lets the edit below change the package itself.
  std::string& text = files.at(path);
  const std::size_t at = text.find(from);
  // The second search starts one byte after the first match, so overlapping matches count as two:
  // "aa" in "aaa" is found at 0 and at 1 and is refused.
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
    throw std::logic_error("fixture edit does not match once in " + path);
  }
  text.replace(at, from.size(), to);
}

// Files already in the folder but not in the map stay there, so removing an entry from the map
// takes effect only in a fresh folder.
inline void writePackage(const fs::path& folder, const PackageFiles& files) {
  // Needed for a package without files, which still has to leave an existing folder behind.
  fs::create_directories(folder);
  for (const auto& [path, bytes] : files) writeFile(folder / path, bytes);
}

}  // namespace morve::testing
