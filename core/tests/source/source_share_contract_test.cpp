/*
 * Runs the share contract against real folders in a temporary tree: a request becomes a contract,
 * which is observed again, written as a snapshot and rebuilt from it. Tests upset the request, the
 * disk or the snapshot text and compare the failure as text, so both the error family and its code
 * count. A contract records the folders it finds when it is made, so a test of drift makes its
 * contract first, then changes the disk, then calls reobserve(). The request refusals and the
 * reobservation changes set the tree up anew for each row, because rows leave altered folders
 * behind.
 */
#include "core/source/source_share_contract.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/tests/source/source_tree.h"
#include "platform/testing/syscall_fault.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using testing::digestOf;
using testing::failureOf;
using testing::requestingUser;
using testing::SourceTree;
using testing::TemporaryFolder;
using Contract = V2SourceShareContract;
using ShareCode = V2SourceShareErrorCode;
namespace fs = std::filesystem;

// Has the form failureOf() gives for a V2SourceShareError, so ShareCode::malformed becomes
// "share:malformed". Identity and JSON errors carry other prefixes and cannot pass for a share
// refusal.
std::string share(ShareCode code) { return std::string("share:") + name(code); }

// gtest makes a new fixture object for each test, so tree_ is private to one test and changes on
// disk do not reach the next.
class ShareContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP() returns from SetUp() and gtest then leaves out the test body, so bodies can
    // rely on a usable tree. Going on with an empty top() would aim the folder calls at
    // "/source/Roro", directly below the filesystem root.
    if (!tree_.usable()) GTEST_SKIP() << "no temporary folder on an accepted source filesystem";
    for (const char* folder : {"Roro", "alpha", "Gamma"})
      tree_.makeFolder(std::string("source/") + folder);
  }

  // The names are not in byte order. Capitals sort before small letters, so the contract has to
  // put Gamma (0x47) and Roro (0x52) ahead of alpha (0x61).
  Contract::Request request() const { return tree_.request({"Roro", "alpha", "Gamma"}); }

  SourceTree tree_;
};

TEST_F(ShareContractTest, MakesTheContractWithRootsInByteOrder) {
  const Contract contract = Contract::make(request());
  // Has to stop the test on a mismatch, since the loop below indexes roots up to 2.
  ASSERT_EQ(contract.roots.size(), 3u);
  // Runtime names are numbered after sorting: Roro is first in the request but second in byte
  // order, so it gets dcp_0001.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Gamma", "dcp_0000"}, {"Roro", "dcp_0001"}, {"alpha", "dcp_0002"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& root = contract.roots[i];
    EXPECT_EQ(root.name, expected[i].first);
    EXPECT_EQ(root.runtimeName, expected[i].second);
    EXPECT_EQ(root.path, tree_.base() + "/" + root.name);
    EXPECT_EQ(root.tag, "morve_payload");
    struct stat status {};
    // lstat() does not follow a link in the last component, so the device and inode compared are
    // those of the named entry itself.
    ASSERT_EQ(::lstat(root.path.c_str(), &status), 0);
    EXPECT_EQ(root.device, static_cast<std::uint64_t>(status.st_dev));
    EXPECT_EQ(root.inode, status.st_ino);
  }
  EXPECT_EQ(contract.mountIdentity, V2SourceFilesystemIdentity::observe(tree_.base()).fsidHex());
  EXPECT_EQ(contract.digest(), sha256Hex(contract.canonicalText()));
  EXPECT_TRUE(contract.leases.empty());
  // The runtime path is built from the runtime name, so the folder's own name, Roro, does not show
  // in it.
  EXPECT_EQ(contract.selectedRootRuntimePaths().at("dcp_0001"), "/source/payload/dcp_0001");
  EXPECT_NO_THROW(contract.reobserve());
}

// Each folder is opened once and judged through that descriptor: with every
// status call that resolves a path from the working folder failing, the
// contract is still made, and made the same. (It once took a folder's
// status by path and its identity by a second resolution of the path,
// which a swap between the two could make describe two folders.)
TEST_F(ShareContractTest, ResolvesEachFolderOnlyOnce) {
  // Made before the fault is in force, so its digest is the reference for the contract made under
  // it.
  const Contract expected = Contract::make(request());
  std::optional<Contract> made;
  std::string failure;
  ASSERT_TRUE(testing::runWithFailingCall(
      SYS_newfstatat, EIO,
      [&] {
        // A throw is caught inside the callback and kept as text. A refusal then leaves `made`
        // empty and shows its reason in the comparison with "" below.
        try {
          made = Contract::make(request());
        } catch (const std::exception& error) {
          failure = error.what();
        }
      },
      AT_FDCWD));
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->digest(), expected.digest());
}

TEST_F(ShareContractTest, WritesTheCanonicalTextWithEscapedSlashesAndTextNumbers) {
  const Contract contract = Contract::make(request());
  const std::string text = contract.canonicalText();
  // Device numbers are written as text, so this value stands in quotes, while schema and
  // requesting_uid below are bare numbers.
  EXPECT_TRUE(text.starts_with("{\"base_device\":\"" + std::to_string(contract.baseDevice) + "\""))
      << text;
  // In the document a slash is written as a backslash followed by a slash; "\\/" is the C++
  // spelling of those two characters.
  EXPECT_NE(text.find("\"source_base\":\"" + std::string("\\/")), std::string::npos);
  // The base path holds slashes, so its plain spelling cannot occur in a text that escapes them.
  EXPECT_EQ(text.find(tree_.base()), std::string::npos);
  EXPECT_NE(text.find("\"schema\":1,"), std::string::npos);
  EXPECT_NE(text.find("\"requesting_uid\":" + std::to_string(requestingUser()) + ","),
            std::string::npos);
  EXPECT_NE(text.find("\"payload_read_only\":true"), std::string::npos);
  EXPECT_NE(text.find("\"network_device_count\":0"), std::string::npos);
  // Canonical form puts no blank after a comma or colon, and the rebuild refuses a snapshot that
  // has one.
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST_F(ShareContractTest, TravelsAsASnapshotAndRebuildsDigestForDigest) {
  const Contract contract = Contract::make(request());
  const Bytes snapshot = contract.producerSnapshot();
  const Json document = Json::parse(toText(snapshot));
  // Pins the size of the member set. The rebuild refuses a 22nd member as well as a missing one,
  // so a new field has to change the writer, the reader and this number together.
  EXPECT_EQ(document.size(), 21u);
  // The octal 040700 is the directory bit 040000 plus mode 0700, which stands in the document as
  // decimal 16832.
  EXPECT_EQ(document["control_mode"], 040700);
  EXPECT_EQ(document["control_owner_uid"], requestingUser());

  // The arguments after the snapshot are what the receiver expects, and the document has to agree
  // with them. They pass here because tree_.request() filled in the same operation, user and
  // digests of 'a', 'b' and 'c'.
  const Contract rebuilt = Contract::fromProducerSnapshot(
      snapshot, tree_.operation, digestOf('a'), digestOf('b'), digestOf('c'), requestingUser());
  EXPECT_EQ(rebuilt.digest(), contract.digest());
  EXPECT_EQ(rebuilt, contract);
  EXPECT_EQ(rebuilt.roots, contract.roots);
  EXPECT_EQ(rebuilt.canonicalText(), contract.canonicalText());
  // The rebuilt contract has the recorded identities it needs to be checked against the live
  // folders by itself.
  EXPECT_NO_THROW(rebuilt.reobserve());
}

TEST_F(ShareContractTest, GivesEqualDigestsForEqualArgumentsOnly) {
  const Contract first = Contract::make(request());
  EXPECT_EQ(Contract::make(request()), first);
  auto other = request();
  other.payloadPolicyDigest = digestOf('d');
  EXPECT_NE(Contract::make(other).digest(), first.digest());
  // Starts again from the plain request, so that only the dropped folder, and not the changed
  // policy digest, can account for the new digest.
  other = request();
  other.selectedNames.pop_back();
  EXPECT_NE(Contract::make(other).digest(), first.digest());
}

TEST_F(ShareContractTest, AcceptsSixtyFourFolders) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) {
    names.push_back("DCP_" + std::to_string(i));
    tree_.makeFolder("source/" + names.back());
  }
  EXPECT_EQ(Contract::make(tree_.request(names)).roots.size(), 64u);
  // Numbering starts at DCP_0, so DCP_64 is the 65th name. Its folder is made before the call,
  // because a missing one is refused with sourceDrift and the limit would not be what is tested.
  names.push_back("DCP_64");
  tree_.makeFolder("source/DCP_64");
  EXPECT_EQ(failureOf([&] { Contract::make(tree_.request(names)); }), share(ShareCode::malformed));
}

// `prepare` gets a const tree and can still make folders, since the tree's helpers are const and
// change only the disk. The request is its own to rewrite.
struct Refusal {
  const char* label;
  std::function<void(const SourceTree&, Contract::Request&)> prepare;
  std::string expected;
};

// Rows start from a request that would pass. The codes fall into groups: malformed for a bad
// value, name or path spelling, broadShare for a base or control folder that covers too much,
// sourceDrift for a folder that is absent, misplaced or of the wrong kind, controlNotOwned for the
// control folder's mode or owner, and unsupportedSource for a class that does not fit the
// filesystem.
TEST_F(ShareContractTest, RefusesEverySourceTheShareMayNotLend) {
  const std::string malformed = share(ShareCode::malformed);
  const std::string broad = share(ShareCode::broadShare);
  const std::string drift = share(ShareCode::sourceDrift);
  const std::string notOwned = share(ShareCode::controlNotOwned);
  const std::string unsupported = share(ShareCode::unsupportedSource);
  using R = Contract::Request;
  using T = SourceTree;
  const std::vector<Refusal> cases = {
      {"upper-case digest", [](const T&, R& r) { r.manifestDigest = digestOf('A'); }, malformed},
      {"short digest", [](const T&, R& r) { r.payloadPolicyDigest.pop_back(); }, malformed},
      {"undeclarable class", [](const T&, R& r) { r.sourceClass = "UNKNOWN"; }, malformed},
      {"user 0", [](const T&, R& r) { r.requestingUID = 0; }, malformed},
      {"no names", [](const T&, R& r) { r.selectedNames.clear(); }, malformed},
      {"repeated name", [](const T&, R& r) { r.selectedNames.push_back("Roro"); }, malformed},
      {"writable payload", [](const T&, R& r) { r.payloadReadOnly = false; }, malformed},
      {"writable control", [](const T&, R& r) { r.controlReadOnly = false; }, malformed},
      {"network device", [](const T&, R& r) { r.networkDeviceCount = 1; }, malformed},
      {"base with trailing slash", [](const T& t, R& r) { r.sourceBase = t.base() + "/"; },
       malformed},
      {"base with dot", [](const T& t, R& r) { r.sourceBase = t.base() + "/."; }, malformed},
      {"base through a link",
       [](const T& t, R& r) {
         // The link leads to the same base folder that is accepted under its own path, so the
         // refusal falls on the spelling and not on what it reaches.
         fs::create_directory_symlink(t.base(), t.at("base-link"));
         r.sourceBase = t.at("base-link");
       },
       malformed},
      {"relative base", [](const T&, R& r) { r.sourceBase = "source"; }, malformed},
      {"base with parent step", [](const T& t, R& r) { r.sourceBase = t.base() + "/../source"; },
       malformed},
      {"base is the root", [](const T&, R& r) { r.sourceBase = "/"; }, broad},
      {"base is /Volumes", [](const T&, R& r) { r.sourceBase = "/Volumes"; }, broad},
      {"base is /Users", [](const T&, R& r) { r.sourceBase = "/Users"; }, broad},
      {"base is /home", [](const T&, R& r) { r.sourceBase = "/home"; }, broad},
      {"control is the base", [](const T& t, R& r) { r.controlPath = t.base(); }, broad},
      {"control holds the base", [](const T& t, R& r) { r.controlPath = t.top(); }, broad},
      {"control inside a root",
       [](const T& t, R& r) { r.controlPath = t.makeControl("source/alpha/control"); }, broad},
      {"control is a root",
       [](const T& t, R& r) {
         // The control folder has mode 0700 and the right owner, so what is refused is that it is
         // also one of the selected roots.
         r.controlPath = t.makeControl("source/ctl");
         r.selectedNames.push_back("ctl");
       },
       broad},
      {"names equal when folded",
       [](const T& t, R& r) {
         r.selectedNames = {"DCP", "dcp"};
         // Both folders are made, so a missing one cannot be the cause; the names clash once
         // letter case is folded.
         for (const auto& n : r.selectedNames) t.makeFolder("source/" + n);
       },
       malformed},
      {"names equal without accents",
       [](const T& t, R& r) {
         // The bytes c3 a9 are the composed letter e with an acute accent. The two names differ in
         // bytes and even after case folding, and become equal only when accents are dropped. The
         // next row spells the same letter as a plain e plus the combining mark cc 81, which is
         // refused for not being composed.
         r.selectedNames = {"R\xc3\xa9sum\xc3\xa9", "Resume"};
         for (const auto& n : r.selectedNames) t.makeFolder("source/" + n);
       },
       malformed},
      {"name not composed", [](const T&, R& r) { r.selectedNames = {"Re\xcc\x81sume"}; },
       malformed},
      {"name with slash", [](const T&, R& r) { r.selectedNames = {"Roro/x"}; }, malformed},
      {"name dot-dot", [](const T&, R& r) { r.selectedNames = {".."}; }, malformed},
      {"name not UTF-8", [](const T&, R& r) { r.selectedNames = {"bad\xff"}; }, malformed},
      {"selected folder is a link",
       [](const T& t, R& r) {
         // The link points at Roro, a folder that is accepted under its own name. A link is
         // malformed, while an absent name, a file or a FIFO counts as drift.
         fs::create_directory_symlink(t.base() + "/Roro", t.base() + "/linked");
         r.selectedNames = {"linked"};
       },
       malformed},
      {"selected folder missing", [](const T&, R& r) { r.selectedNames = {"absent"}; }, drift},
      {"selected entry is a file",
       [](const T& t, R& r) {
         t.makeFile("source/file");
         r.selectedNames = {"file"};
       },
       drift},
      {"selected entry is a FIFO",
       [](const T& t, R& r) {
         ::mkfifo(t.at("source/fifo").c_str(), 0600);
         // Opening a FIFO for reading waits for a writer unless the open is non-blocking or asks
         // for a directory, so this row would hang, not just fail, if the folder were opened
         // without such a flag.
         r.selectedNames = {"fifo"};
       },
       drift},
      {"explicit root outside the base",
       [](const T& t, R& r) {
         r.selectedNames = {"outside"};
         // Explicit paths go with the names by position, so there has to be one path for each
         // name; a later row with three names and one path is malformed.
         r.selectedRootPaths = {{t.makeFolder("outside")}};
       },
       drift},
      {"explicit root is the base",
       [](const T& t, R& r) {
         r.selectedNames = {"base"};
         // A root has to lie below the base; the base itself does not count as being inside it.
         r.selectedRootPaths = {{t.base()}};
       },
       drift},
      {"explicit root beside the base sharing its prefix",
       [](const T& t, R& r) {
         r.selectedNames = {"sourcery"};
         // The path "<top>/sourcery" starts with the text "<top>/source", so a bare prefix
         // comparison would let it in. The match has to end at a slash.
         r.selectedRootPaths = {{t.makeFolder("sourcery")}};
       },
       drift},
      {"second name for one folder",
       [](const T& t, R& r) {
         r.selectedNames = {"A", "B"};
         // The names A and B are distinct and well formed, but both paths reach the same folder,
         // which may be lent only once.
         r.selectedRootPaths = {{t.base() + "/Roro", t.base() + "/Roro"}};
       },
       drift},
      {"explicit paths of another count",
       [](const T& t, R& r) { r.selectedRootPaths = {{t.base() + "/Roro"}}; }, malformed},
      {"control open to the group", [](const T& t, R& r) { ::chmod(t.control().c_str(), 0750); },
       notOwned},
      {"control of another user", [](const T&, R& r) { r.requestingUID = requestingUser() + 1; },
       notOwned},
      {"control missing", [](const T& t, R& r) { r.controlPath = t.at("nowhere"); }, drift},
      {"class of another filesystem", [](const T&, R& r) { r.sourceClass = "LOCAL_HFS"; },
       unsupported},
      {"network class on a local disk", [](const T&, R& r) { r.sourceClass = "REMOTE_NFS"; },
       unsupported},
  };
  for (const Refusal& refusal : cases) {
    // Each row gets its own tree, because rows add links and folders or change the control
    // folder's mode, and that would carry over to the next row. The fixture's tree_ only decides
    // whether the test runs.
    SourceTree tree;
    for (const char* folder : {"Roro", "alpha", "Gamma"})
      tree.makeFolder(std::string("source/") + folder);
    Contract::Request request = tree.request({"Roro", "alpha", "Gamma"});
    refusal.prepare(tree, request);
    EXPECT_EQ(failureOf([&] { Contract::make(request); }), refusal.expected) << refusal.label;
  }
}

TEST_F(ShareContractTest, PassesTheRefusalOfAnUnsupportedFilesystemOn) {
  const std::string tmpfs = testing::tmpfsFolder();
  if (tmpfs.empty()) GTEST_SKIP() << "no tmpfs mount on this host";
  const TemporaryFolder folder(tmpfs, "morve-share");
  fs::create_directory(folder / "DCP");
  auto request = tree_.request({"DCP"});
  // The base has to be in canonical form, or the request could be refused as malformed instead of
  // for its filesystem.
  request.sourceBase = Contract::canonicalPath(folder.string());
  // The "identity:" prefix shows that the error of the filesystem observation reaches the caller
  // as it is and is not turned into share:unsupportedSource.
  EXPECT_EQ(failureOf([&] { Contract::make(request); }), "identity:SOURCE_FILESYSTEM_UNSUPPORTED");
}

TEST_F(ShareContractTest, AcceptsAPrivateControlFolderOfTheUser) {
  auto request = this->request();
  // The text "source/alpha-control" starts with "source/alpha", but the folder lies beside that
  // root and not in it. Being inside the base is allowed for a control folder; being a selected
  // root or inside one is not.
  request.controlPath = tree_.makeControl("source/alpha-control");
  EXPECT_NO_THROW(Contract::make(request));
}

// Reobservation reports these changes with the single code sourceDrift, even a control folder
// opened to others, which make() would refuse with controlNotOwned.
TEST_F(ShareContractTest, ReobservationSeesEveryFolderThatIsNoLongerTheRecordedOne) {
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"root replaced",
       [&] {
         // Moving the old folder away keeps it alive, so its inode number stays taken and the new
         // alpha must get another. After a delete, the filesystem could hand the same number out
         // again and the swap would not show.
         fs::rename(tree_.base() + "/alpha", tree_.at("old-alpha"));
         tree_.makeFolder("source/alpha");
       }},
      {"root removed", [&] { fs::remove_all(tree_.base() + "/Gamma"); }},
      {"base replaced",
       [&] {
         fs::rename(tree_.base(), tree_.at("old-source"));
         for (const char* f : {"Roro", "alpha", "Gamma"})
           tree_.makeFolder(std::string("source/") + f);
       }},
      {"control opened to others", [&] { ::chmod(tree_.control().c_str(), 0755); }},
      {"control replaced",
       [&] {
         fs::rename(tree_.control(), tree_.at("old-control"));
         tree_.makeControl("control");
       }},
  };
  for (const auto& [label, change] : changes) {
    // The changes act on one shared tree_, so it is cleared and filled again for each row. The
    // contract is made only after this, as it has to record the new folders.
    fs::remove_all(tree_.base());
    fs::remove_all(tree_.control());
    for (const char* f : {"old-alpha", "old-source", "old-control"}) fs::remove_all(tree_.at(f));
    for (const char* f : {"Roro", "alpha", "Gamma"}) tree_.makeFolder(std::string("source/") + f);
    tree_.makeControl("control");
    const Contract contract = Contract::make(request());
    // Shows that the untouched tree passes, so the drift found below comes from change() alone.
    ASSERT_EQ(failureOf([&] { contract.reobserve(); }), "") << label;
    change();
    EXPECT_EQ(failureOf([&] { contract.reobserve(); }), share(ShareCode::sourceDrift)) << label;
  }
}

TEST_F(ShareContractTest, ReobservationRefusesARecordChangedAfterItWasMade) {
  Contract contract = Contract::make(request());
  // No folder is touched here, so the refusal rests on the altered record alone.
  contract.sourceClass = "LOCAL_APFS_EXTERNAL";
  EXPECT_EQ(failureOf([&] { contract.reobserve(); }), share(ShareCode::sourceDrift));
}

// The snapshot of `contract` after `edit` changed its parsed document.
Bytes editedSnapshot(const Contract& contract, const std::function<void(Json&)>& edit) {
  Json document = Json::parse(toText(contract.producerSnapshot()));
  edit(document);
  // Writing the document back in canonical form with escaped slashes makes the rebuild judge the
  // edited content and not its spelling.
  return toBytes(canonicalJson(document, CanonicalForm::escapedSlash));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first match only. With no match the text comes back unaltered; a table row would
  // then rebuild without error and miss its expected refusal, so a stale pattern is noticed.
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `text` with its first two members ("base_device", "base_inode", whose
// values hold no comma) in the other order.
std::string firstTwoMembersSwapped(const std::string& text) {
  // With {"base_device":"5","base_inode":"7","schema":1} the two commas found are those after "5"
  // and after "7". The result is {"base_inode":"7","base_device":"5","schema":1}: the opening
  // brace is written anew, and the tail brings its own leading comma.
  const std::size_t first = text.find(',');
  const std::size_t second = text.find(',', first + 1);
  return "{" + text.substr(first + 1, second - first - 1) + "," + text.substr(1, first - 1) +
         text.substr(second);
}

TEST_F(ShareContractTest, RebuildRefusesEverySnapshotNotInCanonicalFormOrNotMatching) {
  const Contract contract = Contract::make(request());
  const std::string text = toText(contract.producerSnapshot());
  const std::string malformed = share(ShareCode::malformed);
  const auto editText = [&](const std::function<void(Json&)>& edit) {
    return toText(editedSnapshot(contract, edit));
  };
  // `user` is the uid the reader expects, which is separate from the requesting_uid inside the
  // snapshot.
  struct Case {
    const char* label;
    std::string snapshot;
    std::uint32_t user;
    std::string expected;
  };
  const std::uint32_t user = requestingUser();
  // The first row passes, so the refusals come from the edits. Text that does not parse, or
  // repeats a member even with the same value, keeps the "json:" family. Padding by 65537 -
  // text.size() gives exactly 65537 bytes, one past 65536. The modes 16877 and 33216 are octal
  // 040755, a directory open to others, and 0100700, a private regular file. The inode
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds.
  const std::vector<Case> cases = {
      {"as written", text, user, ""},
      {"empty", "", user, malformed},
      {"over the bound", text + std::string(65537 - text.size(), ' '), user, malformed},
      {"not JSON", "{\"roots\":", user, "json:invalidJSON"},
      {"duplicate member", replaced(text, "{", "{\"schema\":1,"), user, "json:invalidJSON"},
      {"array", "[" + text + "]", user, malformed},
      {"pretty", replaced(text, ",", ", "), user, malformed},
      {"members reordered", firstTwoMembersSwapped(text), user, malformed},
      {"unescaped slash", replaced(text, "\\/", "/"), user, malformed},
      {"22nd member", editText([](Json& d) { d["extra"] = 1; }), user, malformed},
      {"missing member", editText([](Json& d) { d.erase("schema"); }), user, malformed},
      {"upper-case operation",
       editText([&](Json& d) { d["operation_uuid"] = tree_.operation.uppercase(); }), user,
       malformed},
      {"other manifest", editText([](Json& d) { d["manifest_digest"] = digestOf('e'); }), user,
       malformed},
      {"producer schema 2", editText([](Json& d) { d["producer_snapshot_schema"] = 2; }), user,
       malformed},
      {"class unknown", editText([](Json& d) { d["source_class"] = "UNKNOWN"; }), user, malformed},
      {"broad base", editText([](Json& d) { d["source_base"] = "/Volumes"; }), user, malformed},
      {"control holds base", editText([&](Json& d) { d["control_path"] = tree_.top(); }), user,
       malformed},
      {"control mode 0755", editText([](Json& d) { d["control_mode"] = 16877; }), user, malformed},
      {"control is a file", editText([](Json& d) { d["control_mode"] = 33216; }), user, malformed},
      {"control owner other", editText([&](Json& d) { d["control_owner_uid"] = user + 1; }), user,
       malformed},
      {"expected user 0", editText([](Json& d) {
         // Both uids become 0 and the reader expects 0 as well, so the three agree and user 0
         // itself is what is refused.
         d["control_owner_uid"] = 0;
         d["requesting_uid"] = 0;
       }),
       0, malformed},
      {"mount identity upper case",
       editText([](Json& d) { d["mount_identity"] = "ABCDEF0123456789"; }), user, malformed},
      {"mount identity short", editText([](Json& d) { d["mount_identity"] = "abc"; }), user,
       malformed},
      {"device as number", editText([](Json& d) { d["base_device"] = 5; }), user, malformed},
      {"device negative", editText([](Json& d) { d["base_device"] = "-5"; }), user, malformed},
      {"device too large", editText([](Json& d) { d["base_inode"] = "18446744073709551616"; }),
       user, malformed},
      {"network device", editText([](Json& d) { d["network_device_count"] = 1; }), user, malformed},
      {"writable payload", editText([](Json& d) { d["payload_read_only"] = false; }), user,
       malformed},
      {"no roots", editText([](Json& d) { d["roots"] = Json::array(); }), user, malformed},
      {"names out of order",
       editText([](Json& d) { std::swap(d["roots"][0]["name"], d["roots"][1]["name"]); }), user,
       malformed},
      {"runtime name off", editText([](Json& d) { d["roots"][1]["runtime_name"] = "dcp_0007"; }),
       user, malformed},
      {"same folder twice", editText([](Json& d) {
         // Device and inode together identify a folder, so both are copied, while the two roots
         // keep their different names and paths.
         d["roots"][1]["device"] = d["roots"][0]["device"];
         d["roots"][1]["inode"] = d["roots"][0]["inode"];
       }),
       user, malformed},
      {"root outside the base",
       editText([&](Json& d) { d["roots"][2]["path"] = tree_.makeFolder("zzz"); }), user,
       malformed},
      {"root is the base", editText([&](Json& d) { d["roots"][2]["path"] = tree_.base(); }), user,
       malformed},
      {"root of another tag", editText([](Json& d) { d["roots"][0]["tag"] = "payload"; }), user,
       malformed},
      {"root with extra member", editText([](Json& d) { d["roots"][0]["mode"] = "x"; }), user,
       malformed},
      {"names equal when folded", editText([](Json& d) {
         d["roots"][0]["name"] = "DCP";
         d["roots"][1]["name"] = "dcp";
       }),
       user, malformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf([&] {
                Contract::fromProducerSnapshot(asBytes(c.snapshot), tree_.operation, digestOf('a'),
                                               digestOf('b'), digestOf('c'), c.user);
              }),
              c.expected)
        << c.label;
  }
}

TEST_F(ShareContractTest, RebuildReadsSignedAndZeroPaddedDeviceTexts) {
  const Contract contract = Contract::make(request());
  const Bytes snapshot = editedSnapshot(contract, [&](Json& d) {
    // Device 5 becomes "+5" and inode 7 becomes "0007". Both read back as the same numbers, so the
    // rebuilt contract equals the original although the snapshot bytes differ. A minus sign is
    // refused, as the "-5" row above shows.
    d["control_device"] = "+" + std::to_string(contract.controlDevice);
    d["control_inode"] = "000" + std::to_string(contract.controlInode);
  });
  const Contract rebuilt = Contract::fromProducerSnapshot(
      snapshot, tree_.operation, digestOf('a'), digestOf('b'), digestOf('c'), requestingUser());
  EXPECT_EQ(rebuilt, contract);
}

TEST_F(ShareContractTest, SnapshotNeedsAPrivateControlFolderAtTheTimeOfWriting) {
  const Contract contract = Contract::make(request());
  fs::rename(tree_.control(), tree_.at("old-control"));
  // The new folder is private and has the right owner, so producerSnapshot() still writes,
  // although this is not the folder on record. The replacement comes to light only when the
  // rebuilt contract is observed again.
  tree_.makeControl("control");
  const Bytes snapshot = contract.producerSnapshot();
  const Contract rebuilt = Contract::fromProducerSnapshot(
      snapshot, tree_.operation, digestOf('a'), digestOf('b'), digestOf('c'), requestingUser());
  EXPECT_EQ(failureOf([&] { rebuilt.reobserve(); }), share(ShareCode::sourceDrift));

  ::chmod(tree_.control().c_str(), 0750);
  // The control folder's mode is read at each writing: the same contract that gave a snapshot
  // above refuses once the group has access.
  EXPECT_EQ(failureOf([&] { contract.producerSnapshot(); }), share(ShareCode::controlNotOwned));
}

TEST(CanonicalPath, ResolvesLinksAndDropsDotsAndRepeatedSlashes) {
  SourceTree tree;
  MORVE_REQUIRE_SOURCE_TREE(tree);
  fs::create_directory_symlink(tree.base(), tree.at("link"));
  // There is no DCP folder below the base here. The link in the existing part is resolved and the
  // absent rest is appended as it stands.
  EXPECT_EQ(Contract::canonicalPath(tree.at("link") + "/DCP"), tree.base() + "/DCP");
  EXPECT_EQ(Contract::canonicalPath(tree.base() + "//x//"), tree.base() + "/x");
  EXPECT_EQ(Contract::canonicalPath(tree.base() + "/."), tree.base());
  EXPECT_EQ(Contract::canonicalPath("/"), "/");
  EXPECT_EQ(Contract::canonicalPath("/not-here/at/all"), "/not-here/at/all");
  EXPECT_TRUE(Contract::normalized(tree.base()));
  // The path through the link is well formed, but its canonical form is base(), so it does not
  // count as normalized.
  EXPECT_FALSE(Contract::normalized(tree.at("link")));
  // A trailing "/." is dropped above, but a dot step between names is refused, and so is a parent
  // step, which after a link could lead somewhere other than the text suggests. The length 4 keeps
  // the NUL and the b in the string; built from the bare literal it would end at "/a", an ordinary
  // path.
  for (const std::string& bad :
       {std::string("relative"), std::string(), std::string("/a/.."), std::string("/a/../b"),
        std::string("/a/./b"), std::string("/a\0b", 4), std::string("/a\xff")}) {
    EXPECT_EQ(failureOf([&] { Contract::canonicalPath(bad); }), share(ShareCode::malformed)) << bad;
  }
}

TEST(ShareError, NamesItsCasesInOrder) {
  const std::vector<const char*> expected = {
      "malformed",       "broadShare",     "writablePayload",  "sourceDrift",
      "controlNotOwned", "networkEnabled", "unsupportedSource"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The index is cast to the enum, so the codes must have the values 0 to 6 in this order.
    // Inserting one in the middle shifts the names after it.
    EXPECT_STREQ(name(static_cast<ShareCode>(i)), expected[i]);
  }
}

}  // namespace
}  // namespace morve
