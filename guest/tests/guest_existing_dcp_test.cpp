// The inspection's judge of the DCPs a drive already holds: a DCP whose
// packing list names a file the drive holds shorter, longer or not at all
// (what a copy cut short leaves) is found, with the file and both sizes; a
// whole DCP, and documents that prove nothing, are not.
#include <gtest/gtest.h>

#include <map>

#include "guest/program/existing_dcp.h"

namespace morve::guest::append {
namespace {

using append_events::UnfinishedDcpFile;

constexpr const char* kPackingListId = "urn:uuid:11111111-1111-4111-8111-111111111111";
constexpr const char* kPictureId = "urn:uuid:22222222-2222-4222-8222-222222222222";
constexpr const char* kSoundId = "urn:uuid:33333333-3333-4333-8333-333333333333";

std::string assetMap(const std::string& prefix = "", const std::string& picturePath = "j2c_picture.mxf") {
  const auto asset = [&](const char* id, const std::string& path, bool packingList) {
    return "<" + prefix + "Asset><" + prefix + "Id>" + id + "</" + prefix + "Id>" +
           (packingList ? "<" + prefix + "PackingList>true</" + prefix + "PackingList>" : std::string()) + "<" +
           prefix + "ChunkList><" + prefix + "Chunk><" + prefix + "Path>" + path + "</" + prefix + "Path><" + prefix +
           "Length>4096</" + prefix + "Length></" + prefix + "Chunk></" + prefix + "ChunkList></" + prefix + "Asset>";
  };
  const std::string declaration = prefix.empty() ? " xmlns=\"http://www.smpte-ra.org/schemas/429-9/2007/AM\""
                                                 : " xmlns:am=\"http://www.smpte-ra.org/schemas/429-9/2007/AM\"";
  return "<?xml version=\"1.0\"?>\n<" + prefix + "AssetMap" + declaration + "><" + prefix + "AssetList>" +
         asset(kPackingListId, "PKL_list.xml", true) + asset(kPictureId, picturePath, false) +
         asset(kSoundId, "wav_sound.mxf", false) + "</" + prefix + "AssetList></" + prefix + "AssetMap>\n";
}

std::string packingList() {
  return std::string("<?xml version=\"1.0\"?>\n<PackingList xmlns=\"http://www.smpte-ra.org/schemas/429-8/2007/PKL\">"
                     "<AssetList><Asset><Id>") +
         kPictureId + "</Id><Size>\n  1000\n</Size></Asset><Asset><Id>" + kSoundId +
         "</Id><Size>200</Size></Asset></AssetList></PackingList>\n";
}

TreeEntry fileOf(std::string path, std::uint64_t size) {
  return {.path = std::move(path), .kind = TreeEntry::Kind::file, .size = size};
}

// A drive holding the DCP folder "FILM" with the given sizes (nothing: the
// file is not there) and the documents `documents`.
struct Drive {
  std::vector<TreeEntry> entries;
  std::map<std::string, std::string> documents;

  std::optional<UnfinishedDcpFile> judged() const {
    return firstUnfinishedDcpFile(entries, [&](const std::string& path) -> std::optional<std::string> {
      const auto found = documents.find(path);
      if (found == documents.end()) return std::nullopt;
      return found->second;
    });
  }
};

Drive filmDrive(std::optional<std::uint64_t> picture, std::optional<std::uint64_t> sound,
                std::string map = assetMap(), bool withPackingList = true, std::string folder = "FILM/") {
  Drive drive;
  if (!folder.empty()) drive.entries.push_back({.path = folder.substr(0, folder.size() - 1), .kind = TreeEntry::Kind::directory});
  drive.entries.push_back(fileOf(folder + "ASSETMAP.xml", map.size()));
  drive.documents[folder + "ASSETMAP.xml"] = map;
  if (withPackingList) {
    drive.entries.push_back(fileOf(folder + "PKL_list.xml", packingList().size()));
    drive.documents[folder + "PKL_list.xml"] = packingList();
  }
  if (picture) drive.entries.push_back(fileOf(folder + "j2c_picture.mxf", *picture));
  if (sound) drive.entries.push_back(fileOf(folder + "wav_sound.mxf", *sound));
  return drive;
}

TEST(ExistingDcp, FindsTheFirstFileTheDriveDoesNotHoldAsListed) {
  struct Case {
    const char* what;
    Drive drive;
    std::optional<UnfinishedDcpFile> expected;
  };
  const std::vector<Case> cases{
      {"a whole DCP", filmDrive(1000, 200), std::nullopt},
      {"the picture cut short", filmDrive(16, 200), UnfinishedDcpFile{"FILM/j2c_picture.mxf", 16, 1000}},
      {"the picture cut short at nothing", filmDrive(0, std::nullopt),
       UnfinishedDcpFile{"FILM/j2c_picture.mxf", 0, 1000}},
      {"the sound never begun", filmDrive(1000, std::nullopt),
       UnfinishedDcpFile{"FILM/wav_sound.mxf", std::nullopt, 200}},
      {"a picture longer than listed", filmDrive(1001, 200), UnfinishedDcpFile{"FILM/j2c_picture.mxf", 1001, 1000}},
      {"the packing list never written", filmDrive(std::nullopt, std::nullopt, assetMap(), false),
       UnfinishedDcpFile{"FILM/PKL_list.xml", std::nullopt, 4096}},
      {"documents with namespace prefixes", filmDrive(16, 200, assetMap("am:")),
       UnfinishedDcpFile{"FILM/j2c_picture.mxf", 16, 1000}},
      {"a DCP at the drive's root", filmDrive(16, 200, assetMap(), true, ""),
       UnfinishedDcpFile{"j2c_picture.mxf", 16, 1000}},
      {"a chunk path that leaves the folder is passed over", filmDrive(16, 200, assetMap("", "../j2c_picture.mxf")),
       std::nullopt},
      {"an asset map that is no XML proves nothing", filmDrive(16, 200, "ASSETMAP, not XML"), std::nullopt},
      {"an asset map with a document type proves nothing",
       filmDrive(16, 200, "<?xml version=\"1.0\"?><!DOCTYPE AssetMap []>" + assetMap().substr(22)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.drive.judged(), c.expected) << c.what;
}

TEST(ExistingDcp, AnUnreadablePackingListProvesNothing) {
  Drive drive = filmDrive(16, 200);
  drive.documents.erase("FILM/PKL_list.xml");
  EXPECT_EQ(drive.judged(), std::nullopt);
}

TEST(ExistingDcp, TheInspectorsLineCarriesTheFileAndItsSizesWhole) {
  const std::vector<UnfinishedDcpFile> files{{"FILM/j2c_picture.mxf", 16, 1000},
                                             {"FILM/wav sound\n.mxf", std::nullopt, 200}};
  for (const UnfinishedDcpFile& file : files) {
    const std::string line = append_events::unfinishedDcpLine(file);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(append_events::readUnfinishedDcpLine(line), file) << line;
    EXPECT_EQ(append_events::readUnfinishedDcpLine(line + " more"), std::nullopt) << line;
  }
  EXPECT_EQ(append_events::unfinishedDcpLine(files.front()),
            "NATIVE_APPEND_EVENT EXISTING_DCP_UNFINISHED path_hex=46494c4d2f6a32635f706963747572652e6d7866 "
            "held_bytes=16 listed_bytes=1000");
  EXPECT_EQ(append_events::readUnfinishedDcpLine(
                "NATIVE_APPEND_EVENT EXISTING_DCP_UNFINISHED path_hex=46 held_bytes=-1 listed_bytes=1000"),
            std::nullopt);
}

}  // namespace
}  // namespace morve::guest::append
