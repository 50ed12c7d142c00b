/*
 * Checks the image meant for one append phase together with the arguments that go with it,
 * answering 0 or 1 and one line of text for a refusal. The argument texts are judged first, then
 * the reference and the baseline, and the image last. The image must match the digest pinned in
 * the verified code manifest before it is inflated. Helpers throw on the first failure, and
 * validateInitrd turns that into text and status. The installed variant loads the manifest first
 * and then takes the same path.
 */
#include "coordinator/initrd_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>

#include "core/model/append_phase.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"

namespace morve::coordinator {

namespace {

constexpr std::size_t kArgumentCount = 8;
// Files are held in memory whole, so these bounds also limit what one check allocates for each.
constexpr std::uint64_t kMaxImageBytes = 67'108'864;
constexpr std::uint64_t kMaxReferenceBytes = 4'194'304;
constexpr std::uint64_t kMaxBaselineBytes = 4'194'304;
// What an image may inflate to: far above any guest's, far below memory.
constexpr std::uint64_t kMaxInflatedBytes = 1'073'741'824;
constexpr std::string_view kNewcMagic = "070701";

// Its text is printed as it stands, while other exceptions get a prefix. It derives from
// std::exception, so its handler has to come first.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads a regular file whole, never through a final link.
Bytes readRegularFile(const std::string& path, std::uint64_t maxBytes, const char* what) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw Refusal(std::string(what) + " cannot be opened");
  struct stat status {};
  // The open descriptor is examined, not the path, so the file judged is the file read even if the
  // path is replaced meanwhile.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) throw Refusal(std::string(what) + " is no file");
  if (static_cast<std::uint64_t>(status.st_size) > maxBytes) throw Refusal(std::string(what) + " is too large");
  Bytes bytes(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) continue;
    // A count of 0 means the file became shorter than its measured size; accepting it would leave
    // zero bytes at the end of the result. An empty file never enters the loop and returns empty.
    if (count <= 0) throw Refusal(std::string(what) + " cannot be read");
    done += static_cast<std::size_t>(count);
  }
  return bytes;
}

bool isLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The whole gzip stream inflates, within bounds, to a newc cpio archive.
void requireGzipOfNewc(const Bytes& image) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a raw deflate or zlib
  // stream fails in inflate.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw Refusal("the image cannot be inflated");
  // Declared after inflateInit2 has succeeded, so that every later exit, throws included, releases
  // the stream's state exactly once.
  struct End {
    z_stream& stream;
    ~End() { inflateEnd(&stream); }
  } end{stream};
  stream.next_in = const_cast<Bytef*>(image.data());
  // The cast loses nothing: the caller caps the image at 67,108,864 bytes, well within a 32-bit
  // count.
  stream.avail_in = static_cast<uInt>(image.size());
  std::array<std::uint8_t, 65'536> buffer{};
  std::string start;
  std::uint64_t inflated = 0;
  for (;;) {
    stream.next_out = buffer.data();
    stream.avail_out = buffer.size();
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream.avail_out;
    // The first six bytes may arrive over several rounds: if one yields 4, the next adds only 2.
    // The buffer is overwritten each round, so they must be saved here.
    if (start.size() < kNewcMagic.size()) {
      start.append(reinterpret_cast<const char*>(buffer.data()), std::min(produced, kNewcMagic.size() - start.size()));
    }
    inflated += produced;
    // Tested every round, so at most one buffer of 65,536 bytes is inflated past the bound before
    // the refusal.
    if (inflated > kMaxInflatedBytes) throw Refusal("the image inflates beyond its bound");
    if (result == Z_STREAM_END) break;
    // A truncated image ends here too: with its input used up and no progress possible, inflate
    // returns Z_BUF_ERROR, not Z_OK.
    if (result != Z_OK) throw Refusal("the image is not a whole gzip stream");
  }
  // inflate stops at the end of the first gzip member, so a second member or padding is still
  // counted in avail_in.
  if (stream.avail_in != 0) throw Refusal("the image has bytes after its gzip stream");
  if (start != kNewcMagic) throw Refusal("the image is not a newc cpio archive");
}

// Looks up the application bundle first, then the path inside it; either one missing is a refusal,
// so no comparison runs against an absent digest.
std::string pinnedDigest(const VerifiedCodeManifest& manifest, const std::string& relative) {
  const auto& bundles = manifest.manifest().bundles;
  const auto bundle = bundles.find(std::string(kApplicationBundleIdentifier));
  if (bundle == bundles.end()) throw Refusal("the code manifest names no application bundle");
  const auto file = bundle->second.find(relative);
  if (file == bundle->second.end()) throw Refusal("the bundle pins no image for the phase");
  return file->second;
}

void check(std::span<const std::string_view> arguments, const VerifiedCodeManifest& manifest) {
  // In order: image, phase, operation id, source digest, profile digest, capacity, reference,
  // baseline. The fixed count is what makes the indexing below valid.
  if (arguments.size() != kArgumentCount) throw Refusal("validate-initrd takes 8 arguments");
  const std::string_view phaseText = arguments[1];
  // One character only, so "12" is refused by its length; "3" becomes 3, and appendPhaseImage
  // decides whether that number is a phase.
  const std::optional<std::string> pinned =
      phaseText.size() == 1 ? appendPhaseImage(phaseText[0] - '0') : std::nullopt;
  if (!pinned) throw Refusal("the phase is not 0 to 5");
  const std::optional<Uuid> operation = Uuid::parse(arguments[2]);
  // Comparing with the lowercase form refuses an identifier that parses but is spelled
  // differently.
  if (!operation || operation->lowercase() != arguments[2]) throw Refusal("the operation id is no lowercase UUID");
  if (!isLowerHex(arguments[3], 64)) throw Refusal("the source digest is not 64 lowercase hexadecimal digits");
  if (!isLowerHex(arguments[4], 64)) throw Refusal("the profile digest is not 64 lowercase hexadecimal digits");
  const std::optional<std::uint64_t> capacity = parseStrictDecimal(arguments[5]);
  // front() is reached only for text that parsed. A leading zero is refused, so "0512" does not
  // pass for 512.
  if (!capacity || *capacity == 0 || arguments[5].front() == '0') throw Refusal("the capacity is no positive decimal");
  const std::optional<Json> reference =
      parseJsonStrict(toText(readRegularFile(std::string(arguments[6]), kMaxReferenceBytes, "the reference")));
  if (!reference || !reference->is_object()) throw Refusal("the reference is not a JSON object");
  const Bytes baseline = readRegularFile(std::string(arguments[7]), kMaxBaselineBytes, "the baseline");
  // Even the phase that takes no baseline must name a readable file, an empty one, because the
  // file was opened above.
  if (phaseText == "0" && !baseline.empty()) throw Refusal("the inspector phase has a baseline");
  // A cleanup may come before the drive was read: it brings back what
  // earlier appends left on it.
  if (phaseText != "0" && phaseText != "5" && baseline.empty()) throw Refusal("the phase has no baseline");

  const Bytes image = readRegularFile(std::string(arguments[0]), kMaxImageBytes, "the image");
  // The digest and the inflation use the same bytes in memory, so a later change to the file
  // cannot separate them. Manifest paths start at the bundle's root, hence the added "Contents/".
  if (sha256Hex(ByteView(image)) != pinnedDigest(manifest, "Contents/" + *pinned)) {
    throw Refusal("the image is not the bundle's image of the phase");
  }
  requireGzipOfNewc(image);
}

}  // namespace

// The result is relative to the bundle's Contents folder; an unknown phase number gives nothing
// instead of throwing.
std::optional<std::string> appendPhaseImage(int phase) {
  const append_phase::Phase* known = append_phase::byNumber(phase);
  if (known == nullptr) return std::nullopt;
  return "Resources/Append/initrd-" + std::string(known->guestRole) + ".cpio.gz";
}

int validateInitrd(std::span<const std::string_view> arguments, const VerifiedCodeManifest& manifest,
                   std::ostream& errors) {
  try {
    check(arguments, manifest);
    return 0;
  } catch (const Refusal& refusal) {
    errors << refusal.what() << "\n";
  } catch (const std::exception& error) {
    errors << "the check failed: " << error.what() << "\n";
  }
  errors.flush();
  return 1;
}

// The handler here serves a manifest or key that fails to load; validateInitrd reports failures of
// the check itself.
int validateInitrdInstalled(std::span<const std::string_view> arguments, std::ostream& errors) {
  try {
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(installedCodeManifestPath(), loadCodeVerifyingKey(codeVerifyingKeyPath()));
    return validateInitrd(arguments, manifest, errors);
  } catch (const std::exception& error) {
    errors << "the installed code manifest cannot be read: " << error.what() << "\n";
    errors.flush();
    return 1;
  }
}

}  // namespace morve::coordinator
