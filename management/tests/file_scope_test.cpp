// The protected file scope on its own, in a private folder: a root moved or
// swapped under an open scope, an item or a folder on the way that is not
// what the removal expects, the folders a product folder may lie in, and the
// staged payload's links and completeness.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "management/file_scope.h"
#include "management/management_error.h"
#include "management/product_manifest.h"
#include "management/tests/code_of.h"
#include "platform/testing/privileged.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"

namespace morve::management {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, int mode = 0644) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
}

// The folder and any missing folder above it, each with `mode` whatever the
// umask.
void makeFolder(const fs::path& path, int mode = 0755) {
  std::vector<fs::path> missing;
  for (fs::path at = path; !fs::exists(fs::symlink_status(at)); at = at.parent_path()) missing.push_back(at);
  fs::create_directories(path);
  for (const fs::path& made : missing) ASSERT_EQ(::chmod(made.c_str(), static_cast<mode_t>(mode)), 0);
}

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root: the scopes accept only root's folders";
    makeFolder(rootPath());
  }
  fs::path rootPath() const { return folder_ / "root"; }

  morve::testing::TemporaryFolder folder_{"morve-file-scope"};
};

struct RootSwap {
  const char* name;
  void (*apply)(const fs::path& root, const fs::path& aside);
  const char* code;
};

TEST_F(FileScopeTest, ARootMovedOrSwappedUnderAnOpenScopeIsRefusedAndNothingIsRemoved) {
  static const RootSwap cases[] = {
      {"moved away", [](const fs::path& root, const fs::path& aside) { fs::rename(root, aside); }, "ROOT_MOVED"},
      {"replaced by another folder",
       [](const fs::path& root, const fs::path& aside) {
         fs::rename(root, aside);
         makeFolder(root);
         writeFile(root / "item");
       },
       "ROOT_CHANGED"},
      {"replaced by a link to itself",
       [](const fs::path& root, const fs::path& aside) {
         fs::rename(root, aside);
         fs::create_directory_symlink(aside, root);
       },
       "ROOT_CHANGED"},
      {"given to another user", [](const fs::path& root, const fs::path&) { ASSERT_EQ(::chown(root.c_str(), 1500, 0), 0); },
       "ROOT_CHANGED"},
      {"opened to the group", [](const fs::path& root, const fs::path&) { ASSERT_EQ(::chmod(root.c_str(), 0775), 0); },
       "ROOT_CHANGED"},
  };
  for (const RootSwap& swap : cases) {
    SCOPED_TRACE(swap.name);
    const fs::path aside = folder_ / "aside";
    fs::remove_all(rootPath());
    fs::remove_all(aside);
    makeFolder(rootPath());
    writeFile(rootPath() / "item");
    const FileScope scope(rootPath().string());
    EXPECT_EQ(codeOf([&] { scope.verify(); }), "");
    swap.apply(rootPath(), aside);
    EXPECT_EQ(codeOf([&] { scope.verify(); }), swap.code);
    EXPECT_EQ(codeOf([&] { scope.remove({"product", "item", "file", {}}); }), swap.code);
    EXPECT_EQ(codeOf([&] { scope.removeRootIfEmpty(); }), swap.code);
    // The item stays wherever the root went.
    EXPECT_TRUE(fs::exists(fs::symlink_status(rootPath() / "item")) || fs::exists(aside / "item"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(rootPath())) || fs::exists(aside));
  }
}

struct NodeMismatch {
  const char* name;
  void (*make)(const fs::path& item);
  const char* declaredKind;
};

TEST_F(FileScopeTest, AnItemOfAnotherKindOrOwnerThanDeclaredStays) {
  static const NodeMismatch cases[] = {
      {"a folder declared as a file", [](const fs::path& item) { makeFolder(item); }, "file"},
      {"a file declared as a folder", [](const fs::path& item) { writeFile(item); }, "directory"},
      {"a link declared as a file", [](const fs::path& item) { fs::create_symlink("elsewhere", item); }, "file"},
      {"a file declared as a link", [](const fs::path& item) { writeFile(item); }, "symlink"},
      {"a file of another user",
       [](const fs::path& item) {
         writeFile(item);
         ASSERT_EQ(::lchown(item.c_str(), 1500, 0), 0);
       },
       "file"},
  };
  const FileScope scope(rootPath().string());
  for (const NodeMismatch& mismatch : cases) {
    SCOPED_TRACE(mismatch.name);
    const fs::path item = rootPath() / "item";
    fs::remove_all(item);
    mismatch.make(item);
    EXPECT_EQ(codeOf([&] { scope.remove({"product", "item", mismatch.declaredKind, {}}); }), "NODE_TYPE_OR_OWNER");
    EXPECT_TRUE(fs::exists(fs::symlink_status(item)));
  }
  // A file of root's declared as a file goes.
  fs::remove(rootPath() / "item");
  writeFile(rootPath() / "item");
  EXPECT_TRUE(scope.remove({"product", "item", "file", {}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(rootPath() / "item")));
}

TEST_F(FileScopeTest, ALinkOrAFileInPlaceOfAFolderOnTheWayIsRefusedWithItsErrno) {
  makeFolder(folder_ / "outside");
  writeFile(folder_ / "outside" / "item");
  fs::create_directory_symlink(folder_ / "outside", rootPath() / "linked");
  writeFile(rootPath() / "plain");
  const FileScope scope(rootPath().string());
  // Opened as a folder without following it, a link is no folder either.
  EXPECT_EQ(codeOf([&] { scope.remove({"product", "linked/item", "file", {}}); }),
            "PARENT_OPEN_" + std::to_string(ENOTDIR));
  EXPECT_EQ(codeOf([&] { scope.remove({"product", "plain/item", "file", {}}); }),
            "PARENT_OPEN_" + std::to_string(ENOTDIR));
  EXPECT_TRUE(fs::exists(folder_ / "outside" / "item"));
  // A folder on the way that does not exist means the item is already gone.
  EXPECT_TRUE(scope.remove({"product", "missing/item", "file", {}}));
}

TEST_F(FileScopeTest, OnlyTheProductFolderAndFoldersBelowVarLibAreProtectedRoots) {
  const morve::testing::ScopedEnvironmentVariable systemRoot{"MORVE_SYSROOT", rootPath().string()};
  makeFolder(rootPath() / "var/lib");
  makeFolder(rootPath() / "opt");
  for (const char* location : {"/etc/morve", "/var/lib", "/var/library/QEL DCP Morve v2", "/var/libx",
                               "var/lib/QEL DCP Morve v2", "/opt", "/opt/QEL DCP Morve v2/Docs",
                               "/opt/QEL DCP Morve v2/", "/opt/QEL DCP Morve"}) {
    SCOPED_TRACE(location);
    EXPECT_EQ(codeOf([&] { protectedDirectory(location, true); }), "PROTECTED_ROOT_SCOPE");
  }
  EXPECT_TRUE(fs::is_empty(rootPath() / "opt"));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(rootPath() / "var"), fs::directory_iterator()),
            std::vector<fs::path>{rootPath() / "var/lib"});
  EXPECT_TRUE(fs::is_empty(rootPath() / "var/lib"));

  const FileScope product = protectedDirectory("/opt/QEL DCP Morve v2", true);
  EXPECT_EQ(product.path(), (rootPath() / "opt/QEL DCP Morve v2").string());
  const FileScope support = protectedDirectory("/var/lib/QEL DCP Morve v2/Management", true);
  EXPECT_EQ(fs::status(rootPath() / "var/lib/QEL DCP Morve v2/Management").permissions() & fs::perms::all,
            fs::perms(0755));
}

// A small product: a folder with a file, a link into it, and Vindle.
ProductManifest smallManifest() {
  ProductManifest manifest;
  manifest.productRoot = std::string(ProductManifest::product);
  manifest.managementRoot = std::string(ProductManifest::management);
  manifest.stagingRoot = std::string(ProductManifest::stagingPrefix) + "1r1/x86_64";
  manifest.nodes = {{"product", "Docs", "directory", {}},
                    {"product", "Docs/read-me.txt", "file", {}},
                    {"product", "Current", "symlink", "Docs"},
                    {"management", "Vindle", "file", {}}};
  return manifest;
}

class StagingTest : public FileScopeTest {
 protected:
  void SetUp() override {
    FileScopeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    stage_ = rootPath().string() + manifest_.stagingRoot;
  }

  // Every staging node laid out as the package leaves it: folders before
  // what they hold.
  void stageAll() const {
    makeFolder(stage_);
    std::vector<PayloadNode> nodes = stagingNodes(manifest_);
    std::sort(nodes.begin(), nodes.end(), [](const PayloadNode& a, const PayloadNode& b) { return a.path < b.path; });
    for (const PayloadNode& node : nodes) {
      const fs::path path = fs::path(stage_) / node.path;
      if (node.kind == "directory") makeFolder(path);
      if (node.kind == "file") writeFile(path);
      if (node.kind == "symlink") fs::create_symlink(*node.linkTarget, path);
    }
  }
  std::string check(bool complete) const {
    return codeOf([&] { validateExistingStage(manifest_, complete); });
  }
  fs::path staged(const std::string& location) const { return fs::path(stage_) / ("Payload" + location); }

  morve::testing::ScopedEnvironmentVariable systemRoot_{"MORVE_SYSROOT", (folder_ / "root").string()};
  ProductManifest manifest_ = smallManifest();
  std::string stage_;
};

TEST_F(StagingTest, NothingStagedPassesThePreflightButNotACompleteCheck) {
  makeFolder(rootPath() / "var/lib/QEL DCP Morve v2");
  EXPECT_EQ(check(false), "");
  EXPECT_EQ(check(true), "STAGING_PAYLOAD_MISSING");
  // The build's folder without the architecture's is missing all the same.
  makeFolder(fs::path(stage_).parent_path());
  EXPECT_EQ(check(true), "STAGING_PAYLOAD_MISSING");
}

TEST_F(StagingTest, APartialStagePassesThePreflightButNotACompleteCheck) {
  stageAll();
  EXPECT_EQ(check(true), "");
  fs::remove(staged("/opt/QEL DCP Morve v2/Docs/read-me.txt"));
  EXPECT_EQ(check(false), "");
  EXPECT_EQ(check(true), "STAGING_PAYLOAD_INCOMPLETE");
  fs::remove_all(fs::path(stage_) / "Payload");
  EXPECT_EQ(check(false), "");
  EXPECT_EQ(check(true), "STAGING_PAYLOAD_INCOMPLETE");
}

TEST_F(StagingTest, AStagedLinkMustHoldExactlyTheDeclaredTarget) {
  stageAll();
  const fs::path link = staged("/opt/QEL DCP Morve v2/Current");
  for (const char* target : {"Docs/", "./Docs", "docs", "/opt/QEL DCP Morve v2/Docs"}) {
    SCOPED_TRACE(target);
    fs::remove(link);
    fs::create_symlink(target, link);
    EXPECT_EQ(check(false), "STAGING_LINK_CHANGED");
  }
  // A link where the manifest declares none never matches.
  manifest_.nodes[2].linkTarget.reset();
  fs::remove(link);
  fs::create_symlink("Docs", link);
  EXPECT_EQ(check(false), "STAGING_LINK_CHANGED");
  // The link's bytes are read as UTF-8 before they are compared: an
  // ill-formed byte is U+FFFD, and only that matches it.
  fs::remove(link);
  fs::create_symlink("Docs\xff", link);
  manifest_.nodes[2].linkTarget = "Docs\ufffd";
  EXPECT_EQ(check(true), "");
  manifest_.nodes[2].linkTarget = "Docs\xff";
  EXPECT_EQ(check(false), "STAGING_LINK_CHANGED");
  // The longest target a link holds is read whole.
  const std::string longest(4095, 'd');
  manifest_.nodes[2].linkTarget = longest;
  fs::remove(link);
  fs::create_symlink(longest, link);
  EXPECT_EQ(check(true), "");
}

}  // namespace
}  // namespace morve::management
