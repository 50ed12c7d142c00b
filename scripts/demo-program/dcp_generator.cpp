// Writing the demonstration's SMPTE package.
#include "scripts/demo-program/dcp_generator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/uuid.h"

namespace morve::demo {

namespace {

namespace fs = std::filesystem;

// Builds a complete package in one folder, working from the files that are described towards the
// files that describe them. Each file passes through an Output, which counts and hashes the bytes
// as they go out and ends as an Asset carrying the size and hash that later documents quote. So
// the order is fixed: both tracks, the composition playlist, the packing list over those three,
// then the asset map over those three and the packing list. The asset map and the volume index
// come last and are listed nowhere; they enter only the byte total.
constexpr const char* kAssetMapNamespace = "http://www.smpte-ra.org/schemas/429-9/2007/AM";
constexpr const char* kPackingListNamespace = "http://www.smpte-ra.org/schemas/429-8/2007/PKL";
constexpr const char* kCompositionNamespace = "http://www.smpte-ra.org/schemas/429-7/2006/CPL";
// The date is the same in every document and run. The identifiers are random, so two packages
// still differ.
constexpr const char* kIssueDate = "2026-01-01T00:00:00+00:00";
// Only the duration is computed from this. The playlist spells its rates out as the text "24 1",
// so a new rate has to be changed there as well.
constexpr int kFrameRate = 24;

struct Digest {
  // The member is complete before the constructor body runs, so the context is freed even when
  // that body throws.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Digest() {
    // A null context is caught first, so the initialisation is not reached with one.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1");
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(context.get(), data, size); }
  // Base64 of the digest, as packing lists carry it.
  std::string base64() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // This finalises the context, and nothing here starts it again: one Digest gives one result,
    // and update must not follow.
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // A SHA-1 digest of 20 bytes becomes 28 characters plus a terminating zero, which fits. A
    // 64-byte digest would need 89 bytes and overrun this array.
    std::array<unsigned char, 64> text{};
    const int written = EVP_EncodeBlock(text.data(), digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(written));
  }
};

// What the listing documents need to know of a finished file. The path is the bare file name,
// since all files lie directly in the package folder.
struct Asset {
  std::string id;
  std::string path;
  std::string type;
  std::uint64_t size = 0;
  std::string hash;
};

// Owns the descriptor of one new file. If a write throws before finish, the destructor closes the
// descriptor but the partial file stays on disk. Digest's unique_ptr makes the class uncopyable,
// so the descriptor has a single owner.
class Output {
 public:
  // O_EXCL turns an existing path into an error instead of overwriting it. Track, playlist and
  // packing list names hold fresh identifiers, so a second package in the same folder collides on
  // the fixed name ASSETMAP.xml.
  explicit Output(const fs::path& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("cannot create " + path.string());
  }
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  void write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    // A write may take fewer bytes than asked, so the loop moves on by what was accepted. A result
    // of zero counts as a failure too, or the loop might never end.
    while (size > 0) {
      const ssize_t written = ::write(fd_, bytes, size);
      if (written <= 0) throw std::runtime_error("cannot write " + path_.string());
      bytes += written;
      size -= static_cast<std::size_t>(written);
      size_ += static_cast<std::uint64_t>(written);
    }
  }
  // Hash and size describe the same bytes only while the whole content goes through here; a direct
  // call of write would be counted but not hashed.
  void writeHashed(const void* data, std::size_t size) {
    digest_.update(data, size);
    write(data, size);
  }
  Asset finish(std::string id, std::string type) {
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) throw std::runtime_error("cannot finish " + path_.string());
    // Keeps the destructor from closing the same number again, which might by then belong to
    // another file.
    fd_ = -1;
    return Asset{std::move(id), path_.filename().string(), std::move(type), size_, digest_.base64()};
  }

 private:
  fs::path path_;
  int fd_;
  std::uint64_t size_ = 0;
  Digest digest_;
};

Asset writeText(const fs::path& path, const std::string& text, std::string id, std::string type) {
  Output out(path);
  out.writeHashed(text.data(), text.size());
  return out.finish(std::move(id), std::move(type));
}

// A track file: a short text header naming the track, then noise from a
// xorshift generator seeded by the track's id.
Asset writeTrack(const fs::path& path, const std::string& id, const std::string& kind, std::uint64_t bytes) {
  Output out(path);
  std::string header = "MORVE-DEMO-TRACK " + kind + " " + id + "\n";
  // Keeps the file exactly as long as asked and the subtraction below from wrapping: with 10 bytes
  // only "MORVE-DEMO" is written and nothing is left for noise.
  if (header.size() > bytes) header.resize(static_cast<std::size_t>(bytes));
  out.writeHashed(header.data(), header.size());
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  // Folds the id in character by character, so the noise depends on the id alone and not on the
  // kind or the size of the track.
  for (const char c : id) state = (state ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
  // 131,072 words of 8 bytes, so 1 MiB is generated and written at a time.
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t left = bytes - header.size();
  while (left > 0) {
    // The state carries on from block to block; seeding it anew for each block would repeat the
    // first megabyte. The block is filled whole even when only part of it is still needed.
    for (std::uint64_t& word : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      word = state;
    }
    // With 1,500,000 bytes left, the first round writes 1,048,576 and the second 451,424.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    out.writeHashed(block.data(), chunk);
    left -= chunk;
  }
  return out.finish(id, "application/mxf");
}

// The documents refer to each other by this exact text, and the asset map finds the packing list
// by comparing it.
std::string urn(const Uuid& id) { return "urn:uuid:" + id.lowercase(); }

// Works in one pass over the input, so the ampersand that opens a replacement is not itself
// escaped again.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// A failure part way throws and leaves the files already written in the folder; nothing is removed
// here.
GeneratedDcp generateSmpteDcp(const fs::path& folder, const std::string& title, std::uint64_t pictureBytes,
                              std::uint64_t soundBytes, const std::string& trackNamePrefix) {
  // Checked before the folder is created, so a refused call leaves nothing on disk.
  if (pictureBytes == 0 || soundBytes == 0) throw std::runtime_error("track files need at least one byte");
  fs::create_directories(folder);
  const Uuid picture = Uuid::random(), sound = Uuid::random(), composition = Uuid::random();
  const Uuid packingList = Uuid::random(), assetMap = Uuid::random();
  // 240 frames, ten seconds, whatever the byte sizes of the tracks.
  const std::uint64_t duration = kFrameRate * 10;

  std::vector<Asset> assets;
  assets.push_back(writeTrack(folder / (trackNamePrefix + "j2c_" + picture.lowercase() + ".mxf"), urn(picture), "picture", pictureBytes));
  assets.push_back(writeTrack(folder / (trackNamePrefix + "wav_" + sound.lowercase() + ".mxf"), urn(sound), "sound", soundBytes));

  // The playlist names the tracks by id only; their sizes and hashes appear in the packing list.
  const std::string cpl =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompositionPlaylist xmlns=\"") + kCompositionNamespace +
      "\">\n  <Id>" + urn(composition) + "</Id>\n  <IssueDate>" + kIssueDate +
      "</IssueDate>\n  <Creator>Morve demonstration</Creator>\n  <ContentTitleText>" + escaped(title) +
      "</ContentTitleText>\n  <ContentKind>test</ContentKind>\n  <ReelList>\n    <Reel>\n      <Id>" +
      urn(Uuid::random()) + "</Id>\n      <AssetList>\n        <MainPicture>\n          <Id>" + urn(picture) +
      "</Id>\n          <EditRate>24 1</EditRate>\n          <IntrinsicDuration>" + std::to_string(duration) +
      "</IntrinsicDuration>\n          <Duration>" + std::to_string(duration) +
      "</Duration>\n          <FrameRate>24 1</FrameRate>\n          <ScreenAspectRatio>1998 1080</ScreenAspectRatio>\n"
      "        </MainPicture>\n        <MainSound>\n          <Id>" +
      urn(sound) + "</Id>\n          <EditRate>24 1</EditRate>\n          <IntrinsicDuration>" +
      std::to_string(duration) + "</IntrinsicDuration>\n          <Duration>" + std::to_string(duration) +
      "</Duration>\n        </MainSound>\n      </AssetList>\n    </Reel>\n  </ReelList>\n</CompositionPlaylist>\n";
  assets.push_back(writeText(folder / ("CPL_" + composition.lowercase() + ".xml"), cpl, urn(composition), "text/xml"));

  std::string pkl = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PackingList xmlns=\"") +
                    kPackingListNamespace + "\">\n  <Id>" + urn(packingList) + "</Id>\n  <AnnotationText>" +
                    escaped(title) + "</AnnotationText>\n  <IssueDate>" + kIssueDate +
                    "</IssueDate>\n  <Issuer>Morve</Issuer>\n  <Creator>Morve demonstration</Creator>\n  <AssetList>\n";
  for (const Asset& asset : assets) {
    pkl += "    <Asset>\n      <Id>" + asset.id + "</Id>\n      <Hash>" + asset.hash + "</Hash>\n      <Size>" +
           std::to_string(asset.size) + "</Size>\n      <Type>" + asset.type + "</Type>\n    </Asset>\n";
  }
  pkl += "  </AssetList>\n</PackingList>\n";
  // Added after the loop, so the packing list does not list itself but the asset map does. The
  // type is empty because only the packing list prints types.
  assets.push_back(writeText(folder / ("PKL_" + packingList.lowercase() + ".xml"), pkl, urn(packingList), ""));

  std::string map = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<AssetMap xmlns=\"") + kAssetMapNamespace +
                    "\">\n  <Id>" + urn(assetMap) + "</Id>\n  <Creator>Morve demonstration</Creator>\n"
                    "  <VolumeCount>1</VolumeCount>\n  <IssueDate>" + kIssueDate +
                    "</IssueDate>\n  <Issuer>Morve</Issuer>\n  <AssetList>\n";
  for (const Asset& asset : assets) {
    map += "    <Asset>\n      <Id>" + asset.id + "</Id>\n";
    if (asset.id == urn(packingList)) map += "      <PackingList>true</PackingList>\n";
    // The path is escaped because the caller's name prefix is part of it.
    map += "      <ChunkList>\n        <Chunk>\n          <Path>" + escaped(asset.path) +
           "</Path>\n          <VolumeIndex>1</VolumeIndex>\n          <Offset>0</Offset>\n          <Length>" +
           std::to_string(asset.size) + "</Length>\n        </Chunk>\n      </ChunkList>\n    </Asset>\n";
  }
  map += "  </AssetList>\n</AssetMap>\n";
  const std::string volume = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VolumeIndex xmlns=\"") +
                             kAssetMapNamespace + "\">\n  <Index>1</Index>\n</VolumeIndex>\n";
  // These two are kept out of the list, as the map cannot state its own size before it is written.
  const Asset mapFile = writeText(folder / "ASSETMAP.xml", map, urn(assetMap), "");
  const Asset volumeFile = writeText(folder / "VOLINDEX.xml", volume, "", "");

  GeneratedDcp generated{folder, mapFile.size + volumeFile.size};
  for (const Asset& asset : assets) generated.bytes += asset.size;
  return generated;
}

}  // namespace morve::demo
