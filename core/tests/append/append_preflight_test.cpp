// The judgement of an existing target before an append: the strict
// existing-metadata listing, the source's DCP identifiers from its
// registered documents, the identifier and name collisions, the inspector's
// listing block and free-space line read as whole lines, and the capacity
// bound down to one block and one inode.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/append/append_durable.h"
#include "core/append/append_preflight.h"
#include "core/capacity/capacity_assessment.h"
#include "core/model/broker_error.h"
#include "platform/testing/temporary_folder.h"
#include "platform/xpc_record.h"

namespace morve {
namespace {

// The identifiers are written with lowercase hexadecimal digits, the form in which the reader
// under test returns them. The cases build capital-digit variants from them to show that letter
// case in the digits does not hide a match.
constexpr std::string_view kRoot = "Feature_FTR";
constexpr std::string_view kCplId = "urn:uuid:0a1b2c3d-0000-4000-8000-00000000c9f1";
constexpr std::string_view kPklId = "urn:uuid:0a1b2c3d-0000-4000-8000-00000000b7e2";
constexpr std::string_view kAssetId = "urn:uuid:0a1b2c3d-0000-4000-8000-00000000a5d3";

// Produces the path field of a record, two lowercase digits per byte, so "J" (0x4a) becomes "4a".
// Lowercase matters: a listing with "4A" is among the refused ones below.
std::string hexOf(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up positive. Where char is signed, 0xCC would otherwise be
    // -52, and shifting it would give a negative index into the digits.
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return hex;
}

// One record with the numbers a guest would print for a folder.
std::string record(std::string_view path, std::string_view kind = "D") {
  // Eleven fields parted by bars, which withField below counts from zero: the type, the path, the
  // kind, then eight numbers. The numbers at 3 and 8 must not be zero, and the last two are
  // signed, so they may go below zero.
  return "M|" + hexOf(path) + "|" + std::string(kind) + "|12|4096|0|0|16877|2|1700000000|1700000001";
}

// Each record ends in its own line feed, including the last, because a listing without the final
// one is refused. With no records the result is the bare header, which is a valid listing of an
// empty target.
std::string listingOf(const std::vector<std::string>& records) {
  std::string listing = "MORVE_EXISTING_METADATA_V1\n";
  for (const std::string& each : records) listing += each + "\n";
  return listing;
}

// Turns a refusal into its code so that a test can compare it. An exception of another type is not
// caught here and fails the test by itself, so it cannot pass for a refusal.
V2BrokerErrorCode refusalOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const V2BrokerError& error) {
    return error.code();
  }
  // FAIL() returns from its function without a value and so cannot be used here. The failure is
  // recorded instead, and the code returned next is one that no case in these tests expects, so
  // the caller's comparison fails too.
  ADD_FAILURE() << "no refusal";
  return V2BrokerErrorCode::targetUnmountFailed;
}

V2BrokerErrorCode listingRefusal(const std::string& listing) {
  return refusalOf([&] { AppendPreflight::metadataPaths(asBytes(listing)); });
}

// A listing of exactly `size` bytes: the header and one file record whose
// path is as long as it takes.
std::string listingOfSize(std::size_t size) {
  const std::string header = "MORVE_EXISTING_METADATA_V1\n";
  // Hexadecimal adds two characters per path byte, so the path alone can reach only every second
  // size. A number of one or two digits shifts the fixed part by one to suit either parity. The
  // fixed part is 53 or 54 bytes: for 2097152 bytes the difference to 53 is odd, so "10" is taken
  // and the path gets (2097152 - 54) / 2 = 1048549 bytes.
  for (const std::string_view size5 : {"0", "10"}) {
    const std::string tail = "|F|12|" + std::string(size5) + "|0|0|33188|1|0|0\n";
    // The 2 stands for the "M|" before the path. The requested size must be at least this sum,
    // since the unsigned subtraction below would wrap round otherwise.
    const std::size_t fixed = header.size() + 2 + tail.size();
    if ((size - fixed) % 2 == 0) return header + "M|" + hexOf(std::string((size - fixed) / 2, 'n')) + tail;
  }
  // Not reached for sizes large enough: the two fixed lengths differ by one, so one of them leaves
  // an even remainder.
  return {};
}

TEST(AppendPreflightListing, AcceptsTheListingFormAndReturnsPathsInRecordOrder) {
  // The accent is a separate combining character here. The expected result holds the same bytes,
  // so the reader must return a path as it was written, although it compares names in a normalised
  // form when it looks for duplicates.
  const std::string decomposed = "Cine\xCC\x81";  // "Cine" and U+0301
  EXPECT_EQ(AppendPreflight::metadataPaths(asBytes(listingOf({}))), std::vector<std::string>{});
  // The records sit at the edges of what is allowed: lost+found below the top level, zeros in the
  // fields that permit them, and the lowest signed 64-bit number in the last field.
  const std::string listing = listingOf({record("Trailer_TLR"), record("Trailer_TLR/lost+found", "F"),
                                         record(decomposed), "M|" + hexOf("Trailer_TLR/a.mxf") +
                                                                 "|F|7|0|0|0|0|1|-12|-9223372036854775808"});
  EXPECT_EQ(AppendPreflight::metadataPaths(asBytes(listing)),
            (std::vector<std::string>{"Trailer_TLR", "Trailer_TLR/lost+found", decomposed, "Trailer_TLR/a.mxf"}));
  const std::string largest = listingOfSize(kAppendListingMaxBytes);
  // The helper's sizes are asserted first, so that the limit is tested at exactly its last
  // accepted byte. The size one above is checked here as well because the refusal test below
  // relies on it.
  ASSERT_EQ(largest.size(), kAppendListingMaxBytes);
  ASSERT_EQ(listingOfSize(kAppendListingMaxBytes + 1).size(), kAppendListingMaxBytes + 1);
  EXPECT_EQ(AppendPreflight::metadataPaths(asBytes(largest)).size(), 1u);
}

TEST(AppendPreflightListing, RefusesEveryDepartureFromTheForm) {
  const std::string good = record("Trailer_TLR");
  // Rebuilds the good record with one field exchanged, so a refusal can be put down to that field
  // alone. withField(2, "L"), for example, gives the same line with kind L instead of D.
  const auto withField = [&](std::size_t index, const std::string& value) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    // The start has to move past the bar before the next search, which begins from it. The loop
    // stores the text before each bar, and the piece after the last bar is added once it ends.
    for (std::size_t at = good.find('|'); at != std::string::npos; start = at + 1, at = good.find('|', start)) {
      fields.push_back(good.substr(start, at - start));
    }
    fields.push_back(good.substr(start));
    fields[index] = value;
    std::string line = fields[0];
    for (std::size_t i = 1; i < fields.size(); ++i) line += "|" + fields[i];
    return listingOf({line});
  };
  // Each listing departs from a form that the test above accepts. Some values lie just past a
  // limit: 18446744073709551616 is 2^64, and -9223372036854775809 is one below the signed range.
  // The repeated path differs in kind, which does not make it another path. In the last case é is
  // written once as a single character and once as e with a combining accent, and the two count as
  // the same name.
  const struct {
    const char* name;
    std::string listing;
  } cases[] = {
      {"empty", ""},
      {"one byte over 2 MiB", listingOfSize(kAppendListingMaxBytes + 1)},
      {"no final line feed", listingOf({good}).substr(0, listingOf({good}).size() - 1)},
      {"carriage returns", "MORVE_EXISTING_METADATA_V1\r\n" + good + "\r\n"},
      {"an empty line between records", listingOf({good, "", record("Other")})},
      {"another header", "MORVE_EXISTING_METADATA_V2\n" + good + "\n"},
      {"invalid UTF-8 outside any path", listingOf({good + "\xff"})},
      {"ten fields", listingOf({good.substr(0, good.rfind('|'))})},
      {"twelve fields", listingOf({good + "|0"})},
      {"another record type", withField(0, "N")},
      {"another kind", withField(2, "L")},
      {"uppercase hexadecimal", withField(1, "4A")},
      {"odd-length hexadecimal", withField(1, "4a6")},
      {"empty path field", withField(1, "")},
      {"hexadecimal of invalid UTF-8", withField(1, hexOf("a\xc3"))},
      {"absolute path", listingOf({record("/Trailer_TLR")})},
      {"two slashes in a row", listingOf({record("Trailer_TLR//a")})},
      {"a final slash", listingOf({record("Trailer_TLR/")})},
      {"a dot component", listingOf({record("Trailer_TLR/./a")})},
      {"a dot-dot component", listingOf({record("Trailer_TLR/../a")})},
      {"a control character", listingOf({record("Trailer\tTLR")})},
      {"a delete character", listingOf({record("Trailer\x7fTLR")})},
      {"lost+found at the top", listingOf({record("lost+found/a")})},
      {"an unfinished append's staging", listingOf({record(".morve-append-1234/a")})},
      {"zero in the fourth field", withField(3, "0")},
      {"zero in the ninth field", withField(8, "0")},
      {"a number beyond 2^64 - 1", withField(4, "18446744073709551616")},
      {"a number of 21 digits", withField(7, "100000000000000000000")},
      {"a signed number in an unsigned field", withField(5, "-1")},
      {"a plus sign", withField(9, "+5")},
      {"an empty signed field", withField(10, "")},
      {"a signed number below the range", withField(10, "-9223372036854775809")},
      {"the same path twice", listingOf({good, record("Trailer_TLR", "F")})},
      {"precomposed and decomposed twice", listingOf({record("Cin\xC3\xA9"), record("Cine\xCC\x81")})},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(listingRefusal(each.listing), V2BrokerErrorCode::bindingDrift) << each.name;
  }
}

// A source of one composition: its documents registered, the reference
// naming each with its size and digest.
struct Source {
  std::string root{kRoot};
  // Keys are file names below the root. The CPL carries two Id elements: the first is no UUID and
  // must be left out, and the second has capital digits that must come back in lowercase. The reel
  // is listed in the reference but is not read for identifiers.
  std::map<std::string, std::string> documents = {
      {"ASSETMAP.xml", "<AssetMap><Id>" + std::string(kAssetId) + "</Id></AssetMap>"},
      {"CPL_feature.xml", "<CompositionPlaylist><Id>URN:UUID:ignored</Id><Id>urn:uuid:0A1B2C3D-0000-4000-8000-"
                          "00000000C9F1</Id></CompositionPlaylist>"},
      {"PKL_feature.xml", "<PackingList><Id>" + std::string(kPklId) + "</Id></PackingList>"},
      {"reel1.mxf", "not a document"},
  };
  // Runs last, on the finished reference, and leaves the registered bytes alone. A case can thus
  // make the two disagree, whereas a change to the documents map reaches both sides and keeps them
  // in step.
  std::function<void(Json& reference)> edit = [](Json&) {};
  // No such folder is expected to exist, so the tests that succeed with this default also show
  // that the source need not be present.
  std::string sourcePath = "/nonexistent-source";

  // Sizes and digests are computed from the documents as they are at the time of the call. A
  // document spoilt in the map, such as the CPL with a stray 0xff byte, therefore still matches
  // its entry, and the refusal comes from its content.
  Json reference() const {
    Json entries = Json::array({{{"path", root}, {"type", "directory"}, {"size_bytes", 0}}});
    for (const auto& [name, text] : documents) {
      entries.push_back({{"path", root + "/" + name},
                         {"type", "regular_file"},
                         {"size_bytes", text.size()},
                         {"sha256", appendDigest(asBytes(text))}});
    }
    Json document = {{"source_roots", Json::array({{{"source_path", sourcePath}, {"destination_root", root}}})},
                     {"included", {{"entries", entries}}}};
    edit(document);
    return document;
  }
  std::string referenceText() const { return reference().dump(); }
  // The keys are spelled exactly like the entry paths in the reference, root and slash included,
  // since the path is what links an entry to its registered bytes.
  AppendRegisteredDocuments registered() const {
    AppendRegisteredDocuments bytes;
    for (const auto& [name, text] : documents) bytes[root + "/" + name] = toBytes(text);
    return bytes;
  }
  std::set<std::string> identifiers() const {
    return AppendPreflight::sourceIdentifiers(asBytes(referenceText()), registered());
  }
};

// Returns a reference into the document, so an assignment to the result changes it in place. Each
// path is read as text during the search, so a lookup has to come before a path is turned into
// another type.
Json& entryNamed(Json& reference, std::string_view name) {
  for (Json& entry : reference["included"]["entries"]) {
    if (entry["path"].get<std::string>().ends_with(name)) return entry;
  }
  // A logic_error is not a broker refusal, so refusalOf lets it through and a misspelt name in a
  // case fails the test instead of looking like the expected result.
  throw std::logic_error("no such entry");
}

TEST(AppendPreflightSource, GathersLowercasedIdentifiersOfTheRegisteredDocuments) {
  EXPECT_EQ(Source{}.identifiers(),
            (std::set<std::string>{std::string(kAssetId), std::string(kCplId), std::string(kPklId)}));

  Source preferred;
  // Moves the matching digest to structure_sha256 and overwrites sha256, which then no longer fits
  // the document. Finding all three identifiers proves that the structure digest was the one
  // compared.
  preferred.edit = [](Json& reference) {
    Json& entry = entryNamed(reference, "CPL_feature.xml");
    entry["structure_sha256"] = entry["sha256"];
    entry["sha256"] = std::string(64, '0');
  };
  EXPECT_EQ(preferred.identifiers().size(), 3u) << "the structure digest comes first";
}

TEST(AppendPreflightSource, ReadsOnlyTheRegisteredBytesNeverTheSourceFolder) {
  testing::TemporaryFolder folder;
  Source source;
  source.sourcePath = folder.path().string();
  // Each temporary stream is closed at the end of its statement, so the files are complete on disk
  // before the call. The folder then holds exactly the bytes the reference describes.
  for (const auto& [name, text] : source.documents) std::ofstream(folder.path() / name) << text;
  const std::string reference = source.referenceText();
  AppendRegisteredDocuments registered = source.registered();
  // The reference still lists the packing list and a correct copy lies in the source folder, so a
  // reader that fell back to the disk would succeed here.
  registered.erase(std::string(kRoot) + "/PKL_feature.xml");
  EXPECT_EQ(refusalOf([&] { AppendPreflight::sourceIdentifiers(asBytes(reference), registered); }),
            V2BrokerErrorCode::bindingDrift);
}

TEST(AppendPreflightSource, RefusesAReferenceOrDocumentThatDoesNotBind) {
  using Code = V2BrokerErrorCode;
  // The inner lambda captures the key by value because it runs later, inside reference(), when the
  // call that made it has long returned.
  const auto remove = [](const char* key) { return [=](Json& reference) { reference.erase(key); }; };
  // Two codes are told apart. bindingDrift stands for a reference that is malformed or disagrees
  // with the registered bytes. invalidRequest stands for a document with no size or one over the
  // limit, and for a source that yields no identifier. The size 16777217 is 16 MiB plus one byte
  // and also differs from the registered size, yet the code is invalidRequest, so the limit is
  // judged before the comparison.
  const struct {
    const char* name;
    std::function<void(Source&)> change;
    Code code;
  } cases[] = {
      {"no source roots", [&](Source& s) { s.edit = remove("source_roots"); }, Code::bindingDrift},
      {"two source roots",
       [](Source& s) { s.edit = [](Json& r) { r["source_roots"].push_back(r["source_roots"][0]); }; },
       Code::bindingDrift},
      {"a destination root that is no text",
       [](Source& s) { s.edit = [](Json& r) { r["source_roots"][0]["destination_root"] = 7; }; }, Code::bindingDrift},
      {"no source path", [](Source& s) { s.edit = [](Json& r) { r["source_roots"][0].erase("source_path"); }; },
       Code::bindingDrift},
      {"no included entries", [&](Source& s) { s.edit = remove("included"); }, Code::bindingDrift},
      {"a file outside the destination root",
       [](Source& s) {
         // The reel is not one of the documents read for identifiers, so this shows that the check
         // of paths against the destination root reaches beyond those documents.
         s.edit = [](Json& r) { entryNamed(r, "reel1.mxf")["path"] = "Elsewhere/reel1.mxf"; };
       },
       Code::bindingDrift},
      {"a file whose path is no text",
       [](Source& s) { s.edit = [](Json& r) { entryNamed(r, "reel1.mxf")["path"] = 1; }; }, Code::bindingDrift},
      {"a document without a size",
       [](Source& s) { s.edit = [](Json& r) { entryNamed(r, "PKL_feature.xml").erase("size_bytes"); }; },
       Code::invalidRequest},
      {"a document over 16 MiB",
       [](Source& s) { s.edit = [](Json& r) { entryNamed(r, "PKL_feature.xml")["size_bytes"] = 16777217; }; },
       Code::invalidRequest},
      {"a document of another size",
       [](Source& s) {
         // Three bytes are well within the limit and the digest stays correct, so the refusal
         // rests on the size alone.
         s.edit = [](Json& r) { entryNamed(r, "PKL_feature.xml")["size_bytes"] = 3; };
       },
       Code::bindingDrift},
      {"a document of another digest",
       [](Source& s) { s.edit = [](Json& r) { entryNamed(r, "ASSETMAP.xml")["sha256"] = std::string(64, 'a'); }; },
       Code::bindingDrift},
      {"a document that is not UTF-8", [](Source& s) { s.documents["CPL_feature.xml"] += "\xff"; },
       Code::bindingDrift},
      {"only documents of other names",
       [](Source& s) {
         // Valid identifiers under names that do not count: the match on ASSETMAP.xml, CPL_ and
         // PKL_ is case-sensitive, and the ending must be .xml. Nothing is left to read, which
         // makes the request invalid.
         s.documents = {{"assetmap.xml", "<Id>" + std::string(kAssetId) + "</Id>"},
                        {"cpl_feature.xml", "<Id>" + std::string(kCplId) + "</Id>"},
                        {"PKL_feature.txt", "<Id>" + std::string(kPklId) + "</Id>"}};
       },
       Code::invalidRequest},
      {"documents without an identifier",
       [](Source& s) {
         // Sizes and digests follow the new text, so the documents bind correctly and what remains
         // to refuse is the lack of any well-formed identifier.
         for (auto& [name, text] : s.documents) text = "<Id>urn:uuid:short</Id>";
       },
       Code::invalidRequest},
  };
  for (const auto& each : cases) {
    Source source;
    each.change(source);
    EXPECT_EQ(refusalOf([&] { source.identifiers(); }), each.code) << each.name;
  }
  // Truncated JSON is not turned into a broker code. The parser's own exception reaches the
  // caller, who has to expect it beside V2BrokerError.
  EXPECT_THROW(AppendPreflight::sourceIdentifiers(asBytes(std::string_view("{\"source_roots\":"))), Json::parse_error);
}

TEST(AppendPreflightCollisions, RefusesTheSameDcpAgainAndAFoldedRootName) {
  const Source source;
  const std::string reference = source.referenceText();
  const std::string upperHex = "urn:uuid:0A1B2C3D-0000-4000-8000-00000000B7E2";
  // Identifiers are sought in the transcript as whole lines, with the prefix in lowercase and the
  // digits in either case. Names are compared on the first path component only, after folding case
  // and accents, and a file blocks the name as much as a folder does. The accented literal is
  // split in two because the "a" after \xA9 would otherwise be read as a further hexadecimal
  // digit.
  const struct {
    const char* name;
    std::string listing;
    std::string transcript;
    bool refused;
  } cases[] = {
      {"another DCP beside it", listingOf({record("Trailer_TLR"), record("Trailer_TLR/CPL_t.xml", "F")}),
       "urn:uuid:11111111-2222-3333-4444-555555555555\n", false},
      {"a header-only listing", listingOf({}), "", false},
      {"the same composition again", listingOf({record("Feature_Old")}), "x\n" + std::string(kCplId) + "\n", true},
      {"the same package, capital digits", listingOf({}), upperHex + "\n", true},
      {"a capital prefix is no identifier line", listingOf({}), "URN:UUID:" + upperHex.substr(9) + "\n", false},
      {"text after the identifier", listingOf({}), std::string(kAssetId) + " \n", false},
      {"an identifier inside a longer line", listingOf({}), "NATIVE_APPEND_EVENT " + std::string(kAssetId) + "\n",
       false},
      {"the same root name", listingOf({record("Feature_FTR")}), "", true},
      {"a root name in other case", listingOf({record("Trailer_TLR"), record("FEATURE_ftr/x.mxf", "F")}), "", true},
      {"a root name with an accent", listingOf({record("F\xC3\xA9" "ature_FTR")}), "", true},
      {"a file of the root's name", listingOf({record("feature_ftr", "F")}), "", true},
      {"a root name with one more character", listingOf({record("Feature_FTR2")}), "", false},
      {"the root's name deeper down", listingOf({record("Old"), record("Old/Feature_FTR")}), "", false},
  };
  for (const auto& each : cases) {
    const auto call = [&] {
      AppendPreflight::rejectCollisions(asBytes(reference), asBytes(each.listing), each.transcript,
                                        source.registered());
    };
    if (each.refused) {
      EXPECT_EQ(refusalOf(call), V2BrokerErrorCode::bindingDrift) << each.name;
    } else {
      EXPECT_NO_THROW(call()) << each.name;
    }
  }
}

TEST(AppendPreflightCollisions, FoldsADecomposedRootAndPassesOnTheReadersRefusals) {
  Source accented;
  // The root has e with a combining accent while the drive has a single capital É, so the two
  // match only if both sides are folded, not just the listing's.
  accented.root = "Cine\xCC\x81_FTR";
  EXPECT_EQ(refusalOf([&] {
              AppendPreflight::rejectCollisions(asBytes(accented.referenceText()),
                                                asBytes(listingOf({record("CIN\xC3\x89_ftr")})), "",
                                                accented.registered());
            }),
            V2BrokerErrorCode::bindingDrift);

  // This listing has no name or identifier in common with the source, so the refusal comes from
  // reading it. The call after it has a valid empty listing and an empty transcript, which leaves
  // the missing registered documents as the sole cause.
  const Source source;
  EXPECT_EQ(refusalOf([&] {
              AppendPreflight::rejectCollisions(asBytes(source.referenceText()),
                                                asBytes(listingOf({record("lost+found")})), "", source.registered());
            }),
            V2BrokerErrorCode::bindingDrift)
      << "a malformed listing refuses even without a collision";
  EXPECT_EQ(refusalOf([&] {
              AppendPreflight::rejectCollisions(asBytes(source.referenceText()), asBytes(listingOf({})), "", {});
            }),
            V2BrokerErrorCode::bindingDrift)
      << "nothing registered";
}

// A destination folder the drive keeps for itself is refused as a request
// no drive could take, whatever the drive holds.
TEST(AppendPreflightCollisions, RefusesADestinationRootOfAReservedName) {
  // The header-only listing rules out a collision. The code differs on purpose from the one for
  // the same names inside a listing: there the drive's report is at fault and the result is
  // bindingDrift, here it is the request.
  for (const std::string root : {"lost+found", ".morve-append-8f7c7a3e-0d6f-4c1c-9a53-2b1f8a0c3d11"}) {
    Source source;
    source.root = root;
    EXPECT_EQ(refusalOf([&] {
                AppendPreflight::rejectCollisions(asBytes(source.referenceText()), asBytes(listingOf({})), "",
                                                  source.registered());
              }),
              V2BrokerErrorCode::invalidRequest)
        << root;
    EXPECT_TRUE(AppendPreflight::reservedTopLevelName(root).has_value()) << root;
  }
  // Near misses: lost+found must match in full, so one more character makes it an ordinary name.
  EXPECT_FALSE(AppendPreflight::reservedTopLevelName("lost+found2").has_value());
  EXPECT_FALSE(AppendPreflight::reservedTopLevelName("Feature_FTR").has_value());
}

// An inspector transcript as the guest prints it: identifier lines, the
// free-space line and the listing's Base64 in lines of 76.
std::string inspectorTranscript(const std::string& listing, const std::string& capacity,
                                const std::string& lineEnd = "\n") {
  const std::string encoded = base64Encode(asBytes(listing));
  std::string text = "NATIVE_APPEND_EVENT INSPECTOR_START" + lineEnd + capacity + lineEnd + std::string(kCplId) +
                     lineEnd + "NATIVE_APPEND_EVENT OLD_MANIFEST_BEGIN" + lineEnd;
  // substr shortens the last piece by itself, so the length need not be a multiple of 76. An empty
  // listing adds no line at all and leaves the two markers next to each other.
  for (std::size_t at = 0; at < encoded.size(); at += 76) text += encoded.substr(at, 76) + lineEnd;
  return text + "NATIVE_APPEND_EVENT OLD_MANIFEST_END" + lineEnd + "NATIVE_APPEND_EVENT INSPECTION_PASS" + lineEnd;
}

const std::string kFreeSpace = "NATIVE_APPEND_EVENT CAPACITY FREE_BLOCKS=1000000 BLOCK_SIZE=4096 FREE_INODES=5000";

TEST(AppendPreflightInspection, ReadsTheListingBlockAndTheFirstFreeSpaceLine) {
  // Forty records make the block span many lines. The listing has 27 + 10 * 65 + 30 * 67 = 2687
  // bytes, which is 3584 Base64 characters, or 47 full lines and one of 12. The reader has to join
  // them before decoding.
  std::string listing = listingOf({});
  for (int i = 0; i < 40; ++i) listing += record("Trailer_" + std::to_string(i)) + "\n";
  for (const std::string lineEnd : {"\n", "\r\n"}) {
    // A second free-space line with much smaller numbers follows the first. It must not replace or
    // add to the values already read, and it is no reason to refuse.
    const std::string transcript =
        inspectorTranscript(listing, kFreeSpace + lineEnd + "NATIVE_APPEND_EVENT CAPACITY FREE_BLOCKS=1 BLOCK_SIZE=1024 "
                                                            "FREE_INODES=1",
                            lineEnd);
    const AppendInspection inspection = AppendInspection::read(AppendTranscriptText(asBytes(transcript)));
    EXPECT_EQ(toText(inspection.listing), listing);
    EXPECT_EQ(inspection.freeSpace, (AppendFreeSpace{1'000'000, 4096, 5000}));
  }
}

TEST(AppendPreflightInspection, RefusesAReportNotMadeOfItsWholeLines) {
  const std::string listing = listingOf({record("Trailer_TLR")});
  const std::string good = inspectorTranscript(listing, kFreeSpace);
  // Changes the first occurrence in an accepted transcript. The text sought must be present, since
  // replace throws out_of_range when find reports no position.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string begin = "NATIVE_APPEND_EVENT OLD_MANIFEST_BEGIN";
  const std::string end = "NATIVE_APPEND_EVENT OLD_MANIFEST_END";
  // The placeholder keeps the two texts apart. Without it, writing b over a would leave b in the
  // transcript twice, and the next search could find the wrong one. "@@" occurs nowhere else, as
  // Base64 has no such character.
  const auto swapped = [&](const std::string& a, const std::string& b) {
    std::string text = good;
    text.replace(text.find(a), a.size(), "@@");
    text.replace(text.find(b), b.size(), a);
    text.replace(text.find("@@"), 2, b);
    return text;
  };
  // Markers and the free-space line count only as complete lines, so a prefix or even one trailing
  // space makes them unrecognised. The listing block must occur once, in order and with content,
  // and the free-space fields must come in their fixed order with nothing after them.
  const struct {
    const char* name;
    std::string transcript;
  } cases[] = {
      {"no begin marker", replaced(begin + "\n", "")},
      {"a begin marker inside a longer line", replaced(begin, "echo " + begin)},
      {"an end marker with trailing text", replaced(end, end + " ")},
      {"a second listing block", good + begin + "\n" + end + "\n"},
      {"the markers in reverse", swapped(begin, end)},
      {"Base64 that is not", replaced(begin + "\n", begin + "\n!!!!\n")},
      {"an empty listing", inspectorTranscript("", kFreeSpace)},
      {"no free-space line", replaced(kFreeSpace + "\n", "")},
      {"a free-space line inside a longer line", replaced(kFreeSpace, "> " + kFreeSpace)},
      {"a free-space line with another block size", replaced("BLOCK_SIZE=4096", "BLOCK_SIZE=8192")},
      {"a free-space number beyond 64 bits", replaced("FREE_BLOCKS=1000000", "FREE_BLOCKS=18446744073709551616")},
      {"a free-space line with another field", replaced(kFreeSpace, kFreeSpace + " FREE_BYTES=1")},
      {"a free-space line with fields swapped",
       replaced(kFreeSpace, "NATIVE_APPEND_EVENT CAPACITY BLOCK_SIZE=4096 FREE_BLOCKS=1000000 FREE_INODES=5000")},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(refusalOf([&] { AppendInspection::read(AppendTranscriptText(asBytes(each.transcript))); }),
              V2BrokerErrorCode::bindingDrift)
        << each.name;
  }
}

TEST(AppendPreflightCapacity, AdmitsThePayloadToTheLastBlockAndInode) {
  using Model = V2BrokerCapacityAssessment;
  // Takes a copy, because the reference is a temporary that is gone after this statement and a
  // reference into it would dangle.
  const Json entries = Source{}.reference()["included"]["entries"];
  const Model::Allocation need = Model::allocation(entries, 4096);
  ASSERT_TRUE(need.shape);
  // The reserve kept free on top of the payload: 16384 blocks of 4096 bytes are 64 MiB. It is
  // asserted here because the bounds below add the number as a literal.
  ASSERT_EQ(Model::safetyBlocks(1'000'000, 4096), 16'384u);
  const std::uint64_t blocks = need.blocks + 16'384;
  // Beyond what the payload itself takes, 32 inodes have to stay free. The three checks that
  // follow test the exact sum, then one block less and one inode less.
  const std::uint64_t inodes = need.inodes + 32;
  EXPECT_TRUE(appendPayloadFits(entries, {blocks, 4096, inodes}));
  EXPECT_FALSE(appendPayloadFits(entries, {blocks - 1, 4096, inodes})) << "short by one block";
  EXPECT_FALSE(appendPayloadFits(entries, {blocks, 4096, inodes - 1})) << "short by one inode";

  // The reserve is fixed in bytes, not in blocks: at 1024 bytes per block, 64 MiB are 65536
  // blocks. The payload's own need is worked out again because smaller blocks change how many it
  // fills.
  const Model::Allocation small = Model::allocation(entries, 1024);
  EXPECT_TRUE(appendPayloadFits(entries, {small.blocks + 65'536, 1024, inodes})) << "the 64 MiB reserve at 1 KiB";
  EXPECT_FALSE(appendPayloadFits(entries, {small.blocks + 65'535, 1024, inodes}));
}

}  // namespace
}  // namespace morve
