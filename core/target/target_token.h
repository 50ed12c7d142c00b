// The target token: the identity of one whole USB target disk, built from a
// native observation, and the two digests that tie an operation to that disk
// (the attachment generation digest and the operation target token).
//
// Records are immutable values: an identity is made only by `make` or
// `fromNative`, both of which validate every field, so every identity in
// the system is a valid one. Nothing reads these records back from JSON;
// their JSON exists to be hashed and embedded, and a holder of an embedded
// identity reads only its whole disk's name, through `wholeDiskOf`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/native/native.h"
#include "platform/canonical_json.h"
#include "platform/error.h"
#include "platform/uuid.h"

namespace morve {

// Domain texts of the two digests. Every program that computes or checks a
// token uses these exact bytes; changing one breaks every existing binding.
inline constexpr std::string_view kTargetAttachmentGenerationDomain = "MORVE_TARGET_ATTACHMENT_GENERATION_V2";
inline constexpr std::string_view kTargetOperationTokenDomain = "MORVE_TARGET_OPERATION_TOKEN_V2";

inline constexpr std::uint32_t kTargetTokenSchemaVersion = 2;
inline constexpr std::string_view kTargetProtocolName = "USB";
inline constexpr std::size_t kMaxTargetChildren = 24;
inline constexpr std::size_t kMaxTargetModelBytes = 255;
inline constexpr std::uint32_t kTargetLogicalSectorBytes = 512;

// The word that names the target inside an append inspection guest. It goes
// onto the guest's kernel command line and becomes the guest disk's serial,
// which holds at most 20 bytes: so 1 to 20 letters, digits, "_" and "-",
// which can neither add a boot parameter of its own nor be cut short into
// another disk's name. The runner makes only such tokens; Sabrette refuses
// any other.
inline constexpr std::size_t kGuestTargetTokenMaxBytes = 20;
bool isGuestTargetToken(std::string_view token);

// No case carries a message: a caller that reports one writes name(code).
enum class V2TargetTokenErrorCode {
  invalidField,        // a record, native field or text failed validation
  unsupportedVersion,  // reserved; raised by nothing
  identityDrift,       // a binding does not match the target at hand
};
const char* name(V2TargetTokenErrorCode code);
using V2TargetTokenError = FamilyError<V2TargetTokenErrorCode>;

// One partition of the target disk. Holds whatever it is given; the rules
// apply when an identity is made from it.
struct V2TargetChildV2 {
  std::string bsd;
  std::uint64_t registryID = 0;
  std::uint64_t exactBytes = 0;

  // {"bsd", "exactBytes", "registryID"}.
  Json toJson() const;

  bool operator==(const V2TargetChildV2&) const = default;
};

class V2TargetIdentityV2 {
 public:
  // The inputs of `make`, in the record's declaration order; schemaVersion
  // and protocolName are fixed and not given.
  struct Fields {
    std::string wholeDisk;
    std::string usbModel;
    std::string serialSHA256;
    std::uint32_t vendorID = 0;
    std::uint32_t productID = 0;
    std::uint64_t usbLocationID = 0;
    std::uint64_t usbRegistryID = 0;
    std::uint64_t mediaRegistryID = 0;
    std::uint64_t rawRdev = 0;
    std::uint64_t blockRdev = 0;
    std::uint64_t exactBytes = 0;
    std::uint32_t logicalSectorBytes = 0;
    std::optional<std::uint32_t> physicalSectorBytes;
    bool whole = false;
    bool external = false;
    bool removable = false;
    bool writable = false;
    bool nonvirtual = false;
    std::vector<V2TargetChildV2> children;

    bool operator==(const Fields&) const = default;
  };

  // Validates `fields` and returns the identity with its model in NFC and
  // its children sorted by name bytes; throws invalidField on any rule
  // broken. Whole-disk names are kernel names ("sdb"); a child is the whole
  // disk's name followed directly by its partition number ("sdb1").
  static V2TargetIdentityV2 make(Fields fields);

  // Reads the fixed-width fields of an observation (each must be
  // zero-terminated, non-empty, zero-padded and UTF-8), takes a flag as true
  // only when it is exactly 1, a physical sector size of 0 as absent, and
  // then validates as `make`. Throws invalidField.
  static V2TargetIdentityV2 fromNative(const v2_phaseb_target_observation& observation);
  // The same for the observation of a disk that is only read (a source):
  // a write-protected disk is accepted.
  static V2TargetIdentityV2 fromNativeSource(const v2_phaseb_target_observation& observation);

  std::uint32_t schemaVersion() const { return kTargetTokenSchemaVersion; }
  const std::string& wholeDisk() const { return fields_.wholeDisk; }
  std::string_view protocolName() const { return kTargetProtocolName; }
  const std::string& usbModel() const { return fields_.usbModel; }
  const std::string& serialSHA256() const { return fields_.serialSHA256; }
  std::uint32_t vendorID() const { return fields_.vendorID; }
  std::uint32_t productID() const { return fields_.productID; }
  std::uint64_t usbLocationID() const { return fields_.usbLocationID; }
  std::uint64_t usbRegistryID() const { return fields_.usbRegistryID; }
  std::uint64_t mediaRegistryID() const { return fields_.mediaRegistryID; }
  std::uint64_t rawRdev() const { return fields_.rawRdev; }
  std::uint64_t blockRdev() const { return fields_.blockRdev; }
  std::uint64_t exactBytes() const { return fields_.exactBytes; }
  std::uint32_t logicalSectorBytes() const { return fields_.logicalSectorBytes; }
  std::optional<std::uint32_t> physicalSectorBytes() const { return fields_.physicalSectorBytes; }
  bool whole() const { return fields_.whole; }
  bool external() const { return fields_.external; }
  bool removable() const { return fields_.removable; }
  bool writable() const { return fields_.writable; }
  bool nonvirtual() const { return fields_.nonvirtual; }
  const std::vector<V2TargetChildV2>& children() const { return fields_.children; }

  // The identity as a JSON object keyed by field name (the whole disk's
  // name as "wholeBSD"); an absent physical sector size has no key. Other
  // records embed this object.
  Json toJson() const;
  // The whole disk's name in such an object, as toJson writes it; nothing
  // when `identity` is no object or holds no text under that key. Validates
  // nothing else.
  static std::optional<std::string> wholeDiskOf(const Json& identity);
  // The token's canonical JSON: sorted keys, no whitespace, "/" unescaped.
  std::string canonicalJson() const;

  // SHA-256 over the generation domain of the six attachment fields
  // (serial digest, USB location, USB and media registry IDs, raw and block
  // device numbers): changes when the disk is re-attached, and only then.
  std::string generationDigest() const;

  // SHA-256 over the token domain of the lowercase operation UUID, the
  // generation digest and the whole identity.
  std::string operationToken(const Uuid& operation) const;

  // Recomputes both digests for `operation` and compares them in constant
  // time with the bound texts; throws identityDrift when either differs or
  // is not 64 lowercase hexadecimal characters.
  void requireBinding(const Uuid& operation, std::string_view token, std::string_view generation) const;

  bool operator==(const V2TargetIdentityV2&) const = default;

 private:
  explicit V2TargetIdentityV2(Fields fields) : fields_(std::move(fields)) {}
  static V2TargetIdentityV2 makeChecked(Fields fields, bool writableRequired);
  static V2TargetIdentityV2 fromNativeChecked(const v2_phaseb_target_observation& observation,
                                              bool writableRequired);

  Fields fields_;
};

}  // namespace morve
