/*
 * Checks how a native observation of a USB disk becomes a V2TargetIdentityV2, and how that
 * identity yields its canonical JSON, its generation digest and its operation token. Most tests
 * take the valid observation from fixture(), alter it through a Change and pass the result to
 * fromNative(). The outcome is then either an identity whose output is compared, or a
 * V2TargetTokenError with the expected code. The digests hash exact bytes, so much of the checking
 * is about one disk having just one accepted spelling: sorted children, composed Unicode,
 * lowercase hex. The last test stands apart and covers the character rule of isGuestTargetToken().
 */
#include "core/target/target_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace morve {
namespace {

// Serial digest of "4C530001231119115142".
constexpr const char* kSerial = "155f8b3b8288d69415266cb4578a3a1cf816159214ef99cd8d0e24c9531710e9";
// Written in uppercase on purpose: OneIdentityBoundToTwoOperations parses the lowercase form again
// and expects the same token.
constexpr const char* kOperation = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";

// N is deduced from the array, so the field must be passed as an array and not as a pointer. Text
// of N or more bytes is cut at N and leaves no terminator, which fromNative() refuses.
template <std::size_t N>
void setText(char (&field)[N], std::string_view text) {
  // Clears the old text first. Without this, writing "Disk" over the fixture's model would leave
  // "Diskeme Pro/3.2" and so on, and a short name could leave bytes after its terminator.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Leaves child_count alone, so an entry set at or beyond the count is not part of the observation.
// The index is not checked and must stay below 24.
void setChild(v2_phaseb_target_observation& o, std::size_t index, std::string_view bsd, uint64_t registryID,
              uint64_t exactBytes) {
  setText(o.children[index].bsd, bsd);
  o.children[index].media_registry_id = registryID;
  o.children[index].exact_bytes = exactBytes;
}

// A 64 GB stick on sdb with two partitions, listed out of order.
v2_phaseb_target_observation fixture() {
  // Value initialization zeroes all fields, including the child entries that are not set below.
  v2_phaseb_target_observation o{};
  setText(o.whole_disk, "sdb");
  setText(o.usb_model, "Extreme Pro/3.2 \"Caf\u00e9\"");
  setText(o.serial_sha256, kSerial);
  o.media_registry_id = 4294970123u;
  // The largest 64-bit value shows that the ID stays unsigned and exact up to the JSON, where it
  // must read 18446744073709551615. It also means that a test cannot add 1 here without wrapping
  // to the refused 0.
  o.usb_registry_id = UINT64_MAX;
  o.usb_location_id = 337641472u;
  o.raw_rdev = 2064;
  o.block_rdev = 2064;
  o.exact_bytes = 62742792192u;
  o.logical_sector_bytes = 512;
  o.physical_sector_bytes = 4096;
  o.vendor_id = 0x0781;
  o.product_id = 0x5583;
  o.whole = o.external = o.removable = o.writable = o.nonvirtual = 1;
  o.child_count = 2;
  // sdb2 sits at index 0 and sdb1 at index 1. Tests that edit a child by index rely on this:
  // naming entry 0 "sdb1" makes a duplicate, for instance.
  setChild(o, 0, "sdb2", 4294970125u, 62473306112u);
  setChild(o, 1, "sdb1", 4294970124u, 268435456u);
  return o;
}

using Change = std::function<void(v2_phaseb_target_observation&)>;

// Starts from a new fixture on each call, so changes from different cases never add up.
v2_phaseb_target_observation changed(const Change& change) {
  v2_phaseb_target_observation o = fixture();
  change(o);
  return o;
}

// Throws when the change makes the observation invalid, which fails a test that does not expect
// it. Refusals are therefore tested with changed() and expectInvalid() instead.
V2TargetIdentityV2 identityOf(const Change& change) { return V2TargetIdentityV2::fromNative(changed(change)); }

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Dereferences the parse result unchecked, so kOperation has to remain a valid UUID.
Uuid operation() { return *Uuid::parse(kOperation); }

// Passes only if fromNative() throws V2TargetTokenError with the code invalidField. ADD_FAILURE
// does not end the test, so the remaining cases of a loop still run, and the label tells which one
// failed.
void expectInvalid(const v2_phaseb_target_observation& o, const std::string& label) {
  try {
    V2TargetIdentityV2::fromNative(o);
    ADD_FAILURE() << "accepted: " << label;
  } catch (const V2TargetTokenError& error) {
    EXPECT_EQ(error.code(), V2TargetTokenErrorCode::invalidField) << label;
  }
}

// Expects identityDrift for a malformed digest as well as for a well-formed one that does not
// match, so a caller sees a single code for both.
void expectDrift(const V2TargetIdentityV2& identity, const Uuid& op, std::string_view token,
                 std::string_view generation, const std::string& label) {
  try {
    identity.requireBinding(op, token, generation);
    ADD_FAILURE() << "bound: " << label;
  } catch (const V2TargetTokenError& error) {
    EXPECT_EQ(error.code(), V2TargetTokenErrorCode::identityDrift) << label;
  }
}

// Pairs one alteration with the text shown on failure. Each case should break a single rule,
// otherwise a refusal does not show which rule caused it.
struct Labelled {
  std::string label;
  Change change;
};

TEST(TargetToken, PinsCanonicalJsonAndBothDigests) {
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(fixture());
  EXPECT_EQ(identity.canonicalJson(),
            R"json({"blockRdev":2064,"children":[{"bsd":"sdb1","exactBytes":268435456,"registryID":4294970124},)json"
            R"json({"bsd":"sdb2","exactBytes":62473306112,"registryID":4294970125}],"exactBytes":62742792192,)json"
            R"json("external":true,"logicalSectorBytes":512,"mediaRegistryID":4294970123,"nonvirtual":true,)json"
            R"json("physicalSectorBytes":4096,"productID":21891,"protocolName":"USB","rawRdev":2064,)json"
            R"json("removable":true,"schemaVersion":2,)json"
            R"json("serialSHA256":"155f8b3b8288d69415266cb4578a3a1cf816159214ef99cd8d0e24c9531710e9",)json"
            R"json("usbLocationID":337641472,"usbModel":"Extreme Pro/3.2 \"Caf)json"
            "\u00e9"
            R"json(\"","usbRegistryID":18446744073709551615,"vendorID":1921,"whole":true,"wholeBSD":"sdb",)json"
            R"json("writable":true})json");
  // Computed outside this code: printf 'DOMAIN\0JSON' | sha256sum.
  EXPECT_EQ(identity.generationDigest(), "3eb9c7b42515deb5649709e499439e0a48a4d1e632050740156372a4a1c7e1c4");
  EXPECT_EQ(identity.operationToken(operation()),
            "f310ae7f812eeff43d36b6bf924e87693b437cda1bf7e240c48a8ded7c9cd553");
  EXPECT_NO_THROW(identity.requireBinding(operation(),
                                          "f310ae7f812eeff43d36b6bf924e87693b437cda1bf7e240c48a8ded7c9cd553",
                                          "3eb9c7b42515deb5649709e499439e0a48a4d1e632050740156372a4a1c7e1c4"));
}

TEST(TargetToken, AHolderOfTheJsonFormReadsBackTheWholeDiskItNames) {
  // The children are renamed along with the disk, since a partition that does not belong to the
  // named whole disk would make fromNative() throw.
  const Json written = identityOf([](auto& o) {
                         setText(o.whole_disk, "sdc");
                         setChild(o, 0, "sdc2", 4294970125u, 62473306112u);
                         setChild(o, 1, "sdc1", 4294970124u, 268435456u);
                       }).toJson();
  EXPECT_EQ(V2TargetIdentityV2::wholeDiskOf(written), "sdc");
  // Each of these must give no name and must not throw. The children alone would hint at "sdc",
  // but the name is taken only from a string under wholeBSD in an object.
  const std::vector<std::pair<std::string, Json>> unnamed = {
      {"no object", Json::array({written})},
      {"only the children", Json{{"children", written.at("children")}}},
      {"a name of another type", Json{{"wholeBSD", 2064}}},
      {"a null name", Json{{"wholeBSD", nullptr}}}};
  for (const auto& [label, value] : unnamed) {
    EXPECT_EQ(V2TargetIdentityV2::wholeDiskOf(value), std::nullopt) << label;
  }
}

TEST(TargetToken, DomainTextsAreDistinctFixedValues) {
  // The domain text is part of what gets hashed, so changing either one changes every digest made
  // with it. Being different, they keep a generation digest from matching an operation token.
  EXPECT_EQ(kTargetAttachmentGenerationDomain, "MORVE_TARGET_ATTACHMENT_GENERATION_V2");
  EXPECT_EQ(kTargetOperationTokenDomain, "MORVE_TARGET_OPERATION_TOKEN_V2");
}

TEST(TargetToken, TakesOverNativeFieldsAndFixedValues) {
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(fixture());
  EXPECT_EQ(identity.schemaVersion(), 2u);
  EXPECT_EQ(identity.protocolName(), "USB");
  EXPECT_EQ(identity.wholeDisk(), "sdb");
  EXPECT_EQ(identity.usbModel(), "Extreme Pro/3.2 \"Caf\u00e9\"");
  EXPECT_EQ(identity.serialSHA256(), kSerial);
  EXPECT_EQ(identity.vendorID(), 0x0781u);
  EXPECT_EQ(identity.productID(), 0x5583u);
  EXPECT_EQ(identity.usbLocationID(), 337641472u);
  EXPECT_EQ(identity.usbRegistryID(), UINT64_MAX);
  EXPECT_EQ(identity.mediaRegistryID(), 4294970123u);
  EXPECT_EQ(identity.rawRdev(), 2064u);
  EXPECT_EQ(identity.blockRdev(), 2064u);
  EXPECT_EQ(identity.exactBytes(), 62742792192u);
  EXPECT_EQ(identity.logicalSectorBytes(), 512u);
  EXPECT_EQ(identity.physicalSectorBytes(), std::optional<uint32_t>(4096));
  EXPECT_TRUE(identity.whole() && identity.external() && identity.removable() && identity.writable() &&
              identity.nonvirtual());
  // Expected in name order, the reverse of the fixture's listing.
  const std::vector<V2TargetChildV2> children = {{"sdb1", 4294970124u, 268435456u},
                                                 {"sdb2", 4294970125u, 62473306112u}};
  EXPECT_EQ(identity.children(), children);
}

TEST(TargetToken, RemovableEntersOperationTokenButNotGeneration) {
  const V2TargetIdentityV2 removable = identityOf([](auto&) {});
  // The two identities are unequal and have different tokens, yet share a generation, because the
  // generation covers only the attachment fields.
  const V2TargetIdentityV2 fixed = identityOf([](auto& o) { o.removable = 0; });
  EXPECT_FALSE(fixed.removable());
  EXPECT_NE(removable, fixed);
  EXPECT_NE(removable.operationToken(operation()), fixed.operationToken(operation()));
  EXPECT_EQ(removable.generationDigest(), fixed.generationDigest());
}

TEST(TargetToken, NativeFlagCountsOnlyWhenExactlyOne) {
  // A native flag is an integer and not a bool. Testing it for nonzero would turn 2 and -1 into
  // true; here they must read as false. For removable, false is a valid answer, so no error
  // follows.
  EXPECT_FALSE(identityOf([](auto& o) { o.removable = 2; }).removable());
  EXPECT_FALSE(identityOf([](auto& o) { o.removable = -1; }).removable());
  // These four flags must be true for a target, so a value that reads as false makes the whole
  // observation invalid. The lambdas capture the value by copy.
  for (const int32_t value : {0, 2, -1}) {
    const std::vector<Labelled> flags = {
        {"whole", [=](auto& o) { o.whole = value; }},
        {"external", [=](auto& o) { o.external = value; }},
        {"writable", [=](auto& o) { o.writable = value; }},
        {"nonvirtual", [=](auto& o) { o.nonvirtual = value; }},
    };
    for (const Labelled& flag : flags) expectInvalid(changed(flag.change), flag.label + "=" + std::to_string(value));
  }
}

TEST(TargetToken, ASourceMayBeWriteProtectedAndKeepsItsGeneration) {
  // The same observation is refused by fromNative() and accepted by fromNativeSource(). Only the
  // writable rule is relaxed: the loop below shows that whole, external and nonvirtual are still
  // required.
  const v2_phaseb_target_observation protectedStick = changed([](auto& o) { o.writable = 0; });
  expectInvalid(protectedStick, "never as a target");
  const V2TargetIdentityV2 source = V2TargetIdentityV2::fromNativeSource(protectedStick);
  EXPECT_FALSE(source.writable());
  // The write-protect state is not an attachment field, so the generation equals that of the
  // writable stick.
  EXPECT_EQ(source.generationDigest(), identityOf([](auto&) {}).generationDigest());
  EXPECT_TRUE(V2TargetIdentityV2::fromNativeSource(changed([](auto&) {})).writable());
  for (const Labelled& flag : std::vector<Labelled>{{"whole", [](auto& o) { o.whole = 0; }},
                                                    {"external", [](auto& o) { o.external = 0; }},
                                                    {"nonvirtual", [](auto& o) { o.nonvirtual = 0; }}}) {
    EXPECT_THROW(V2TargetIdentityV2::fromNativeSource(changed(flag.change)), V2TargetTokenError) << flag.label;
  }
}

TEST(TargetToken, PhysicalSectorSizeIsOptionalAndMultipleOf512) {
  // Zero means that the size is unknown. It becomes nullopt and the key is left out of the JSON,
  // rather than written as 0 or null.
  const V2TargetIdentityV2 absent = identityOf([](auto& o) { o.physical_sector_bytes = 0; });
  EXPECT_EQ(absent.physicalSectorBytes(), std::nullopt);
  EXPECT_EQ(absent.canonicalJson().find("physicalSectorBytes"), std::string::npos);
  EXPECT_FALSE(absent.toJson().contains("physicalSectorBytes"));
  // With the key gone, its sorted neighbours nonvirtual and productID must stand directly side by
  // side.
  EXPECT_NE(absent.canonicalJson().find(R"("nonvirtual":true,"productID":21891)"), std::string::npos);

  for (const uint32_t accepted : {512u, 4096u, 1048576u}) {
    const V2TargetIdentityV2 identity = identityOf([=](auto& o) { o.physical_sector_bytes = accepted; });
    // The comma after the number makes the match exact: without it, 512 would also be found in
    // 5120.
    EXPECT_NE(identity.canonicalJson().find("\"physicalSectorBytes\":" + std::to_string(accepted) + ","),
              std::string::npos);
  }
  // None is a multiple of 512. 520 is 8 over, 4095 is one short of 4096, and UINT32_MAX is one
  // short of 2 to the power of 32.
  for (const uint32_t refused : {1u, 256u, 520u, 4095u, UINT32_MAX}) {
    expectInvalid(changed([=](auto& o) { o.physical_sector_bytes = refused; }), std::to_string(refused));
  }
}

TEST(TargetToken, RefusesInvalidNumbers) {
  // Vendor and product IDs run from 1 to 65535, so both 0 and 65536 are tried, and the upper end
  // is accepted below. Adding 256 to the size leaves half a sector over.
  const std::vector<Labelled> cases = {
      {"logical sector 4096", [](auto& o) { o.logical_sector_bytes = 4096; }},
      {"logical sector 0", [](auto& o) { o.logical_sector_bytes = 0; }},
      {"size not a multiple of 512", [](auto& o) { o.exact_bytes = 62742792192u + 256; }},
      {"size 0", [](auto& o) { o.exact_bytes = 0; }},
      {"vendor 0", [](auto& o) { o.vendor_id = 0; }},
      {"vendor 65536", [](auto& o) { o.vendor_id = 65536; }},
      {"product 0", [](auto& o) { o.product_id = 0; }},
      {"product 65536", [](auto& o) { o.product_id = 65536; }},
      {"usb location 0", [](auto& o) { o.usb_location_id = 0; }},
      {"usb registry 0", [](auto& o) { o.usb_registry_id = 0; }},
      {"media registry 0", [](auto& o) { o.media_registry_id = 0; }},
      {"raw rdev 0", [](auto& o) { o.raw_rdev = 0; }},
      {"block rdev 0", [](auto& o) { o.block_rdev = 0; }},
  };
  for (const Labelled& c : cases) expectInvalid(changed(c.change), c.label);
  EXPECT_NO_THROW(identityOf([](auto& o) { o.vendor_id = o.product_id = 65535; }));
}

TEST(TargetToken, AcceptsTwentyFourChildrenAndRefusesTwentyFive) {
  auto full = [](auto& o) {
    o.child_count = 24;
    for (std::size_t i = 0; i < 24; ++i) setChild(o, i, "sdb" + std::to_string(i + 1), 1000 + i, 512 * (i + 1));
  };
  // Names sort as bytes and not as numbers, so the order is sdb1, sdb10 to sdb19, sdb2, sdb20 to
  // sdb24, then sdb3 to sdb9. That puts sdb10 second and sdb9 last.
  const V2TargetIdentityV2 identity = identityOf(full);
  ASSERT_EQ(identity.children().size(), 24u);
  EXPECT_EQ(identity.children().front().bsd, "sdb1");
  EXPECT_EQ(identity.children()[1].bsd, "sdb10");
  EXPECT_EQ(identity.children().back().bsd, "sdb9");

  // The array holds 24: a larger count is refused before anything is read.
  for (const std::size_t count : {std::size_t{25}, SIZE_MAX}) {
    expectInvalid(changed([&](auto& o) {
                    // Has to run before the count is set, because it writes child_count = 24
                    // itself.
                    full(o);
                    o.child_count = count;
                  }),
                  "child_count " + std::to_string(count));
  }
}

TEST(TargetToken, SortsChildrenByNameBytesSoListingOrderDoesNotMatter) {
  auto listed = [](std::vector<std::string> names) {
    return identityOf([&](auto& o) {
      o.child_count = names.size();
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        // Registry ID and size come from the name and not from the position, so a partition looks
        // the same in any listing. For example, sdb1 gets 7000 + 400 + 49 = 7449 and sdb10 gets
        // 7000 + 500 + 48 = 7548. Values based on the index would make the two identities differ
        // for a reason other than order.
        setChild(o, i, n, 7000 + n.size() * 100 + static_cast<uint64_t>(n.back()), 1048576 * n.size());
      }
    });
  };
  const V2TargetIdentityV2 a = listed({"sdb2", "sdb10", "sdb1"});
  const V2TargetIdentityV2 b = listed({"sdb1", "sdb2", "sdb10"});
  std::vector<std::string> stored;
  for (const V2TargetChildV2& child : a.children()) stored.push_back(child.bsd);
  EXPECT_EQ(stored, (std::vector<std::string>{"sdb1", "sdb10", "sdb2"}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.canonicalJson(), b.canonicalJson());
  EXPECT_EQ(a.operationToken(operation()), b.operationToken(operation()));
  EXPECT_NE(a.canonicalJson().find(R"("children":[{"bsd":"sdb1",)"), std::string::npos);
  // An empty list is valid and is still written as an empty array, even though the fixture's
  // entries remain in the native array behind a count of 0.
  EXPECT_NE(listed({}).canonicalJson().find(R"("children":[],)"), std::string::npos);
}

TEST(TargetToken, RefusesBadChildren) {
  // Entry 0 is sdb2 and entry 1 is sdb1. A valid child name is the whole disk's name followed
  // directly by a number without a leading zero. That is why sdba1 fails although it begins with
  // "sdb": the next character is a letter.
  const std::vector<Labelled> cases = {
      {"duplicate name", [](auto& o) { setChild(o, 0, "sdb1", 4294970125u, 512); }},
      {"partition of a longer disk name", [](auto& o) { setChild(o, 0, "sdba1", 4294970125u, 512); }},
      {"partition of another disk", [](auto& o) { setChild(o, 0, "sdc2", 4294970125u, 512); }},
      {"the whole disk itself", [](auto& o) { setChild(o, 0, "sdb", 4294970125u, 512); }},
      {"leading zero", [](auto& o) { setChild(o, 0, "sdb02", 4294970125u, 512); }},
      {"suffix after number", [](auto& o) { setChild(o, 0, "sdb2a", 4294970125u, 512); }},
      {"registry ID 0", [](auto& o) { o.children[0].media_registry_id = 0; }},
      {"size 0", [](auto& o) { o.children[1].exact_bytes = 0; }},
      {"name empty", [](auto& o) { setText(o.children[0].bsd, ""); }},
  };
  for (const Labelled& c : cases) expectInvalid(changed(c.change), c.label);
  // Entries beyond the count are never read.
  EXPECT_NO_THROW(identityOf([](auto& o) { setChild(o, 2, "junk", 0, 0); }));
}

TEST(TargetToken, ModelRules) {
  const std::vector<Labelled> refused = {
      {"only spaces", [](auto& o) { setText(o.usb_model, "   "); }},
      {"only blanks of other kinds", [](auto& o) { setText(o.usb_model, "\u00a0\u3000 "); }},
      {"tab", [](auto& o) { setText(o.usb_model, "USB\tDisk"); }},
      {"line feed", [](auto& o) { setText(o.usb_model, "USB Disk\n"); }},
      {"delete", [](auto& o) { setText(o.usb_model, "USB\x7f"); }},
      {"zero width space (Cf)", [](auto& o) { setText(o.usb_model, "USB\u200bDisk"); }},
      {"byte order mark (Cf)", [](auto& o) { setText(o.usb_model, "\ufeffUSB"); }},
      // 85 x U+0958 fill 255 bytes but have no composed form: 510 bytes in NFC.
      {"over 255 bytes once in NFC", [](auto& o) {
         // U+0958 takes three bytes, but NFC turns it into U+0915 U+093C, which takes six. The
         // input thus fits the limit and only the normalized text exceeds it, which shows that the
         // length is checked after normalization.
         std::string model;
         for (int i = 0; i < 85; ++i) model += "\u0958";
         setText(o.usb_model, model);
       }},
  };
  for (const Labelled& c : refused) expectInvalid(changed(c.change), c.label);

  // The limit is inclusive: exactly 255 bytes are accepted.
  const V2TargetIdentityV2 longest = identityOf([](auto& o) { setText(o.usb_model, std::string(255, 'M')); });
  EXPECT_EQ(longest.usbModel().size(), 255u);
  // Blanks are only tested for, never removed.
  EXPECT_EQ(identityOf([](auto& o) { setText(o.usb_model, " Disk\u00a0"); }).usbModel(), " Disk\u00a0");
}

TEST(TargetToken, ModelQuoteIsEscapedAndSlashIsNot) {
  const V2TargetIdentityV2 identity = identityOf([](auto& o) { setText(o.usb_model, R"(Disk "Pro"/2 \ x)"); });
  // The quote and the backslash must be escaped in JSON. Escaping a slash is optional there, so
  // the choice has to be fixed: writing it as \/ would give other bytes and another digest.
  EXPECT_NE(identity.canonicalJson().find(R"("usbModel":"Disk \"Pro\"/2 \\ x")"), std::string::npos)
      << identity.canonicalJson();
}

TEST(TargetToken, DecomposedModelIsStoredAndHashedComposed) {
  const V2TargetIdentityV2 composed = identityOf([](auto& o) { setText(o.usb_model, "Caf\u00e9 \uac01"); });
  // The accent arrives as "e" plus U+0301 and the Hangul syllable as three separate jamo. Both
  // must compose, the jamo to U+AC01, or one model text could give two identities depending on how
  // it was encoded.
  const V2TargetIdentityV2 decomposed =
      identityOf([](auto& o) { setText(o.usb_model, "Cafe\u0301 \u1100\u1161\u11a8"); });
  EXPECT_EQ(decomposed.usbModel(), "Caf\u00e9 \uac01");
  EXPECT_EQ(composed, decomposed);
  EXPECT_EQ(composed.operationToken(operation()), decomposed.operationToken(operation()));
}

TEST(TargetToken, RefusesMalformedFixedWidthTexts) {
  struct Field {
    std::string label;
    // Returns the start of the array as a pointer, which loses its length, so size has to carry
    // the length of the same field.
    std::function<char*(v2_phaseb_target_observation&)> bytes;
    std::size_t size;
  };
  const std::vector<Field> fields = {
      {"bsd", [](auto& o) { return o.whole_disk; }, V2_PHASEB_NAME_BYTES},
      {"usb_model", [](auto& o) { return o.usb_model; }, V2_PHASEB_MODEL_BYTES},
      {"serial_sha256", [](auto& o) { return o.serial_sha256; }, V2_PHASEB_DIGEST_BYTES},
      {"child bsd", [](auto& o) { return o.children[0].bsd; }, V2_PHASEB_NAME_BYTES},
  };
  // Applied to each field in turn, 16 combinations in all. 0xff cannot occur anywhere in UTF-8, so
  // that case does not depend on the bytes around it.
  const std::vector<std::pair<std::string, std::function<void(char*, std::size_t)>>> faults = {
      {"no terminator", [](char* f, std::size_t n) { std::memset(f, 'a', n); }},
      {"empty", [](char* f, std::size_t) { f[0] = 0; }},
      {"byte after terminator", [](char* f, std::size_t n) { f[n - 1] = 'x'; }},
      {"invalid UTF-8", [](char* f, std::size_t) { f[1] = static_cast<char>(0xff); }},
  };
  for (const Field& field : fields) {
    for (const auto& [label, fault] : faults) {
      // A new fixture for each combination, so an earlier fault cannot be what causes the refusal.
      v2_phaseb_target_observation o = fixture();
      fault(field.bytes(o), field.size);
      expectInvalid(o, field.label + ": " + label);
    }
  }
}

TEST(TargetToken, RefusesMalformedNamesAndSerial) {
  // The uppercase serial names the same digest, but is refused and not converted, since the text
  // enters the JSON and both hashes as it stands.
  const std::vector<Labelled> cases = {
      {"partition as whole disk", [](auto& o) { setText(o.whole_disk, "sdb1"); }},
      {"macOS name", [](auto& o) { setText(o.whole_disk, "disk4"); }},
      {"device path", [](auto& o) { setText(o.whole_disk, "/dev/sdb"); }},
      {"uppercase serial", [](auto& o) { setText(o.serial_sha256, upper(kSerial)); }},
      {"63-character serial", [](auto& o) { setText(o.serial_sha256, std::string(kSerial).substr(0, 63)); }},
      {"non-hex serial", [](auto& o) { setText(o.serial_sha256, std::string(64, 'g')); }},
  };
  for (const Labelled& c : cases) expectInvalid(changed(c.change), c.label);
}

TEST(TargetToken, MakeRefusesWhatNativeTextCannotCarry) {
  // A minimal valid set: the smallest numbers allowed, no children, no physical sector size. It
  // must pass first, so that each refusal below comes from the one field changed.
  V2TargetIdentityV2::Fields fields{.wholeDisk = "sdb",
                                    .usbModel = "Disk",
                                    .serialSHA256 = kSerial,
                                    .vendorID = 1,
                                    .productID = 1,
                                    .usbLocationID = 1,
                                    .usbRegistryID = 1,
                                    .mediaRegistryID = 1,
                                    .rawRdev = 1,
                                    .blockRdev = 1,
                                    .exactBytes = 512,
                                    .logicalSectorBytes = 512,
                                    .physicalSectorBytes = std::nullopt,
                                    .whole = true,
                                    .external = true,
                                    .removable = false,
                                    .writable = true,
                                    .nonvirtual = true,
                                    .children = {}};
  EXPECT_NO_THROW(V2TargetIdentityV2::make(fields));
  // make() takes strings and a vector, which can hold what the fixed native arrays cannot, so it
  // has to check these limits itself. The explicit length 5 keeps the text after the zero byte,
  // which a plain literal would lose. The model ending in \xc3 breaks off within a two-byte
  // character.
  const std::vector<std::pair<std::string, std::function<void(V2TargetIdentityV2::Fields&)>>> cases = {
      {"invalid UTF-8 model", [](auto& f) { f.usbModel = "Disk \xc3"; }},
      {"model of 256 bytes", [](auto& f) { f.usbModel = std::string(256, 'M'); }},
      {"model with a zero byte", [](auto& f) { f.usbModel = std::string("Di\0sk", 5); }},
      {"25 children", [](auto& f) {
         for (int i = 1; i <= 25; ++i) f.children.push_back({"sdb" + std::to_string(i), 1, 512});
       }},
  };
  for (const auto& [label, change] : cases) {
    V2TargetIdentityV2::Fields broken = fields;
    change(broken);
    EXPECT_THROW(V2TargetIdentityV2::make(broken), V2TargetTokenError) << label;
  }
}

TEST(TargetToken, OneIdentityBoundToTwoOperations) {
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(fixture());
  const Uuid first = operation();
  // Differs from the first operation only in its last digit, which is enough to change the token.
  const Uuid second = *Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3302");
  EXPECT_NE(identity.operationToken(first), identity.operationToken(second));
  EXPECT_EQ(identity.operationToken(first), identity.operationToken(*Uuid::parse(first.lowercase())));
  const std::string generation = identity.generationDigest();
  EXPECT_NO_THROW(identity.requireBinding(second, identity.operationToken(second), generation));
  // The generation is right here, so the refusal rests on the token alone: a token made for one
  // operation does not bind another.
  expectDrift(identity, first, identity.operationToken(second), generation, "token of the other operation");
}

TEST(TargetToken, RequireBindingRefusesAnythingButTheExactLowercaseDigests) {
  const V2TargetIdentityV2 identity = V2TargetIdentityV2::fromNative(fixture());
  const std::string token = identity.operationToken(operation());
  const std::string generation = identity.generationDigest();
  std::string flipped = token;
  // Changes the last character to another valid hex digit, whatever it was. The fixture's token
  // ends in 3, so it becomes 0. The result is still 64 lowercase hex characters and can fail only
  // by comparison.
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  const std::string otherGeneration = identityOf([](auto& o) { o.raw_rdev = 2065; }).generationDigest();

  // Either value being wrong is enough for a refusal. In the swapped case both are genuine digests
  // of this identity, each in the other's place.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"uppercase token", upper(token), generation},
      {"63-character token", token.substr(0, 63), generation},
      {"65-character token", token + "0", generation},
      {"empty token", "", generation},
      {"last character differs", flipped, generation},
      {"uppercase generation", token, upper(generation)},
      {"empty generation", token, ""},
      {"other generation", token, otherGeneration},
      {"swapped", generation, token},
  };
  for (const auto& [label, boundToken, boundGeneration] : cases) {
    expectDrift(identity, operation(), boundToken, boundGeneration, label);
  }
  // The unaltered pair still binds, so the refusals above come from the altered texts.
  EXPECT_NO_THROW(identity.requireBinding(operation(), token, generation));
}

TEST(TargetToken, GenerationCoversExactlyTheSixAttachmentFields) {
  const V2TargetIdentityV2 base = V2TargetIdentityV2::fromNative(fixture());
  // One field is changed at a time, and both digests must react. The USB registry ID is counted
  // down because it starts at UINT64_MAX: adding 1 would wrap to 0, which fromNative() refuses.
  const std::vector<Labelled> attachment = {
      {"serial", [](auto& o) { setText(o.serial_sha256, std::string(64, 'a')); }},
      {"usb location", [](auto& o) { o.usb_location_id += 1; }},
      {"usb registry", [](auto& o) { o.usb_registry_id -= 1; }},
      {"media registry", [](auto& o) { o.media_registry_id += 1; }},
      {"raw rdev", [](auto& o) { o.raw_rdev += 1; }},
      {"block rdev", [](auto& o) { o.block_rdev += 1; }},
  };
  for (const Labelled& c : attachment) {
    const V2TargetIdentityV2 other = identityOf(c.change);
    EXPECT_NE(other.generationDigest(), base.generationDigest()) << c.label;
    EXPECT_NE(other.operationToken(operation()), base.operationToken(operation())) << c.label;
  }
  // These change the identity and its token but not the generation. Each altered observation must
  // still be valid, so the disk size grows by a whole 512 bytes. A partition's size may grow by a
  // single byte, as it need not be a multiple of 512.
  const std::vector<Labelled> rest = {
      {"model", [](auto& o) { setText(o.usb_model, "Other"); }},
      {"vendor", [](auto& o) { o.vendor_id = 1; }},
      {"product", [](auto& o) { o.product_id = 1; }},
      {"size", [](auto& o) { o.exact_bytes += 512; }},
      {"physical sector", [](auto& o) { o.physical_sector_bytes = 0; }},
      {"removable", [](auto& o) { o.removable = 0; }},
      {"partition size", [](auto& o) { o.children[0].exact_bytes += 1; }},
      {"partition registry", [](auto& o) { o.children[1].media_registry_id += 1; }},
      {"partition removed", [](auto& o) { o.child_count = 1; }},
      {"partition name", [](auto& o) { setText(o.children[0].bsd, "sdb3"); }},
      {"whole disk name", [](auto& o) {
         // All three names change together, because sdb partitions under sdc would be refused. The
         // rules are applied only after the whole change has run.
         setText(o.whole_disk, "sdc");
         setText(o.children[0].bsd, "sdc2");
         setText(o.children[1].bsd, "sdc1");
       }},
  };
  for (const Labelled& c : rest) {
    const V2TargetIdentityV2 other = identityOf(c.change);
    EXPECT_EQ(other.generationDigest(), base.generationDigest()) << c.label;
    EXPECT_NE(other.operationToken(operation()), base.operationToken(operation())) << c.label;
    EXPECT_NE(other, base) << c.label;
  }
}

TEST(TargetToken, ErrorCaseNames) {
  EXPECT_STREQ(name(V2TargetTokenErrorCode::invalidField), "invalidField");
  EXPECT_STREQ(name(V2TargetTokenErrorCode::unsupportedVersion), "unsupportedVersion");
  EXPECT_STREQ(name(V2TargetTokenErrorCode::identityDrift), "identityDrift");
  // what() gives just the case name, the same text as name().
  EXPECT_STREQ(V2TargetTokenError(V2TargetTokenErrorCode::identityDrift).what(), "identityDrift");
}

// The inspection guest's name for its disk: on its kernel command line and
// as the disk's 20-byte serial.
TEST(GuestTargetToken, OneWordOfAtMostTwentyPlainCharacters) {
  // Letters, digits, "_" and "-" are allowed, 1 to 20 of them. A space would end the word on a
  // kernel command line and start another parameter. "ALPHA_1 init=/bin/sh" is exactly 20
  // characters long, so it is refused for its characters and not for its length.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ALPHA_6b1f0e2d3c4a", true},
      {"a-Z_09", true},
      {std::string(20, 'x'), true},
      {std::string(21, 'x'), false},
      {"", false},
      {"ALPHA 1", false},
      {"ALPHA_1 init=/bin/sh", false},
      {"ALPHA=1", false},
      {"ALPHA.1", false},
      {"ALPHA/1", false},
      {"ALPHA\n1", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& [token, accepted] : cases) EXPECT_EQ(isGuestTargetToken(token), accepted) << token;
}

}  // namespace
}  // namespace morve
