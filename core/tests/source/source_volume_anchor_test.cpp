/*
 * Checks the anchor that ties a share contract to the observed filesystem identity of its base and
 * roots. On a real temporary tree, the identity digest is worked out first and put into the
 * request, then the contract is made, and only then is the anchor captured, since capture refuses
 * a contract bound to another digest. The anchor is then observed again, written as a snapshot and
 * read back against the same contract or a rebuilt one. Network sources are covered with
 * hand-filled contracts and identities passed straight to Anchor::build(), so these tests need no
 * mount.
 */
#include "core/source/source_volume_anchor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/tests/source/source_tree.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using testing::digestOf;
using testing::failureOf;
using testing::SourceTree;
using Anchor = V2NativeSourceVolumeAnchor;
using AnchorCode = V2NativeSourceAnchorErrorCode;
using Contract = V2SourceShareContract;
namespace fs = std::filesystem;

// Matches the "anchor:" prefix of failureOf(), which keeps an anchor's sourceDrift apart from the
// contract's "share:sourceDrift".
std::string anchorError(AnchorCode code) { return std::string("anchor:") + name(code); }

// The source identity digest the operation's configuration must carry for
// the base and roots of `request`, as its writer computes it beforehand.
std::string identityDigestFor(const Contract::Request& request) {
  std::vector<std::string> names = request.selectedNames;
  // The digest covers the roots in sequence, so they have to stand in the byte order the contract
  // gives them. For the request B_DCP, A_DCP the digest is taken over A_DCP, B_DCP.
  std::sort(names.begin(), names.end());
  const Anchor::Located base{request.sourceBase, Anchor::observe(request.sourceBase)};
  std::vector<Anchor::Located> roots;
  for (const std::string& name : names) {
    const std::string path = request.sourceBase + "/" + name;
    roots.push_back({path, Anchor::observe(path)});
  }
  return Anchor::sha(Anchor::canonical(base, roots));
}

// The tree is new for each test, and its two folder names are already in byte order, so roots[0]
// is A_DCP and roots[1] is B_DCP in the tests below.
class VolumeAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.usable()) GTEST_SKIP() << "no temporary folder on an accepted source filesystem";
    for (const char* folder : {"A_DCP", "B_DCP"}) tree_.makeFolder(std::string("source/") + folder);
  }

  Contract boundContract() const {
    auto request = tree_.request({"B_DCP", "A_DCP"});
    // Has to come before make(): the digest is part of the contract, and captureNative() compares
    // it with the one it finds on disk. The default digestOf('b') from the tree's request would be
    // refused as a binding error.
    request.sourceIdentityDigest = identityDigestFor(request);
    return Contract::make(request);
  }

  SourceTree tree_;
};

TEST_F(VolumeAnchorTest, CapturesTheRootDiskWithTheClassOfItsFilesystem) {
  const Contract contract = boundContract();
  const Anchor anchor = Anchor::captureNative(contract);
  const auto observed = V2SourceFilesystemIdentity::observe(tree_.base());
  // The tree may lie on a volume of either class, while the contract asks for LOCAL_APFS. The
  // anchor carries the contract's class, as checked below, and not the observed one.
  EXPECT_TRUE(observed.sourceClass() == "LOCAL_APFS" ||
              observed.sourceClass() == "LOCAL_APFS_EXTERNAL");

  EXPECT_EQ(anchor.operation, tree_.operation);
  EXPECT_EQ(anchor.sourceShareDigest, contract.digest());
  EXPECT_EQ(anchor.sourceClass, "LOCAL_APFS");
  EXPECT_EQ(anchor.digest, contract.sourceIdentityDigest);
  EXPECT_EQ(anchor.base.path, tree_.base());
  EXPECT_EQ(anchor.base.identity.filesystem, observed.filesystem);
  EXPECT_EQ(anchor.base.identity.fsid, observed.fsid);
  ASSERT_EQ(anchor.roots.size(), 2u);
  EXPECT_EQ(anchor.roots[0].path, tree_.base() + "/A_DCP");
  EXPECT_EQ(anchor.roots[1].path, tree_.base() + "/B_DCP");

  // The authority digest covers six fields in a fixed order: domain, operation, share digest,
  // manifest digest, payload policy digest and anchor digest. The separator is the character '\0';
  // the string literal "\0" would append nothing. A NUL cannot occur in a UUID or a hex digest, so
  // those fields cannot run into each other.
  const std::string authority = std::string(kSourceAnchorAuthorityDomain) + '\0' +
                                tree_.operation.lowercase() + '\0' + contract.digest() + '\0' +
                                digestOf('a') + '\0' + digestOf('c') + '\0' + anchor.digest;
  EXPECT_EQ(anchor.authorityDigest, sha256Hex(authority));

  // Capturing twice gives equal anchors, so nothing that varies between two calls, such as a time
  // or a random value, may enter the comparison.
  const Anchor again = Anchor::captureNative(contract);
  EXPECT_EQ(again, anchor);
  EXPECT_NO_THROW(anchor.reobserve(contract));
}

TEST_F(VolumeAnchorTest, WritesTheCanonicalDocumentWithEscapedSlashesAndTheFsid) {
  const Anchor anchor = Anchor::captureNative(boundContract());
  const std::string document = Anchor::canonical(anchor.base, anchor.roots);
  EXPECT_TRUE(document.starts_with("{\"base\":{\"identity\":{\"filesystem_type\":\"")) << document;
  EXPECT_NE(document.find("\"fsid_hex\":\"" + lowerHex(anchor.base.identity.fsid) + "\""),
            std::string::npos);
  EXPECT_NE(document.find("\"schema\":\"v2_alpha_source_anchor_v1\",\"selected_roots\":[{"),
            std::string::npos);
  // The base path holds slashes and the document escapes them, so the plain spelling must not be
  // found.
  EXPECT_EQ(document.find(tree_.base()), std::string::npos);
  EXPECT_EQ(anchor.digest, sha256Hex(document));
}

// Contract::make() takes the digest of 'e' without comparing it with the disk. The mismatch is
// found only when the anchor is captured.
TEST_F(VolumeAnchorTest, RefusesAContractBoundToAnotherSourceIdentity) {
  auto request = tree_.request({"A_DCP"});
  request.sourceIdentityDigest = digestOf('e');
  const Contract contract = Contract::make(request);
  EXPECT_EQ(failureOf([&] { Anchor::captureNative(contract); }), anchorError(AnchorCode::binding));
}

TEST_F(VolumeAnchorTest, ReobservationFailsOnceTheSourceChanged) {
  const Contract contract = boundContract();
  const Anchor anchor = Anchor::captureNative(contract);
  // The old folder is moved and not deleted, so its inode number stays in use and the new A_DCP
  // must get a different one.
  fs::rename(tree_.base() + "/A_DCP", tree_.at("old"));
  tree_.makeFolder("source/A_DCP");
  // The prefix is "share:" because the contract's own check refuses the replaced folder; the
  // anchor's comparison is not what reports it.
  EXPECT_EQ(failureOf([&] { anchor.reobserve(contract); }), "share:sourceDrift");
}

TEST_F(VolumeAnchorTest, ReobservationFailsForAnAnchorThatDiffersInItsFsidOnly) {
  const Contract contract = boundContract();
  Anchor held = Anchor::captureNative(contract);
  // XOR with 0xff changes the byte whatever its value is. The contract and the disk are untouched,
  // so the contract's check passes and the refusal has to come from comparing the anchor.
  held.roots[1].identity.fsid[0] ^= 0xff;
  EXPECT_EQ(failureOf([&] { held.reobserve(contract); }), anchorError(AnchorCode::sourceDrift));
}

TEST_F(VolumeAnchorTest, IsRefusedOnTmpfsWhereNoContractCanBeMade) {
  const std::string tmpfs = testing::tmpfsFolder();
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs mount on this host";
  // Observes the tmpfs folder directly, as there is no contract to capture from. The failure keeps
  // the "identity:" family.
  EXPECT_EQ(failureOf([&] { Anchor::observe(tmpfs); }), "identity:SOURCE_FILESYSTEM_UNSUPPORTED");
}

TEST_F(VolumeAnchorTest, TravelsAsASnapshotAndRebuildsEqual) {
  const Contract contract = boundContract();
  const Anchor anchor = Anchor::captureNative(contract);
  const Bytes snapshot = anchor.producerSnapshot();
  const Json document = Json::parse(toText(snapshot));
  EXPECT_EQ(document.size(), 6u);
  EXPECT_EQ(document["base"]["identity"].size(), 7u);
  EXPECT_EQ(Anchor::fromProducerSnapshot(snapshot, contract), anchor);

  // Rebuilds the contract from its own snapshot too, so that both documents have travelled. The
  // identity digest expected is the bound one, not the digestOf('b') of the plain request.
  const Contract rebuiltContract = Contract::fromProducerSnapshot(
      contract.producerSnapshot(), tree_.operation, digestOf('a'), contract.sourceIdentityDigest,
      digestOf('c'), testing::requestingUser());
  const Anchor rebuilt = Anchor::fromProducerSnapshot(snapshot, rebuiltContract);
  EXPECT_EQ(rebuilt, anchor);
  EXPECT_NO_THROW(rebuilt.reobserve(rebuiltContract));
}

Bytes editedSnapshot(const Anchor& anchor, const std::function<void(Json&)>& edit) {
  Json document = Json::parse(toText(anchor.producerSnapshot()));
  edit(document);
  // Canonical form is restored after the edit, so the rows that use this are refused for their
  // content and not for their spelling.
  return toBytes(canonicalJson(document, CanonicalForm::escapedSlash));
}

// The code tells how far reading got. A wrong form or a mismatch with the contract's operation,
// digest or class is binding, a row or identity with bad members is missingIdentity, and
// well-formed values that differ from the contract's paths, inodes or mount identity are
// sourceDrift.
TEST_F(VolumeAnchorTest, SnapshotReadingRefusesEveryDeparture) {
  const Contract contract = boundContract();
  const Anchor anchor = Anchor::captureNative(contract);
  const std::string text = toText(anchor.producerSnapshot());
  const auto edit = [&](const std::function<void(Json&)>& change) {
    return toText(editedSnapshot(anchor, change));
  };
  const std::string binding = anchorError(AnchorCode::binding);
  const std::string missing = anchorError(AnchorCode::missingIdentity);
  const std::string drift = anchorError(AnchorCode::sourceDrift);
  struct Case {
    const char* label;
    std::string snapshot;
    std::string expected;
  };
  // The first row passes, so the refusals come from the edits. The padding brings the text to
  // exactly 65537 bytes. The fsid rows of 15 and 17 digits lie on either side of the 16 that eight
  // bytes need.
  const std::vector<Case> cases = {
      {"as written", text, ""},
      {"empty", "", binding},
      {"65537 bytes", text + std::string(65537 - text.size(), ' '), binding},
      {"not JSON", "{\"base\"", "json:invalidJSON"},
      {"array", "[1]", binding},
      {"one added space", text.substr(0, 1) + " " + text.substr(1), binding},
      {"unescaped slash", text.substr(0, text.find("\\/")) + text.substr(text.find("\\/") + 1),
       binding},
      {"extra top-level key", edit([](Json& d) { d["digest"] = "x"; }), binding},
      {"missing top-level key", edit([](Json& d) { d.erase("source_class"); }), binding},
      {"schema 2", edit([](Json& d) { d["producer_snapshot_schema"] = 2; }), binding},
      {"upper-case operation",
       edit([&](Json& d) { d["operation_uuid"] = tree_.operation.uppercase(); }), binding},
      {"other share digest", edit([](Json& d) { d["source_share_digest"] = digestOf('f'); }),
       binding},
      {"other class", edit([](Json& d) { d["source_class"] = "LOCAL_APFS_EXTERNAL"; }), binding},
      {"base not an object", edit([](Json& d) { d["base"] = "x"; }), binding},
      {"a root missing", edit([](Json& d) { d["selected_roots"].erase(1); }), binding},
      {"row with extra key", edit([](Json& d) { d["base"]["extra"] = 1; }), missing},
      {"identity without key",
       edit([](Json& d) { d["selected_roots"][0]["identity"].erase("st_ino"); }), missing},
      {"fsid of 15", edit([](Json& d) { d["base"]["identity"]["fsid_hex"] = "0123456789abcde"; }),
       missing},
      {"fsid of 17", edit([](Json& d) { d["base"]["identity"]["fsid_hex"] = "0123456789abcdef0"; }),
       missing},
      {"fsid upper case",
       edit([](Json& d) { d["base"]["identity"]["fsid_hex"] = "0123456789ABCDEF"; }), missing},
      {"mode of a file", edit([](Json& d) { d["base"]["identity"]["st_mode"] = 0100644; }),
       missing},
      {"empty mount point", edit([](Json& d) { d["base"]["identity"]["mount_point"] = ""; }),
       missing},
      {"filesystem of another class",
       edit([](Json& d) { d["base"]["identity"]["filesystem_type"] = "hfsplus"; }), missing},
      {"device as text", edit([](Json& d) { d["base"]["identity"]["st_dev"] = "5"; }), missing},
      {"base path differs", edit([](Json& d) { d["base"]["path"] = "/elsewhere"; }), drift},
      {"roots swapped",
       edit([](Json& d) { std::swap(d["selected_roots"][0], d["selected_roots"][1]); }), drift},
      {"other inode", edit([](Json& d) {
         // Adding 1 keeps a valid inode number, so the row passes the check of its form and fails
         // only against the inode in the contract.
         d["selected_roots"][0]["identity"]["st_ino"] =
             d["selected_roots"][0]["identity"]["st_ino"].get<std::uint64_t>() + 1;
       }),
       drift},
      {"other fsid", edit([](Json& d) { d["base"]["identity"]["fsid_hex"] = "0000000000000000"; }),
       drift},
      {"other mode", edit([](Json& d) {
         // Flipping the lowest bit turns 040755 into 040754, which is still a directory. A
         // contract's roots record no mode, so there is no field to compare directly; the change
         // shows only in the digest of the identities, hence binding and not sourceDrift.
         d["base"]["identity"]["st_mode"] = d["base"]["identity"]["st_mode"].get<int>() ^ 1;
       }),
       binding},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] { Anchor::fromProducerSnapshot(asBytes(c.snapshot), contract); }),
              c.expected)
        << c.label;
  }
}

// A contract of a network source that was never observed, for the build's
// checks alone.
Contract networkContract() {
  // The fields are filled in by hand without make(), so storedDigest is not computed from them.
  // The values agree with networkIdentity(): device 50, inode 7 for the base and 8 for the root,
  // and the mount identity 0102030405060708, which is the fsid bytes 1 to 8 in hex.
  Contract contract;
  contract.operationUUID = Uuid::random();
  contract.manifestDigest = digestOf('a');
  contract.sourceIdentityDigest = digestOf('b');
  contract.payloadPolicyDigest = digestOf('c');
  contract.sourceClass = "REMOTE_NFS";
  contract.sourceBase = "/mnt/share/dcps";
  contract.baseDevice = 50;
  contract.baseInode = 7;
  contract.mountIdentity = "0102030405060708";
  contract.roots = {{"A", "dcp_0000", "/mnt/share/dcps/A", 50, 8, "morve_payload"}};
  contract.storedDigest = digestOf('d');
  return contract;
}

Anchor::Identity networkIdentity(std::uint64_t inode) {
  // Base and root share all these values except the inode, as two folders of one mount do. The
  // mode 040755 marks a directory, and the mount source is a prefix followed by 64 hex digits.
  return {.filesystem = "nfs4",
          .mountPoint = "/mnt/share",
          .mountSource = "remote-sha256:" + digestOf('9'),
          .device = 50,
          .inode = inode,
          .mode = 040755,
          .fsid = {1, 2, 3, 4, 5, 6, 7, 8}};
}

// Rows may change the contract, the base and the roots together. Where base and root have to
// agree, both are changed alike, so that the refusal comes from the value itself and not from a
// difference between them.
TEST(VolumeAnchorBuild, HoldsANetworkSourceToOneShare) {
  struct Case {
    const char* label;
    std::function<void(Contract&, Anchor::Located&, std::vector<Anchor::Located>&)> change;
    std::string expected;
  };
  const std::string drift = anchorError(AnchorCode::sourceDrift);
  using L = Anchor::Located;
  using Roots = std::vector<Anchor::Located>;
  const std::vector<Case> cases = {
      {"as observed", [](Contract&, L&, Roots&) {}, ""},
      {"class unknown", [](Contract& c, L&, Roots&) { c.sourceClass = "UNKNOWN"; }, drift},
      {"base path with trailing slash", [](Contract&, L& b, Roots&) { b.path += "/"; }, drift},
      {"source without prefix",
       [](Contract&, L& b, Roots& r) {
         // Base and root carry the same bare digest, so they still agree on the server and only
         // the missing "remote-sha256:" prefix is wrong.
         b.identity.mountSource = digestOf('9');
         r[0].identity.mountSource = digestOf('9');
       },
       drift},
      {"endpoint digest upper case",
       [](Contract&, L& b, Roots& r) {
         b.identity.mountSource = "remote-sha256:" + digestOf('A');
         r[0].identity.mountSource = b.identity.mountSource;
       },
       drift},
      {"endpoint digest of 63",
       [](Contract&, L& b, Roots& r) {
         // One digit short of the 64 a SHA-256 digest has in hex; the root is given the same
         // value.
         b.identity.mountSource = "remote-sha256:" + std::string(63, '9');
         r[0].identity.mountSource = b.identity.mountSource;
       },
       drift},
      {"root on another mount point",
       [](Contract&, L&, Roots& r) { r[0].identity.mountPoint = "/mnt/other"; }, drift},
      {"root on another server",
       [](Contract&, L&, Roots& r) {
         // This source has the right form, so what is refused is that it differs from the base's:
         // all roots have to come from the server that holds the base.
         r[0].identity.mountSource = "remote-sha256:" + digestOf('8');
       },
       drift},
      {"root outside the base",
       [](Contract& c, L&, Roots& r) {
         // The contract and the observed root get the same new path, so they agree with each other
         // and only the place outside /mnt/share/dcps is left to refuse.
         c.roots[0].path = "/mnt/share/elsewhere";
         r[0].path = "/mnt/share/elsewhere";
       },
       drift},
      {"base outside its mount point",
       [](Contract&, L& b, Roots& r) {
         // Both name the same mount point, but the base path /mnt/share/dcps does not lie below
         // /mnt/other.
         b.identity.mountPoint = "/mnt/other";
         r[0].identity.mountPoint = "/mnt/other";
       },
       drift},
      {"root of another filesystem",
       [](Contract&, L&, Roots& r) { r[0].identity.filesystem = "cifs"; }, drift},
      {"no roots", [](Contract&, L&, Roots& r) { r.clear(); }, drift},
  };
  for (const Case& c : cases) {
    // Contract, base and roots are made anew for each row, since `change` alters them in place.
    Contract contract = networkContract();
    Anchor::Located base{"/mnt/share/dcps", networkIdentity(7)};
    std::vector<Anchor::Located> roots = {{"/mnt/share/dcps/A", networkIdentity(8)}};
    c.change(contract, base, roots);
    EXPECT_EQ(failureOf([&] { Anchor::build(contract, base, roots); }), c.expected) << c.label;
  }
}

TEST(VolumeAnchorIdentity, LeavesTheFsidOutOfTheDocumentForApfsOnly) {
  Anchor::Identity identity = networkIdentity(7);
  EXPECT_EQ(identity.anchor().size(), 7u);
  // The same identity loses one member when its filesystem is apfs: seven members become six, and
  // the one left out is fsid_hex. Digests over such identities therefore do not depend on the
  // fsid.
  identity.filesystem = "apfs";
  EXPECT_EQ(identity.anchor().size(), 6u);
  EXPECT_FALSE(identity.anchor().contains("fsid_hex"));
  const Anchor::Located located{"/x", identity};
  EXPECT_EQ(located.canonical()["path"], "/x");
}

TEST(VolumeAnchorError, NamesItsCases) {
  // what() is the bare name of the code, which failureOf() puts after "anchor:"; the expected
  // texts in these tests depend on that.
  EXPECT_STREQ(V2NativeSourceAnchorError(AnchorCode::missingIdentity).what(), "missingIdentity");
  EXPECT_STREQ(V2NativeSourceAnchorError(AnchorCode::sourceDrift).what(), "sourceDrift");
  EXPECT_STREQ(V2NativeSourceAnchorError(AnchorCode::binding).what(), "binding");
}

}  // namespace
}  // namespace morve
