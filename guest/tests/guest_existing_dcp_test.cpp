// The inspection's judge of the DCPs a drive already holds: a DCP whose
// packing list names a file the drive holds shorter, longer or not at all,
// or whose asset map gives its packing list another length than the drive
// holds (what a copy cut short leaves), is found, with the file and both
// sizes; a DCP document that cannot be read whole (larger than the
// inspection reads, unreadable, a packing list that no longer reads as one)
// stops the append with its name; a whole DCP, and a file named like an
// asset map that is none, are taken as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "guest/program/existing_dcp.h"

namespace morve::guest::append {
namespace {

using append_events::UnfinishedDcpFile;
using append_events::UnreadableDcpDocument;
using ListedBy = UnfinishedDcpFile::ListedBy;

// This is 16,777,216 bytes. The size tests below stand on both sides of it: a document of exactly
// this length is read, one byte more stops the inspection. If the inspection's own limit for one
// document moves, this value has to move with it.
constexpr std::uint64_t kLimit = 16ULL << 20;
// The identifiers tie the documents together: the asset map gives a path for the first three, the
// packing list gives a size for the picture and the sound, and the playlist carries the last. Each
// must differ from the others, because the identifiers are later compared as a set of four.
constexpr const char* kPackingListId = "urn:uuid:11111111-1111-4111-8111-111111111111";
constexpr const char* kPictureId = "urn:uuid:22222222-2222-4222-8222-222222222222";
constexpr const char* kSoundId = "urn:uuid:33333333-3333-4333-8333-333333333333";
constexpr const char* kCompositionId = "urn:uuid:44444444-4444-4444-8444-444444444444";

// Lists the picture with 1000 bytes and the sound with 200, which are the sizes a whole drive must
// hold. The line breaks and blanks around 1000 are deliberate input: a reader that does not trim
// the number fails every case here that expects a size for the picture.
std::string packingList() {
  return std::string("<?xml version=\"1.0\"?>\n<PackingList xmlns=\"http://www.smpte-ra.org/schemas/429-8/2007/PKL\">"
                     "<AssetList><Asset><Id>") +
         kPictureId + "</Id><Size>\n  1000\n</Size></Asset><Asset><Id>" + kSoundId +
         "</Id><Size>200</Size></Asset></AssetList></PackingList>\n";
}

// The identifier in here stands in no other document, neither in the asset map nor in the packing
// list, so it turns up among the identifiers only if the playlist itself was read.
std::string composition() {
  return std::string("<?xml version=\"1.0\"?>\n<CompositionPlaylist><Id>") + kCompositionId +
         "</Id></CompositionPlaylist>\n";
}

// The asset map of "FILM", each chunk's length the bytes its file holds
// whole; `packingListLength` nothing: the map gives the packing list none.
std::string assetMap(const std::string& prefix = "", const std::string& picturePath = "j2c_picture.mxf",
                     std::optional<std::uint64_t> packingListLength = packingList().size()) {
  // Builds one asset element with the prefix on every tag, so that the same map can be had with
  // and without namespace prefixes. The flag marks the packing list among the assets; the others
  // leave that element out altogether.
  const auto asset = [&](const char* id, const std::string& path, bool isPackingList,
                         std::optional<std::uint64_t> length) {
    // No length leaves the element out instead of writing an empty one: 200 with the prefix "am:"
    // gives <am:Length>200</am:Length>, nothing gives an empty string.
    const std::string lengthElement =
        length ? "<" + prefix + "Length>" + std::to_string(*length) + "</" + prefix + "Length>" : std::string();
    return "<" + prefix + "Asset><" + prefix + "Id>" + id + "</" + prefix + "Id>" +
           (isPackingList ? "<" + prefix + "PackingList>true</" + prefix + "PackingList>" : std::string()) + "<" +
           prefix + "ChunkList><" + prefix + "Chunk><" + prefix + "Path>" + path + "</" + prefix + "Path>" +
           lengthElement + "</" + prefix + "Chunk></" + prefix + "ChunkList></" + prefix + "Asset>";
  };
  // A prefix other than "am:" would be used without being declared, because the declaration names
  // "am" outright.
  const std::string declaration = prefix.empty() ? " xmlns=\"http://www.smpte-ra.org/schemas/429-9/2007/AM\""
                                                 : " xmlns:am=\"http://www.smpte-ra.org/schemas/429-9/2007/AM\"";
  // The map's lengths for picture and sound are fixed at the packing list's own sizes, so those
  // two documents agree in every case; only the packing list's length and the picture's path vary.
  return "<?xml version=\"1.0\"?>\n<" + prefix + "AssetMap" + declaration + "><" + prefix + "AssetList>" +
         asset(kPackingListId, "PKL_list.xml", true, packingListLength) + asset(kPictureId, picturePath, false, 1000) +
         asset(kSoundId, "wav_sound.mxf", false, 200) + "</" + prefix + "AssetList></" + prefix + "AssetMap>\n";
}

// `text` padded with blanks at its end to `size` bytes.
std::string padded(std::string text, std::uint64_t size) {
  // A resize also cuts, so `size` must not be below the text's length. Blanks after the root
  // element are allowed in XML, which keeps a padded document readable.
  text.resize(size, ' ');
  return text;
}

TreeEntry fileOf(std::string path, std::uint64_t size) {
  return {.path = std::move(path), .kind = TreeEntry::Kind::file, .size = size};
}

// A drive holding the DCP folder "FILM": its files by their size on the
// drive (nothing: not there) and the documents' bytes; a document without
// bytes cannot be read.
struct Drive {
  // What the drive's listing says, kept apart from the bytes below so that a test can make the two
  // disagree.
  std::vector<TreeEntry> entries;
  std::map<std::string, std::string> documents;
  // The paths asked for during the last judgement. It is mutable because `judged` is const and is
  // called on the const cases of a table.
  mutable std::vector<std::string> read;

  ExistingDcps judged() const {
    read.clear();
    return readExistingDcps(entries, [&](const std::string& path, std::uint64_t limit) -> std::optional<std::string> {
      // The path is noted before the lookup, so an attempt that fails counts as a read too. A path
      // missing from this list was never asked for.
      read.push_back(path);
      const auto found = documents.find(path);
      // An unknown document and one over the limit the caller passes look alike to the inspection:
      // nothing comes back, not a shortened text.
      if (found == documents.end() || found->second.size() > limit) return std::nullopt;
      return found->second;
    });
  }

  // The document at `path` now holds `text`, and its entry says so.
  Drive& with(const std::string& path, std::string text) {
    // Only an entry that already exists is changed. For a new path the entry has to be added
    // first, or the document stays unlisted.
    for (TreeEntry& entry : entries) {
      if (entry.path == path) entry.size = text.size();
    }
    // The text is moved only after the loop has taken its size; the other way round the entry
    // could be given the size of an emptied string.
    documents[path] = std::move(text);
    return *this;
  }
  Drive& sized(const std::string& path, std::uint64_t size) {
    for (TreeEntry& entry : entries) {
      if (entry.path == path) entry.size = size;
    }
    return *this;
  }
  // Takes away the entry and the bytes together, as for a file that was never written. Erasing
  // only the document would leave a listed file that cannot be read.
  Drive& without(const std::string& path) {
    std::erase_if(entries, [&](const TreeEntry& entry) { return entry.path == path; });
    documents.erase(path);
    return *this;
  }
};

// A picture or sound of nothing gets no entry, while 0 gives an entry of no bytes; the inspection
// has to tell these apart. The media have sizes but no bytes in `documents`, so an attempt to read
// one returns nothing.
Drive filmDrive(std::optional<std::uint64_t> picture, std::optional<std::uint64_t> sound,
                std::string map = assetMap(), std::string folder = "FILM/") {
  Drive drive;
  // The folder is given with its closing slash, which is cut off here: "FILM/" becomes the
  // directory "FILM". An empty folder puts the files at the drive's root, which has no entry of
  // its own.
  if (!folder.empty()) drive.entries.push_back({.path = folder.substr(0, folder.size() - 1), .kind = TreeEntry::Kind::directory});
  drive.entries.push_back(fileOf(folder + "ASSETMAP.xml", map.size()));
  drive.documents[folder + "ASSETMAP.xml"] = map;
  drive.entries.push_back(fileOf(folder + "CPL_play.xml", composition().size()));
  drive.documents[folder + "CPL_play.xml"] = composition();
  drive.entries.push_back(fileOf(folder + "PKL_list.xml", packingList().size()));
  drive.documents[folder + "PKL_list.xml"] = packingList();
  if (picture) drive.entries.push_back(fileOf(folder + "j2c_picture.mxf", *picture));
  if (sound) drive.entries.push_back(fileOf(folder + "wav_sound.mxf", *sound));
  return drive;
}

// For faults found through the asset map's length. The expected values written without `listedBy`
// rely on its default, which is the packing list, as the exact line checked in the last test
// shows.
UnfinishedDcpFile byMap(std::string path, std::optional<std::uint64_t> held, std::uint64_t listed) {
  return {.path = std::move(path), .heldBytes = held, .listedBytes = listed, .listedBy = ListedBy::assetMap};
}

TEST(ExistingDcp, FindsTheFirstFileTheDriveDoesNotHoldAsListed) {
  struct Case {
    const char* what;
    Drive drive;
    std::optional<ExistingDcpFault> expected;
  };
  const std::uint64_t listSize = packingList().size();
  // Half of the text has lost its closing tags, so it no longer reads as XML.
  const std::string tornList = packingList().substr(0, listSize / 2);
  // Several cases hold more than one fault to fix the order of the checks. A picture of 0 bytes
  // beside a missing sound names the picture, and a missing or torn packing list is named although
  // both media are missing too. With a length in the map, a torn list is unfinished; without one,
  // it is found only by reading and is unreadable. In the document type case, `substr(22)` drops
  // the 21 characters of the XML declaration and its line break, so the new prolog does not repeat
  // it.
  const std::vector<Case> cases{
      {"a whole DCP", filmDrive(1000, 200), std::nullopt},
      {"the picture cut short", filmDrive(16, 200), UnfinishedDcpFile{"FILM/j2c_picture.mxf", 16, 1000}},
      {"the picture cut short at nothing", filmDrive(0, std::nullopt),
       UnfinishedDcpFile{"FILM/j2c_picture.mxf", 0, 1000}},
      {"the sound never begun", filmDrive(1000, std::nullopt),
       UnfinishedDcpFile{"FILM/wav_sound.mxf", std::nullopt, 200}},
      {"a picture longer than listed", filmDrive(1001, 200), UnfinishedDcpFile{"FILM/j2c_picture.mxf", 1001, 1000}},
      {"the packing list never written", filmDrive(std::nullopt, std::nullopt).without("FILM/PKL_list.xml"),
       byMap("FILM/PKL_list.xml", std::nullopt, listSize)},
      {"the packing list cut short", filmDrive(std::nullopt, std::nullopt).with("FILM/PKL_list.xml", tornList),
       byMap("FILM/PKL_list.xml", tornList.size(), listSize)},
      {"a whole packing list of another length than its map gives",
       filmDrive(1000, 200, assetMap("", "j2c_picture.mxf", listSize + 1)), byMap("FILM/PKL_list.xml", listSize, listSize + 1)},
      {"a packing list cut short whose map gives no length",
       filmDrive(1000, 200, assetMap("", "j2c_picture.mxf", std::nullopt)).with("FILM/PKL_list.xml", tornList),
       UnreadableDcpDocument{"FILM/PKL_list.xml", tornList.size()}},
      {"a whole packing list whose map gives no length", filmDrive(16, 200, assetMap("", "j2c_picture.mxf", std::nullopt)),
       UnfinishedDcpFile{"FILM/j2c_picture.mxf", 16, 1000}},
      {"a packing list that cannot be read",
       [] {
         // The entry keeps its right size, so the comparison with the map passes and the failure
         // comes from the read alone. The size reported is then the entry's.
         Drive drive = filmDrive(1000, 200);
         drive.documents.erase("FILM/PKL_list.xml");
         return drive;
       }(),
       UnreadableDcpDocument{"FILM/PKL_list.xml", listSize}},
      {"a packing list read back shorter than its entry",
       [&] {
         Drive drive = filmDrive(1000, 200);
         // Set directly and not through `with`, which would also shrink the entry and turn this
         // into the case of a list cut short.
         drive.documents["FILM/PKL_list.xml"] = tornList;
         return drive;
       }(),
       UnreadableDcpDocument{"FILM/PKL_list.xml", listSize}},
      {"documents with namespace prefixes", filmDrive(16, 200, assetMap("am:")),
       UnfinishedDcpFile{"FILM/j2c_picture.mxf", 16, 1000}},
      {"a DCP at the drive's root", filmDrive(16, 200, assetMap(), ""), UnfinishedDcpFile{"j2c_picture.mxf", 16, 1000}},
      {"a chunk path that leaves the folder is passed over", filmDrive(16, 200, assetMap("", "../j2c_picture.mxf")),
       std::nullopt},
      {"a file named as an asset map that is no XML is no DCP's", filmDrive(16, 200, "ASSETMAP, not XML"), std::nullopt},
      {"an asset map with a document type is no DCP's",
       filmDrive(16, 200, "<?xml version=\"1.0\"?><!DOCTYPE AssetMap []>" + assetMap().substr(22)), std::nullopt},
  };
  for (const Case& c : cases) {
    const ExistingDcps judged = c.drive.judged();
    EXPECT_EQ(judged.fault, c.expected) << c.what;
    EXPECT_FALSE(judged.tooLarge) << c.what;
  }
}

// The asset map, a playlist and a packing list padded past what the
// inspection reads of one document stop it, named, unread; each at the
// limit exactly is read whole and its identifiers taken.
TEST(ExistingDcp, ADocumentLargerThanTheInspectionReadsStopsItNamed) {
  struct Case {
    const char* path;
    std::string text;
  };
  const std::vector<Case> cases{{"FILM/ASSETMAP.xml", assetMap()},
                                {"FILM/CPL_play.xml", composition()},
                                {"FILM/PKL_list.xml", packingList()}};
  for (const Case& c : cases) {
    // Going through `with` gives the entry the padded size, 16,777,217 bytes, which is the size
    // the fault must carry.
    Drive over = filmDrive(1000, 200).with(c.path, padded(c.text, kLimit + 1));
    // The asset map's length for the packing list follows the padding, so
    // only the document's size can stop it.
    if (std::string(c.path) == "FILM/PKL_list.xml") over.with("FILM/ASSETMAP.xml", assetMap("", "j2c_picture.mxf", kLimit + 1));
    const ExistingDcps refused = over.judged();
    EXPECT_EQ(refused.fault, ExistingDcpFault(UnreadableDcpDocument{c.path, kLimit + 1})) << c.path;
    // The entry's size alone has to decide; asking the reader first would load a document already
    // known to be too large.
    EXPECT_EQ(std::count(over.read.begin(), over.read.end(), c.path), 0) << c.path << " is not read";

    Drive at = filmDrive(1000, 200).with(c.path, padded(c.text, kLimit));
    // Without the matching length in the map, the padded list would be reported as unfinished and
    // the limit never tested.
    if (std::string(c.path) == "FILM/PKL_list.xml") at.with("FILM/ASSETMAP.xml", assetMap("", "j2c_picture.mxf", kLimit));
    const ExistingDcps taken = at.judged();
    EXPECT_EQ(taken.fault, std::nullopt) << c.path;
    // Picture and sound are named by both the map and the packing list but stand in the set once.
    // All four being there proves that the padded document was read along with the two others.
    EXPECT_EQ(taken.identifiers, (std::set<std::string>{kPackingListId, kPictureId, kSoundId, kCompositionId}))
        << c.path;
  }
}

TEST(ExistingDcp, DocumentsTogetherLargerThanTheInspectionReadsAreTooLarge) {
  Drive drive = filmDrive(1000, 200);
  // Each playlist is exactly at the limit for one document, so none is stopped alone. Together
  // they make 4 x 16 MiB = 64 MiB, and the three documents of "FILM" come on top.
  for (int n = 0; n < 4; ++n) {
    const std::string path = "OTHER" + std::to_string(n) + "/CPL_big.xml";
    // The size of 0 lasts only until the next line, where `with` finds this entry and sets the
    // real one.
    drive.entries.push_back(fileOf(path, 0));
    drive.with(path, padded(composition(), kLimit));
  }
  const ExistingDcps judged = drive.judged();
  EXPECT_TRUE(judged.tooLarge);
  // Too much in total is told by its own flag and names no document, so a caller has to look at
  // both.
  EXPECT_EQ(judged.fault, std::nullopt);
}

TEST(ExistingDcp, TheInspectorsLinesCarryTheFileAndItsSizesWhole) {
  // One file with both sizes, one that is not there and has a blank and a line break in its name,
  // and one listed by the asset map: together they take every optional part of the line through
  // writing and reading.
  const std::vector<UnfinishedDcpFile> files{{"FILM/j2c_picture.mxf", 16, 1000},
                                             {"FILM/wav sound\n.mxf", std::nullopt, 200},
                                             byMap("FILM/PKL_list.xml", 303, 4096)};
  for (const UnfinishedDcpFile& file : files) {
    const std::string line = append_events::unfinishedDcpLine(file);
    // The path is written in hexadecimal, so a line break in a file's name cannot split the event
    // in two.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(append_events::readUnfinishedDcpLine(line), file) << line;
    EXPECT_EQ(append_events::readUnfinishedDcpLine(line + " more"), std::nullopt) << line;
  }
  // The exact text is pinned because writer and reader could change together and still pass the
  // round trip above.
  EXPECT_EQ(append_events::unfinishedDcpLine(files.front()),
            "NATIVE_APPEND_EVENT EXISTING_DCP_UNFINISHED path_hex=46494c4d2f6a32635f706963747572652e6d7866 "
            "held_bytes=16 listed_bytes=1000 listed_by=packing_list");
  // Refused in turn: a negative size, a line without its last field, and a source that is neither
  // of the two known ones.
  for (const char* line : {"NATIVE_APPEND_EVENT EXISTING_DCP_UNFINISHED path_hex=46 held_bytes=-1 listed_bytes=1000 "
                           "listed_by=packing_list",
                           "NATIVE_APPEND_EVENT EXISTING_DCP_UNFINISHED path_hex=46 held_bytes=1 listed_bytes=1000",
                           "NATIVE_APPEND_EVENT EXISTING_DCP_UNFINISHED path_hex=46 held_bytes=1 listed_bytes=1000 "
                           "listed_by=volume_index"}) {
    EXPECT_EQ(append_events::readUnfinishedDcpLine(line), std::nullopt) << line;
  }

  const UnreadableDcpDocument document{"FILM/ASSET MAP\n.xml", kLimit + 1};
  const std::string line = append_events::unreadableDocumentLine(document);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(append_events::readUnreadableDocumentLine(line), document);
  EXPECT_EQ(append_events::unreadableDocumentLine({"A", 7}),
            "NATIVE_APPEND_EVENT EXISTING_DOCUMENT_UNREADABLE path_hex=41 held_bytes=7");
  // The last of these is a well-formed line of the other event, which must not be taken for this
  // one.
  for (const std::string& other : {line + " more", std::string("NATIVE_APPEND_EVENT EXISTING_DOCUMENT_UNREADABLE path_hex=41"),
                                   std::string("NATIVE_APPEND_EVENT EXISTING_DOCUMENT_UNREADABLE path_hex=41 held_bytes=x"),
                                   append_events::unfinishedDcpLine(files.front())}) {
    EXPECT_EQ(append_events::readUnreadableDocumentLine(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace morve::guest::append
