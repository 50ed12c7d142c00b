// SHA-256 and lowercase hexadecimal, the only digest form the system writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace morve {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Two lowercase hexadecimal characters per byte, no separator.
std::string lowerHex(ByteView bytes);

// The bytes `lowerHex` made `text` from; nothing for any other text (odd
// length, uppercase, blanks or other characters).
std::optional<Bytes> decodeLowerHex(std::string_view text);

// True when `text` is exactly 64 characters of "0"-"9" or "a"-"f".
bool isLowerHexDigest(std::string_view text);

Sha256Digest sha256(ByteView bytes);
std::string sha256Hex(ByteView bytes);
std::string sha256Hex(std::string_view text);

// SHA-256 over a domain text, one zero byte and the payload: the form of
// every domain-separated digest in the system.
std::string domainSha256Hex(std::string_view domain, std::string_view payload);

// Streaming SHA-256 for inputs read in pieces (large files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView bytes);
  void update(std::string_view text) { update(asBytes(text)); }
  // Ends the computation; the object must not be updated afterwards.
  Sha256Digest finish();
  std::string finishHex();
  // The digest of what was fed so far, from a copy of the state: the object
  // itself goes on as before and may be updated further.
  Sha256Digest peek() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Constant-time equality of two byte strings of the same length; different
// lengths compare unequal (the length itself is not secret).
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace morve
