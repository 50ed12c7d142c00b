/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and converts between bytes and
 * lowercase hexadecimal. The one-shot functions feed a Sha256 object, which keeps one EVP context
 * from construction to destruction and takes any number of updates before finish. OpenSSL failures
 * surface as DigestError, while malformed hexadecimal gives an empty optional or false.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>

#include "platform/facility_error.h"

namespace morve {

std::string lowerHex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

std::optional<Bytes> decodeLowerHex(std::string_view text) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first character is the high half: "a7" gives 10 << 4 | 7, which is 167.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'a' && c <= 'f';
    if (!digit && !letter) return false;
  }
  return true;
}

const char* name(DigestErrorCode code) {
  switch (code) {
    case DigestErrorCode::unavailable:
      return "unavailable";
    case DigestErrorCode::failed:
      return "failed";
  }
  return "failed";
}

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // EVP_MD_CTX_free accepts null, which covers a failed allocation.
    EVP_MD_CTX_free(state_->context);
    throw DigestError(DigestErrorCode::unavailable, "SHA-256 is unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(ByteView bytes) {
  if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
    throw DigestError(DigestErrorCode::failed, "SHA-256 update failed");
  }
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != digest.size()) {
    throw DigestError(DigestErrorCode::failed, "SHA-256 final failed");
  }
  return digest;
}

Sha256Digest Sha256::peek() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, state_->context) != 1) {
    EVP_MD_CTX_free(copy);
    throw DigestError(DigestErrorCode::failed, "SHA-256 state copy failed");
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  // The outcome is kept in a flag so that the copy is freed before a failure throws.
  const bool done = EVP_DigestFinal_ex(copy, digest.data(), &length) == 1 && length == digest.size();
  EVP_MD_CTX_free(copy);
  if (!done) throw DigestError(DigestErrorCode::failed, "SHA-256 final failed");
  return digest;
}

std::string Sha256::finishHex() {
  const Sha256Digest digest = finish();
  return lowerHex(digest);
}

Sha256Digest sha256(ByteView bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256Hex(ByteView bytes) {
  const Sha256Digest digest = sha256(bytes);
  return lowerHex(digest);
}

std::string sha256Hex(std::string_view text) { return sha256Hex(asBytes(text)); }

std::string domainSha256Hex(std::string_view domain, std::string_view payload) {
  Sha256 hasher;
  hasher.update(domain);
  const std::uint8_t zero = 0;
  // The zero byte marks where the domain ends: without it, "ab" with "c" and "a" with "bc" would
  // give the same digest. This holds as long as the domain itself contains no zero byte.
  hasher.update(ByteView(&zero, 1));
  hasher.update(payload);
  return hasher.finishHex();
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  std::uint8_t accumulated = 0;
  // Differences are gathered instead of ending the loop at the first one, so the number of steps
  // does not tell where the strings differ. One unequal pair, such as 0x41 ^ 0x43 = 0x02, leaves
  // the result nonzero for good.
  for (std::size_t i = 0; i < a.size(); ++i) accumulated |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return accumulated == 0;
}

}  // namespace morve
