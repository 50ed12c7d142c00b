// The built-in manifest and its validation, the removal request, the order
// of removal, and the child runner's bounds.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "management/child_command.h"
#include "management/file_scope.h"
#include "management/management_error.h"
#include "management/product_manifest.h"
#include "management/tests/code_of.h"
#include "management/uninstall_request.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve::management {
namespace {

ProductManifest builtIn() { return ProductManifest::decode(generatedManifestText()); }

TEST(ProductManifestTest, TheBuiltInManifestValidatesAndNamesTheWholeProduct) {
  const ProductManifest manifest = builtIn();
  EXPECT_EQ(codeOf([&] { manifest.validate(); }), "");
  EXPECT_EQ(manifest.stagingRoot, "/var/lib/QEL DCP Morve v2/InstallPayload/" + manifest.build + "/x86_64");
  const auto has = [&](const std::string& root, const std::string& path) {
    for (const PayloadNode& node : manifest.nodes) {
      if (node.root == root && node.path == path) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("management", "Vindle"));
  EXPECT_TRUE(has("product", ".directory"));
  EXPECT_TRUE(has("product", "QEL DCP Morve v2.app/Contents/MacOS/Ambrel"));
  EXPECT_TRUE(has("product", "QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app/Contents/Library/PrivilegedHelperTools/Quenlow"));
}

// A member of the wrong type is no manifest, and a number is never cut down
// to one that would pass: 2^32 + 1 is not schema 1.
TEST(ProductManifestTest, DecodingRefusesMembersOfAnotherTypeWithoutCuttingNumbers) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases{
      {"schema past int", [](Json& m) { m["schema"] = 4294967297ULL; }},
      {"schema fraction", [](Json& m) { m["schema"] = 1.0; }},
      {"schema text", [](Json& m) { m["schema"] = "1"; }},
      {"build number", [](Json& m) { m["build"] = 7; }},
      {"component id missing", [](Json& m) { m["components"][0].erase("id"); }},
      {"node kind null", [](Json& m) { m["nodes"][0]["kind"] = nullptr; }},
      {"policy list as one text", [](Json& m) { m["uninstallPolicy"]["userTrees"] = "Library"; }},
      {"policy list with a number", [](Json& m) { m["uninstallPolicy"]["normalComponents"].push_back(3); }},
  };
  const Json original = Json::parse(generatedManifestText());
  for (const Case& test : cases) {
    Json changed = original;
    test.change(changed);
    EXPECT_EQ(codeOf([&] { ProductManifest::decode(changed.dump()); }), "MANAGEMENT_OPERATION_FAILED") << test.name;
  }
  EXPECT_EQ(ProductManifest::decode(original.dump()).schema, 1);
}

TEST(ProductManifestTest, EachBrokenMemberFailsWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(ProductManifest&)> change;
    const char* code;
  };
  const std::vector<Case> cases{
      {"policy order", [](ProductManifest& m) { std::swap(m.uninstallPolicy.userTrees[0], m.uninstallPolicy.userTrees[1]); m.schema = 2; },
       "UNINSTALL_POLICY_SCOPE"},
      {"schema 2", [](ProductManifest& m) { m.schema = 2; }, "MANIFEST_IDENTITY"},
      {"service label", [](ProductManifest& m) { m.serviceLabel = "Other"; }, "MANIFEST_IDENTITY"},
      {"release 0", [](ProductManifest& m) { m.build = "2026110902r0"; }, "MANIFEST_RELEASE"},
      {"nine digits", [](ProductManifest& m) { m.build = "202611090r1"; }, "MANIFEST_RELEASE"},
      {"architecture", [](ProductManifest& m) { m.architecture = "i386"; }, "MANIFEST_RELEASE"},
      {"staging slash", [](ProductManifest& m) { m.stagingRoot += "/"; }, "MANIFEST_STAGE"},
      {"seven components", [](ProductManifest& m) { m.components.push_back(m.components[0]); }, "MANIFEST_COMPONENTS"},
      {"docs path", [](ProductManifest& m) { m.components[2].path = "Documents"; }, "MANIFEST_COMPONENT_SCOPE"},
      {"no nodes", [](ProductManifest& m) { m.nodes.clear(); }, "MANIFEST_NODES"},
      {"repeated node", [](ProductManifest& m) { m.nodes.push_back(m.nodes[0]); }, "MANIFEST_NODES"},
      {"dot-dot", [](ProductManifest& m) { m.nodes[0].path = "Docs/../x"; }, "RELATIVE_PATH"},
      {"double slash", [](ProductManifest& m) { m.nodes[0].path = "Docs//x"; }, "RELATIVE_PATH"},
      {"kind", [](ProductManifest& m) { m.nodes[0].kind = "fifo"; }, "MANIFEST_NODE_TYPE"},
      {"bundle name prefix", [](ProductManifest& m) { m.nodes.push_back({"product", "QEL DCP Morve v2.appx", "file", {}}); },
       "MANIFEST_NODE_SCOPE"},
      {"link without target", [](ProductManifest& m) { m.nodes.push_back({"product", "Docs/link", "symlink", {}}); },
       "MANIFEST_LINK"},
      {"legacy in the app", [](ProductManifest& m) { m.legacyNodes.push_back({"product", "QEL DCP Morve v2.app/old", "file", {}}); },
       "LEGACY_COMPONENT_SCOPE"},
      {"legacy kind", [](ProductManifest& m) { m.legacyNodes.push_back({"product", "Docs", "file", {}}); },
       "LEGACY_COMPONENT_TYPE_CONFLICT"},
  };
  for (const Case& test : cases) {
    ProductManifest manifest = builtIn();
    test.change(manifest);
    EXPECT_EQ(codeOf([&] { manifest.validate(); }), test.code) << test.name;
  }
  EXPECT_EQ(codeOf([] { validateRelative(std::string(4095, 'a')); }), "");
  EXPECT_EQ(codeOf([] { validateRelative(std::string(4096, 'a')); }), "RELATIVE_PATH");
}

TEST(UninstallRequestTest, ParsesExactlyTheTwoFormsWithACanonicalUid) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(UninstallRequest::parse({"--uninstall"}), (UninstallRequest{UninstallMode::normal, {}}));
  EXPECT_EQ(UninstallRequest::parse({"--uninstall-complete", "--user-uid", "501"}),
            (UninstallRequest{UninstallMode::complete, 501u}));
  EXPECT_EQ(UninstallRequest::parse({"--uninstall-complete", "--user-uid", "4294967295"}),
            (UninstallRequest{UninstallMode::complete, 4294967295u}));
  for (const Args& refused : std::vector<Args>{{"--uninstall", "x"},
                                               {"--uninstall-complete"},
                                               {"--uninstall-complete", "--user-uid", "500"},
                                               {"--uninstall-complete", "--user-uid", "4294967296"},
                                               {"--uninstall-complete", "--user-uid", "+501"},
                                               {"--uninstall-complete", "--user-uid", "0501"},
                                               {"--uninstall-complete", "--user-uid", "501 "},
                                               {"--user-uid", "501", "--uninstall-complete"}}) {
    EXPECT_FALSE(UninstallRequest::parse(refused).has_value()) << refused.back();
  }
  const UninstallRequest request{UninstallMode::complete, 1500u};
  EXPECT_EQ(UninstallRequest::parse(request.arguments()), request);
}

TEST(RemovalOrderTest, ChildrenComeBeforeTheirFoldersAndOneDepthInReversePathOrder) {
  std::vector<PayloadNode> nodes;
  for (const char* path : {"w", "w/v", "x", "x/y", "x/y/z"}) nodes.push_back({"product", path, "directory", {}});
  std::vector<std::string> order;
  for (const PayloadNode& node : removalOrder(nodes)) order.push_back(node.path);
  EXPECT_EQ(order, (std::vector<std::string>{"x/y/z", "x/y", "w/v", "x", "w"}));
}

class ChildCommandTest : public ::testing::Test {
 protected:
  morve::testing::ScopedEnvironmentVariable noRoot_{"MORVE_SYSROOT", std::nullopt};
  morve::testing::ScopedEnvironmentVariable noise_{"MORVE_TEST_NOISE", std::string("leaks")};
};

TEST_F(ChildCommandTest, TheChildSeesOnlyPathAndLangAndItsStatusIsReturned) {
  const CommandResult result = command("/usr/bin/env", {});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.stdoutBytes, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=en_US.UTF-8\n");
  EXPECT_EQ(command("/bin/sh", {"-c", "exit 3"}).status, 3);
}

TEST_F(ChildCommandTest, OutputIsBoundedAtFourMebibytesPerStream) {
  EXPECT_EQ(command("/bin/sh", {"-c", "head -c 4194304 /dev/zero"}).stdoutBytes.size(), 4194304u);
  EXPECT_EQ(codeOf([] { command("/bin/sh", {"-c", "head -c 4194305 /dev/zero"}); }), "CHILD_OUTPUT_BOUND");
  // A full standard error before any standard output does not stall.
  const CommandResult both = command("/bin/sh", {"-c", "head -c 1000000 /dev/zero >&2; echo done"});
  EXPECT_EQ(both.stderrBytes.size(), 1000000u);
  EXPECT_EQ(both.stdoutBytes, "done\n");
}

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST_F(ChildCommandTest, AChildPastItsDeadlineIsKilledWithWhatItStartedBeforeTheErrorReturns) {
  morve::testing::TemporaryFolder folder("morve-child-timeout");
  const std::string script = "sleep 600 & echo $! > '" + (folder.path() / "grandchild").string() + "'; echo $$ > '" +
                             (folder.path() / "child").string() + "'; exec 1>&- 2>&-; wait";
  EXPECT_EQ(codeOf([&] { command("/bin/sh", {"-c", script}, std::chrono::seconds(2)); }), "CHILD_TIMEOUT");
  pid_t child = 0, grandchild = 0;
  std::ifstream(folder.path() / "child") >> child;
  std::ifstream(folder.path() / "grandchild") >> grandchild;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(ended(child)) << "reaped before the error";
  // The grandchild got SIGKILL; init reaps it in its own time.
  for (int turn = 0; turn < 600 && !ended(grandchild); ++turn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ended(grandchild));
}

TEST_F(ChildCommandTest, WhatAnEndedChildLeftHoldingItsStreamsIsKilledAtTheDeadline) {
  morve::testing::TemporaryFolder folder("morve-child-leftover");
  const std::string script = "sleep 600 & echo $! > '" + (folder.path() / "grandchild").string() + "'; exit 0";
  EXPECT_EQ(codeOf([&] { command("/bin/sh", {"-c", script}, std::chrono::seconds(2)); }), "CHILD_TIMEOUT");
  pid_t grandchild = 0;
  std::ifstream(folder.path() / "grandchild") >> grandchild;
  ASSERT_GT(grandchild, 0);
  for (int turn = 0; turn < 600 && !ended(grandchild); ++turn) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ended(grandchild));
}

TEST_F(ChildCommandTest, AProgramRunFromItsCheckedFileIsNotHandedThatFile) {
  const UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shell.valid());
  const CommandResult result =
      command("/bin/sh", {"-c", "ls /proc/$$/fd"}, std::chrono::seconds(60), shell.get(), std::nullopt);
  EXPECT_EQ(result.status, 0) << result.stderrBytes;
  EXPECT_EQ(result.stdoutBytes, "0\n1\n2\n");
}

TEST_F(ChildCommandTest, JsonObjectRefusesAnythingButAnObject) {
  EXPECT_EQ(codeOf([] { jsonObject("[1]"); }), "CHILD_JSON");
  EXPECT_EQ(codeOf([] { jsonObject("not json"); }), "CHILD_JSON");
  EXPECT_EQ(jsonObject(R"({"a":1})")["a"], 1);
}

}  // namespace
}  // namespace morve::management
