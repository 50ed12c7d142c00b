#include "core/target/target_token.h"

#include <algorithm>
#include <cstring>

#include "platform/crypto.h"
#include "platform/json_fields.h"
#include "platform/unicode.h"

namespace morve {

const char* name(V2TargetTokenErrorCode code) {
  switch (code) {
    case V2TargetTokenErrorCode::invalidField: return "invalidField";
    case V2TargetTokenErrorCode::unsupportedVersion: return "unsupportedVersion";
    case V2TargetTokenErrorCode::identityDrift: return "identityDrift";
  }
  return "invalidField";
}

namespace {

// The key of the whole disk's name in an identity's JSON form.
constexpr const char* kWholeDiskKey = "wholeBSD";

// Which rule failed is deliberately not said: the caller only learns that
// the target is not a valid one.
void require(bool condition) {
  if (!condition) throw V2TargetTokenError(V2TargetTokenErrorCode::invalidField);
}

std::string hash(std::string_view domain, const Json& record) {
  return domainSha256Hex(domain, morve::canonicalJson(record, CanonicalForm::targetToken));
}

bool isWholeDisk(const std::string& name) { return v2_phaseb_is_whole_disk_name(name.data(), name.size()); }

// The partition number must follow the whole disk's name directly, so that
// "sdba1" (a partition of sdba) is never taken for one of sdb.
bool isChildOfWholeDisk(const std::string& child, const std::string& wholeDisk) {
  if (!v2_phaseb_is_partition_name(child.data(), child.size())) return false;
  if (child.size() <= wholeDisk.size() || child.compare(0, wholeDisk.size(), wholeDisk) != 0) return false;
  const char next = child[wholeDisk.size()];
  return next >= '0' && next <= '9';
}

// Only the form check may stop early; the digests themselves are compared
// over all 64 positions.
bool constantTimeHexEqual(std::string_view given, std::string_view computed) {
  if (!isLowerHexDigest(given) || !isLowerHexDigest(computed)) return false;
  return constantTimeEqual(asBytes(given), asBytes(computed));
}

// Text of a fixed-width native field: zero-terminated, not empty, nothing
// but zeros after the terminator, UTF-8 before it.
std::string cString(const char* field, std::size_t size) {
  const auto* terminator = static_cast<const char*>(std::memchr(field, 0, size));
  require(terminator != nullptr && terminator != field);
  require(std::all_of(terminator, field + size, [](char c) { return c == 0; }));
  std::string text(field, terminator);
  require(isValidUtf8(text));
  return text;
}

template <std::size_t N>
std::string cString(const char (&field)[N]) {
  return cString(field, N);
}

bool nativeFlag(int32_t value) { return value == 1; }

void checkModel(const std::string& model) {
  require(!trimBlanks(model).empty());
  require(model.size() <= kMaxTargetModelBytes);
  require(!containsControlOrFormat(model));
}

void checkNumbers(const V2TargetIdentityV2::Fields& f, bool writableRequired) {
  require(f.vendorID >= 1 && f.vendorID <= 0xffff);
  require(f.productID >= 1 && f.productID <= 0xffff);
  for (const std::uint64_t value :
       {f.usbLocationID, f.usbRegistryID, f.mediaRegistryID, f.rawRdev, f.blockRdev, f.exactBytes}) {
    require(value != 0);
  }
  require(f.logicalSectorBytes == kTargetLogicalSectorBytes && f.exactBytes % 512 == 0);
  require(!f.physicalSectorBytes || (*f.physicalSectorBytes >= 512 && *f.physicalSectorBytes % 512 == 0));
  require(f.whole && f.external && (f.writable || !writableRequired) && f.nonvirtual);
}

void sortAndCheckChildren(std::vector<V2TargetChildV2>& children, const std::string& wholeDisk) {
  require(children.size() <= kMaxTargetChildren);
  // std::string orders by unsigned bytes: "sdb1" < "sdb10" < "sdb2".
  std::sort(children.begin(), children.end(),
            [](const V2TargetChildV2& a, const V2TargetChildV2& b) { return a.bsd < b.bsd; });
  for (std::size_t i = 0; i < children.size(); ++i) {
    const V2TargetChildV2& child = children[i];
    require(isChildOfWholeDisk(child.bsd, wholeDisk));
    require(child.registryID != 0 && child.exactBytes != 0);
    require(i == 0 || child.bsd != children[i - 1].bsd);
  }
}

Json generationJson(const V2TargetIdentityV2& identity) {
  return Json{{"serialSHA256", identity.serialSHA256()},   {"usbLocationID", identity.usbLocationID()},
              {"usbRegistryID", identity.usbRegistryID()}, {"mediaRegistryID", identity.mediaRegistryID()},
              {"rawRdev", identity.rawRdev()},             {"blockRdev", identity.blockRdev()}};
}

}  // namespace

Json V2TargetChildV2::toJson() const {
  return Json{{"bsd", bsd}, {"registryID", registryID}, {"exactBytes", exactBytes}};
}

V2TargetIdentityV2 V2TargetIdentityV2::make(Fields fields) { return makeChecked(std::move(fields), true); }

V2TargetIdentityV2 V2TargetIdentityV2::makeChecked(Fields fields, bool writableRequired) {
  // Our own UTF-8 check first, so that malformed text is invalidField
  // rather than an error of the Unicode layer.
  require(isValidUtf8(fields.usbModel));
  fields.usbModel = toNfc(fields.usbModel);
  require(isWholeDisk(fields.wholeDisk));
  checkModel(fields.usbModel);
  require(isLowerHexDigest(fields.serialSHA256));
  checkNumbers(fields, writableRequired);
  sortAndCheckChildren(fields.children, fields.wholeDisk);
  return V2TargetIdentityV2(std::move(fields));
}

V2TargetIdentityV2 V2TargetIdentityV2::fromNative(const v2_phaseb_target_observation& observation) {
  return fromNativeChecked(observation, true);
}

V2TargetIdentityV2 V2TargetIdentityV2::fromNativeSource(const v2_phaseb_target_observation& observation) {
  return fromNativeChecked(observation, false);
}

V2TargetIdentityV2 V2TargetIdentityV2::fromNativeChecked(const v2_phaseb_target_observation& observation,
                                                         bool writableRequired) {
  // The count is checked before any child is read: the array holds no more.
  require(observation.child_count <= V2_PHASEB_MAX_CHILDREN);
  Fields fields;
  for (std::size_t i = 0; i < observation.child_count; ++i) {
    const v2_phaseb_child& child = observation.children[i];
    fields.children.push_back({cString(child.bsd), child.media_registry_id, child.exact_bytes});
  }
  fields.wholeDisk = cString(observation.whole_disk);
  fields.usbModel = cString(observation.usb_model);
  fields.serialSHA256 = cString(observation.serial_sha256);
  fields.vendorID = observation.vendor_id;
  fields.productID = observation.product_id;
  fields.usbLocationID = observation.usb_location_id;
  fields.usbRegistryID = observation.usb_registry_id;
  fields.mediaRegistryID = observation.media_registry_id;
  fields.rawRdev = observation.raw_rdev;
  fields.blockRdev = observation.block_rdev;
  fields.exactBytes = observation.exact_bytes;
  fields.logicalSectorBytes = observation.logical_sector_bytes;
  if (observation.physical_sector_bytes != 0) fields.physicalSectorBytes = observation.physical_sector_bytes;
  fields.whole = nativeFlag(observation.whole);
  fields.external = nativeFlag(observation.external);
  fields.removable = nativeFlag(observation.removable);
  fields.writable = nativeFlag(observation.writable);
  fields.nonvirtual = nativeFlag(observation.nonvirtual);
  return makeChecked(std::move(fields), writableRequired);
}

Json V2TargetIdentityV2::toJson() const {
  Json children = Json::array();
  for (const V2TargetChildV2& child : fields_.children) children.push_back(child.toJson());
  Json record{{"schemaVersion", schemaVersion()},
              {kWholeDiskKey, fields_.wholeDisk},
              {"protocolName", std::string(protocolName())},
              {"usbModel", fields_.usbModel},
              {"serialSHA256", fields_.serialSHA256},
              {"vendorID", fields_.vendorID},
              {"productID", fields_.productID},
              {"usbLocationID", fields_.usbLocationID},
              {"usbRegistryID", fields_.usbRegistryID},
              {"mediaRegistryID", fields_.mediaRegistryID},
              {"rawRdev", fields_.rawRdev},
              {"blockRdev", fields_.blockRdev},
              {"exactBytes", fields_.exactBytes},
              {"logicalSectorBytes", fields_.logicalSectorBytes},
              {"whole", fields_.whole},
              {"external", fields_.external},
              {"removable", fields_.removable},
              {"writable", fields_.writable},
              {"nonvirtual", fields_.nonvirtual},
              {"children", std::move(children)}};
  if (fields_.physicalSectorBytes) record["physicalSectorBytes"] = *fields_.physicalSectorBytes;
  return record;
}

std::optional<std::string> V2TargetIdentityV2::wholeDiskOf(const Json& identity) {
  return jsonText(identity, kWholeDiskKey);
}

std::string V2TargetIdentityV2::canonicalJson() const {
  return morve::canonicalJson(toJson(), CanonicalForm::targetToken);
}

std::string V2TargetIdentityV2::generationDigest() const {
  return hash(kTargetAttachmentGenerationDomain, generationJson(*this));
}

std::string V2TargetIdentityV2::operationToken(const Uuid& operation) const {
  const Json token{{"operationUUID", operation.lowercase()},
                   {"generationDigest", generationDigest()},
                   {"identity", toJson()}};
  return hash(kTargetOperationTokenDomain, token);
}

void V2TargetIdentityV2::requireBinding(const Uuid& operation, std::string_view token,
                                        std::string_view generation) const {
  // Both comparisons always run, so the time taken does not tell which one
  // failed; the two failures are the same error.
  const bool tokenMatches = constantTimeHexEqual(token, operationToken(operation));
  const bool generationMatches = constantTimeHexEqual(generation, generationDigest());
  if (!tokenMatches || !generationMatches) throw V2TargetTokenError(V2TargetTokenErrorCode::identityDrift);
}

bool isGuestTargetToken(std::string_view token) {
  return !token.empty() && token.size() <= kGuestTargetTokenMaxBytes &&
         std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

}  // namespace morve
