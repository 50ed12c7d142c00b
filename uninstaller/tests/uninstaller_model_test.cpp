// Klevin's model without a window: the texts and the language, the bounds,
// the manifest contract over the product's own manifest, Vindle's reply,
// the outcome table of a removal run, the phases and the per-folder checks
// of the removal tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "platform/canonical_json.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"
#include "uninstaller/uninstaller_model.h"

namespace morve::uninstaller {
namespace {

namespace fs = std::filesystem;

// The first preferred language that has a table wins: {"fr_FR", "zh_HK"} skips French and gives
// zh-Hant, and {"en_GB", "ja_JP"} stays English because en_GB comes first. For Chinese the region
// picks the script, so CN gives zh-Hans and TW, HK and MO give zh-Hant. An empty list, or one
// without a known language, ends at English.
TEST(UninstallerTexts, ThePreferredLanguagesResolveToOneOfTheFourTables) {
  const struct {
    std::vector<std::string> preferred;
    const char* language;
  } cases[] = {
      {{"fr_FR", "zh_HK"}, "zh-Hant"}, {{"zh_CN"}, "zh-Hans"},    {{"zh_TW"}, "zh-Hant"},
      {{"zh-Hant"}, "zh-Hant"},        {{"zh_MO"}, "zh-Hant"},    {{"de_DE"}, "en"},
      {{"en_GB", "ja_JP"}, "en"},      {{"de", "ja_JP"}, "ja"},   {{}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvedUninstallerLanguage(c.preferred), c.language) << ::testing::PrintToString(c.preferred);
  }
}

TEST(UninstallerTexts, EveryLanguageHoldsEveryKeyAndTheShownTextsAreTheProductsOwn) {
  const auto& tables = uninstallerTables();
  const auto& english = tables.at("en");
  // The number is pinned on purpose: adding or dropping a key in the English table must be
  // followed by a change here.
  EXPECT_EQ(english.size(), 61u);
  for (const std::string_view language : kUninstallerLanguages) {
    const auto& table = tables.at(std::string(language));
    for (const auto& [key, text] : english) {
      // This finds keys a translation lacks; the size check after the loop finds keys it has
      // beyond English. Together they prove that both key sets are the same.
      EXPECT_TRUE(table.contains(key)) << language << " " << key;
    }
    EXPECT_EQ(table.size(), english.size()) << language;
  }
  EXPECT_EQ(UninstallerCopy("en").text("review"), "Review Removal…");
  EXPECT_EQ(UninstallerCopy("ja").text("title"), "QEL DCP Morve v2のアンインストール");
  EXPECT_EQ(UninstallerCopy("zh-Hans").text("completeMode"), "完全卸载");
  EXPECT_EQ(UninstallerCopy("zh-Hant").text("cancelled"), "已取消移除");
  EXPECT_EQ(UninstallerCopy("ja").text("reportsKept"), "MORV ReportとDCP素材は削除しません。");
  // A language without a table reads English; a key nobody has reads as itself.
  EXPECT_EQ(UninstallerCopy("fr").language(), "en");
  EXPECT_EQ(UninstallerCopy("ja").text("noSuchKey"), "noSuchKey");
  // The number is joined to the label with the punctuation of the language, here the full-width
  // colon of Chinese.
  EXPECT_EQ(UninstallerCopy("zh-Hans").count("remainingCount", 200), "剩余项目：200");
}

TEST(UninstallerBounds, LongTextsAreCutOnWholeCharactersWithAnEllipsis) {
  // The ellipsis comes on top of the bound: 200 bytes become the first 128 and then "…". A text of
  // exactly 128 bytes fits and gets no ellipsis.
  EXPECT_EQ(bounded(std::string(200, 'a'), 128), std::string(128, 'a') + "…");
  EXPECT_EQ(bounded(std::string(128, 'a'), 128), std::string(128, 'a'));
  // "あ" is three bytes: a cut after its first byte repairs to U+FFFD.
  EXPECT_EQ(bounded("ab\xE3\x81\x82", 3), "ab\xEF\xBF\xBD…");
  // The bound counts bytes, not characters: "ab" and one three-byte character make five and just
  // fit, while a bound of 3 leaves one byte of that character.
  EXPECT_EQ(bounded("ab\xE3\x81\x82", 5), "ab\xE3\x81\x82");
  // Bytes from outside that are no UTF-8 are shown repaired, never raw.
  EXPECT_EQ(bounded("x\xFFy", 10), "x\xEF\xBF\xBDy");
}

// Reads the manifest whose path the build passes in. A file that cannot be opened gives an empty
// text, which decode refuses, so a wrong path shows up as a failure in the tests that decode it.
std::string productManifestText() {
  std::ifstream file(MORVE_TEST_PRODUCT_MANIFEST, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(UninstallerManifest, TheProductsOwnManifestPassesWithAllItsComponents) {
  const GUIProductManifest manifest = GUIProductManifest::decode(productManifestText());
  // The vectors are compared in order, so moving a component within the manifest fails here as
  // well as adding or removing one.
  EXPECT_EQ(manifest.components,
            (std::vector<std::string>{"morve", "uninstaller", "docs", "folder-icon", "remover", "manifest"}));
  EXPECT_NO_THROW(manifest.validate());
}

TEST(UninstallerManifest, ABrokenContractIsRefused) {
  const Json product = Json::parse(productManifestText());
  // Applies one change to a fresh copy of the product's manifest, so the cases cannot influence
  // each other. The result goes through text and decode again, as a manifest from disk would; the
  // caller still has to call validate.
  const auto changed = [&](const std::function<void(Json&)>& change) {
    Json document = product;
    change(document);
    return GUIProductManifest::decode(document.dump());
  };
  // These manifests have a readable form but break the contract, so decode must accept them and
  // validate must refuse them. Cut to 32 bits, both 4294967297 and the smallest 64-bit number plus
  // one would become 1, which is why they are tried as schemas. The explicit length 6 keeps the
  // NUL inside the id; without it the string would end at "mor".
  const struct {
    const char* what;
    std::function<void(Json&)> change;
  } refused[] = {
      {"unknown component", [](Json& d) { d["components"].push_back({{"id", "extras"}}); }},
      {"twice the same id", [](Json& d) { d["components"].push_back({{"id", "docs"}}); }},
      {"id of 129 bytes", [](Json& d) { d["components"][0]["id"] = std::string(129, 'm'); }},
      {"id with NUL", [](Json& d) { d["components"][0]["id"] = std::string("mor\0ve", 6); }},
      {"empty id", [](Json& d) { d["components"][0]["id"] = ""; }},
      {"schema 2", [](Json& d) { d["schema"] = 2; }},
      // 2^32 + 1 and 2^63 + 1 are no schema 1 however they are stored.
      {"schema 2^32 + 1", [](Json& d) { d["schema"] = 4294967297LL; }},
      {"schema -2^63 + 1", [](Json& d) { d["schema"] = std::numeric_limits<std::int64_t>::min() + 1; }},
      {"other product root", [](Json& d) { d["productRoot"] = "/opt/Other"; }},
      {"other management root", [](Json& d) { d["managementRoot"] = "/tmp/Management"; }},
      {"other owner", [](Json& d) { d["ownerBundleID"] = "com.example.other"; }},
      {"policy keeps no report", [](Json& d) { d["uninstallPolicy"]["preservedPreferenceKeys"] = Json::array(); }},
  };
  for (const auto& c : refused) {
    try {
      // A failure from decode would carry MANIFEST_JSON_INVALID and miss the expected code, so
      // this also proves that the refusal comes from validate.
      changed(c.change).validate();
      ADD_FAILURE() << c.what;
    } catch (const UninstallerFailure& failure) {
      EXPECT_EQ(failure.code(), "MANIFEST_CONTRACT_INVALID") << c.what;
    }
  }
  // An empty list passes: the contract limits which ids may stand in the list and how often, but
  // does not demand that a component is there.
  EXPECT_NO_THROW(changed([](Json& d) { d["components"] = Json::array(); }).validate());
  Json unsignedSchema = product;
  // This is 2^63 + 1, too large for a signed 64-bit number. Unlike 4294967297, which decodes and
  // fails in validate, it is already refused by decode.
  unsignedSchema["schema"] = 9223372036854775809ULL;
  Json fractionSchema = product;
  fractionSchema["schema"] = 1.5;
  Json textSchema = product;
  textSchema["schema"] = "1";
  // Here the form itself is wrong: no text, no object, missing fields, or a schema that is no
  // whole number in range. Such input ends in decode with its own code, before the contract is
  // looked at.
  for (const std::string bad : {std::string(), std::string("[]"), std::string("{\"schema\":1}"), std::string("not json"),
                                unsignedSchema.dump(), fractionSchema.dump(), textSchema.dump()}) {
    try {
      GUIProductManifest::decode(bad);
      ADD_FAILURE() << bad;
    } catch (const UninstallerFailure& failure) {
      EXPECT_EQ(failure.code(), "MANIFEST_JSON_INVALID") << bad;
    }
  }
}

// Builds a reply as the removal tool would print it, closed by a line end. The defaults describe a
// valid normal removal, so a case names just the part it wants to bend.
std::string replyText(const std::string& status, const Json& remaining, std::optional<std::string> message = {},
                      const std::string& mode = "normal", const std::string& build = "2026110902r1") {
  Json reply{{"status", status}, {"build", build}, {"remaining", remaining}, {"removalMode", mode}};
  // Without a message the field is left out altogether, which is a different input from a message
  // of null; both forms have a case in the reply table.
  if (message) reply["message"] = *message;
  return reply.dump() + "\n";
}

// Turns a call into the code it failed with, or an empty string when it did not throw, so a table
// can hold successes and refusals side by side. An exception of another type is not caught here
// and fails the test.
std::string codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const UninstallerFailure& failure) {
    return failure.code();
  }
  return "";
}

// The manifest copy read from a bundle on disk, each way it can be out of
// form or change while it is read; `verify` stands for the signature check,
// which reads the bundle by path before and after the manifest is read.
TEST(UninstallerManifest, TheBundlesCopyIsReadWithoutLinksAndRefusedWhenItChangesDuringTheRead) {
  const testing::TemporaryFolder folder("klevin-bundle");
  const fs::path bundle = folder.path() / "Uninstall QEL DCP Morve.app";
  const fs::path resources = bundle / "Contents/Resources";
  const fs::path file = resources / "ProductComponents.json";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the next step. Writing to an existing path keeps the file and replaces its content; the
  // cases that need a new file under the old name use rename instead.
  const auto writeText = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  // Rebuilds the bundle from nothing, which also clears links, pipes and renamed folders an
  // earlier case left inside it. If the bundle itself is a link, remove_all takes away the link
  // and leaves its target.
  const auto fresh = [&] {
    fs::remove_all(bundle);
    fs::create_directories(resources);
    writeText(file, productManifestText());
  };
  // Clears the path before something else is made there, since mkfifo fails on a name that already
  // exists.
  const auto replaced = [&](const fs::path& path, const std::function<void()>& make) {
    fs::remove_all(path);
    make();
  };
  // `before` shapes the bundle ahead of the read, and each step of the path has its own code when
  // it is missing or a link. `duringSecondCheck` acts after the manifest was read; the replaced
  // manifest and folders hold the same text as before, so equal content is not enough and the
  // files and folders must still be the same ones. The pipe has no writer, so an open that waited
  // for one would hang the test.
  const struct {
    const char* what;
    std::function<void()> before;
    std::function<void()> duringSecondCheck;
    const char* code;
  } cases[] = {
      {"the product's manifest", [] {}, [] {}, ""},
      {"no bundle", [&] { fs::remove_all(bundle); }, [] {}, "MANIFEST_BUNDLE_UNAVAILABLE"},
      {"the bundle a link",
       [&] {
         fs::rename(bundle, folder.path() / "elsewhere.app");
         fs::create_directory_symlink(folder.path() / "elsewhere.app", bundle);
       },
       [] {}, "MANIFEST_BUNDLE_UNAVAILABLE"},
      {"no Contents", [&] { fs::remove_all(bundle / "Contents"); }, [] {}, "MANIFEST_CONTENTS_UNAVAILABLE"},
      {"Resources a link",
       [&] {
         fs::rename(resources, bundle / "Contents/Other");
         fs::create_directory_symlink("Other", resources);
       },
       [] {}, "MANIFEST_RESOURCES_UNAVAILABLE"},
      {"the manifest a link",
       [&] {
         fs::rename(file, resources / "other.json");
         fs::create_symlink("other.json", file);
       },
       [] {}, "MANIFEST_RESOURCE_UNAVAILABLE"},
      {"an empty manifest", [&] { writeText(file, ""); }, [] {}, "MANIFEST_RESOURCE_INVALID"},
      {"a manifest of 4 MiB and a byte", [&] { writeText(file, std::string(4 * 1024 * 1024 + 1, ' ')); }, [] {},
       "MANIFEST_RESOURCE_INVALID"},
      {"a pipe for the manifest", [&] { replaced(file, [&] { ::mkfifo(file.c_str(), 0644); }); }, [] {},
       "MANIFEST_RESOURCE_INVALID"},
      {"no JSON", [&] { writeText(file, "not json\n"); }, [] {}, "MANIFEST_JSON_INVALID"},
      {"the manifest replaced", [] {},
       [&] {
         writeText(resources / "new.json", productManifestText());
         fs::rename(resources / "new.json", file);
       },
       "MANIFEST_RESOURCE_CHANGED"},
      {"the manifest grown", [] {}, [&] { std::ofstream(file, std::ios::app) << " "; }, "MANIFEST_RESOURCE_CHANGED"},
      {"Resources replaced", [] {},
       [&] {
         fs::rename(resources, bundle / "Contents/Old");
         fs::create_directories(resources);
         writeText(file, productManifestText());
       },
       "MANIFEST_RESOURCE_CHANGED"},
      {"the bundle replaced", [] {},
       [&] {
         fs::rename(bundle, folder.path() / "old.app");
         fs::create_directories(resources);
         writeText(file, productManifestText());
       },
       "MANIFEST_RESOURCE_CHANGED"},
  };
  for (const auto& c : cases) {
    // The order matters: a clean bundle first, then the change of the case, then a counter that
    // starts at zero for this run.
    fresh();
    c.before();
    int checks = 0;
    const std::string code = codeOf([&] {
      const GUIProductManifest manifest = GUIProductManifest::preload(bundle.string(), [&](const std::string& path) {
        EXPECT_EQ(path, bundle.string()) << c.what;
        // The first call comes before the manifest is read and the second after it, so a change
        // made here falls between the read and the final comparison.
        if (++checks == 2) c.duringSecondCheck();
      });
      // Reached just when preload returns, so a refused case skips it and is judged by its code.
      EXPECT_EQ(manifest.components.size(), 6u) << c.what;
    });
    EXPECT_EQ(code, c.code) << c.what;
    // The count is checked for success alone, because a bundle refused early may never reach the
    // second signature check.
    if (code.empty()) EXPECT_EQ(checks, 2) << c.what << ": checked before and after the read";
    // Both folders lie beside the bundle, where fresh() does not clean up.
    fs::remove_all(folder.path() / "old.app");
    fs::remove_all(folder.path() / "elsewhere.app");
  }
  // A signature refused before the read stops it there.
  fresh();
  // The failure thrown by the check passes through preload with its code unchanged, so the window
  // can name the signature as the cause.
  EXPECT_EQ(codeOf([&] {
              GUIProductManifest::preload(bundle.string(), [](const std::string&) {
                throw UninstallerFailure("MANIFEST_GUI_SIGNATURE_REJECTED", "codeMismatch");
              });
            }),
            "MANIFEST_GUI_SIGNATURE_REJECTED");
}

TEST(UninstallerReply, VindlesReplyIsReadStrictly) {
  // The checks come in a fixed order, seen in the codes. The size is first: an empty text and
  // 65537 blanks are refused for their size, not as bad JSON, while a reply padded to exactly
  // 65536 bytes passes. Then comes the form, with missing fields, wrong types and an unknown mode
  // word. Last come the values, such as an unknown status, a blank build or an item with NUL. A
  // blank message is allowed, a blank build is not.
  const struct {
    const char* what;
    std::string text;
    const char* code;
  } cases[] = {
      {"a removal", replyText("removed", Json::array(), "Selected removal completed."), ""},
      {"no message", replyText("removed", Json::array()), ""},
      {"a null message", R"({"status":"removed","build":"b1","remaining":[],"message":null,"removalMode":"normal"})", ""},
      {"a message that is no text", R"({"status":"removed","build":"b1","remaining":[],"message":7,"removalMode":"normal"})",
       "RESULT_JSON_INVALID"},
      {"blank message", replyText("partial", {"x"}, "   "), ""},
      {"empty", "", "RESULT_SIZE_INVALID"},
      {"65537 bytes", std::string(65537, ' '), "RESULT_SIZE_INVALID"},
      {"65536 bytes", replyText("removed", Json::array()) + std::string(65536 - replyText("removed", Json::array()).size(), ' '), ""},
      {"other mode word", replyText("removed", Json::array(), {}, "everything"), "RESULT_JSON_INVALID"},
      {"not json", "removed", "RESULT_JSON_INVALID"},
      {"no build", R"({"status":"removed","remaining":[],"removalMode":"normal"})", "RESULT_JSON_INVALID"},
      {"other status", replyText("done", Json::array()), "RESULT_SCHEMA_INVALID"},
      {"blank build", replyText("removed", Json::array(), {}, "normal", "   "), "RESULT_SCHEMA_INVALID"},
      {"build of 129 bytes", replyText("removed", Json::array(), {}, "normal", std::string(129, 'b')), "RESULT_SCHEMA_INVALID"},
      {"blank item", replyText("partial", {" "}), "RESULT_SCHEMA_INVALID"},
      {"item with NUL", replyText("partial", {std::string("a\0b", 3)}), "RESULT_SCHEMA_INVALID"},
      {"message of 4097 bytes", replyText("partial", {"x"}, std::string(4097, 'm')), "RESULT_SCHEMA_INVALID"},
  };
  for (const auto& c : cases) {
    // The parsed reply is dropped on purpose; the code alone tells whether the text was accepted.
    EXPECT_EQ(codeOf([&] { RemovalReply::parse(c.text); }), c.code) << c.what;
  }
}

TEST(UninstallerReply, MoreItemsThanTheListHoldsAreCountedNotRefused) {
  Json remaining = Json::array();
  for (int i = 0; i < 200; ++i) remaining.push_back("QEL DCP Morve v2.app/Contents/item-" + std::to_string(i));
  const RemovalReply reply = RemovalReply::parse(replyText("partial", remaining, "kept"));
  // The full number is kept although the list is cut, so the user can be told how many items stay
  // behind.
  EXPECT_EQ(reply.remainingCount, 200u);
  // ASSERT instead of EXPECT, because the next line reads the last element. The first 128 items
  // are kept in order, so that element is item-127.
  ASSERT_EQ(reply.remaining.size(), 128u);
  EXPECT_EQ(reply.remaining.back(), "QEL DCP Morve v2.app/Contents/item-127");
}

// An outcome of a command that ran and ended with this status. A default AdministratorOutcome{} is
// something else, a run that never started: the table below expects ADMINISTRATOR_RUN_FAILED for
// it, but RESULT_TEXT_MISSING for exited(0).
AdministratorOutcome exited(int status, std::string output = {}, std::string errors = {}) {
  return {status, std::move(output), std::move(errors)};
}

TEST(UninstallerOutcome, EveryWayARunEndsHasItsDisplay) {
  const UninstallerCopy copy("en");
  // Two items more than the list shows: 130 are counted, item-0 to item-127 are written out, and
  // the rest becomes "… and 2 more".
  Json many = Json::array();
  for (int i = 0; i < 130; ++i) many.push_back("item-" + std::to_string(i));
  std::string manyDetails = "Product build: 2026110902r1\nUnlisted items retained.\nItems remaining: 130";
  for (int i = 0; i < 128; ++i) manyDetails += "\nitem-" + std::to_string(i);
  manyDetails += "\n… and 2 more";
  // The exit status decides first: 126 is a cancel, another status than 0 is a failure with the
  // tool's error text, and 0 leads on to the reply. A reply counts as success just when its mode
  // is the selected one, its status is removed and nothing remains; removed with one item left is
  // shown as partial, and partial without items as a failure. Line ends, tabs and backslashes in a
  // name are escaped, so each item stays on one line and an escaped line end differs from a real
  // backslash and n.
  const struct {
    const char* what;
    UninstallMode selected;
    AdministratorOutcome outcome;
    // Fields a case leaves out keep their defaults, so the expected values name what differs from
    // an ordinary failure.
    ResultDisplay shown;
  } cases[] = {
      {"dismissed prompt", UninstallMode::normal, exited(126),
       {.titleKey = "cancelled", .bodyKey = "authCancelled", .adviceShown = false}},
      {"user data not cleaned", UninstallMode::complete, exited(78, "", "USER_CLEANUP_FAILED_USER_TREE_OWNER\n"),
       {.titleKey = "failed", .bodyKey = "userDataFailure",
        .details = "ADMINISTRATOR_RUN_ERROR 78: USER_CLEANUP_FAILED_USER_TREE_OWNER", .adviceKey = "userDataAdvice"}},
      {"tool failure", UninstallMode::normal, exited(78, "", "DEPLOYMENT_LOCKED\n"),
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "ADMINISTRATOR_RUN_ERROR 78: DEPLOYMENT_LOCKED"}},
      {"not authorized", UninstallMode::normal, exited(127, "", "Not authorized.\n"),
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "ADMINISTRATOR_RUN_ERROR 127: Not authorized."}},
      {"never started", UninstallMode::normal, AdministratorOutcome{},
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "ADMINISTRATOR_RUN_FAILED"}},
      {"no text", UninstallMode::normal, exited(0),
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "RESULT_TEXT_MISSING"}},
      {"refused reply", UninstallMode::normal, exited(0, "{}"),
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "RESULT_JSON_INVALID"}},
      {"other mode", UninstallMode::complete, exited(0, replyText("removed", Json::array(), "done")),
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "RESULT_MODE_MISMATCH"}},
      {"removed", UninstallMode::normal, exited(0, replyText("removed", Json::array(), "done")),
       {.titleKey = "finished", .bodyKey = "removed", .adviceShown = false, .buildShown = false, .minimumHeight = 0}},
      {"removed yet one item stays", UninstallMode::normal, exited(0, replyText("removed", {"Docs"})),
       {.titleKey = "partial", .bodyKey = "partialBody",
        .details = "Product build: 2026110902r1\nItems remaining: 1\nDocs"}},
      {"items with a line end, a tab and a backslash", UninstallMode::normal,
       exited(0, replyText("partial", {"Icon\r", "Docs/a\nb", "Docs/c\td\\e"})),
       {.titleKey = "partial", .bodyKey = "partialBody",
        .details = "Product build: 2026110902r1\nItems remaining: 3\nIcon\\r\nDocs/a\\nb\nDocs/c\\td\\\\e"}},
      {"more than the list holds", UninstallMode::normal,
       exited(0, replyText("partial", many, "Unlisted items retained.")),
       {.titleKey = "partial", .bodyKey = "partialBody", .details = manyDetails}},
      {"partial with nothing listed", UninstallMode::normal, exited(0, replyText("partial", Json::array())),
       {.titleKey = "failed", .bodyKey = "failureBody", .details = "Product build: 2026110902r1\nREMOVAL_NOT_CONFIRMED"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(removalOutcome(c.selected, c.outcome, copy), c.shown) << c.what;
  }
  // A failure with a code of its own arises before the tool is run, so the body says that the
  // removal was not started. The code and its detail are joined by a colon.
  EXPECT_EQ(failureOutcome(UninstallerFailure("COMMAND_PATH_PROTECTION", "/var/lib")),
            (ResultDisplay{.titleKey = "failed", .bodyKey = "notStarted", .details = "COMMAND_PATH_PROTECTION: /var/lib"}));
  // For another exception it is unknown how far the run came, so the result is called unconfirmed,
  // and the text of the exception is not shown.
  EXPECT_EQ(failureOutcome(std::runtime_error("x")),
            (ResultDisplay{.titleKey = "failed", .bodyKey = "failureBody", .details = "REMOVAL_RESULT_UNCONFIRMED"}));
  // A tool's message longer than its bound is cut.
  const ResultDisplay longFailure = removalOutcome(UninstallMode::normal, exited(78, "", std::string(9000, 'E')), copy);
  // The bound of 8192 holds for the tool's message alone: the prefix with the status is not
  // counted, and of 9000 letters 8192 stay before the ellipsis.
  EXPECT_EQ(longFailure.details, "ADMINISTRATOR_RUN_ERROR 78: " + std::string(8192, 'E') + "…");
}

// A failure's details begin with a sentence in the user's language that
// says what its code means; a partial removal's list stays as it is.
TEST(UninstallerOutcome, AFailureIsToldInWordsBeforeItsCode) {
  // The displays come as removalOutcome and failureOutcome make them; showResult adds the
  // sentence. The reason depends on the code in the details, as three of these share the same
  // title and body.
  const struct {
    ResultDisplay display;
    const char* reason;
  } cases[] = {
      {{.titleKey = "failed", .bodyKey = "userDataFailure", .details = "ADMINISTRATOR_RUN_ERROR 78: USER_CLEANUP_FAILED_X"},
       "reasonUserData"},
      {{.titleKey = "failed", .bodyKey = "failureBody", .details = "ADMINISTRATOR_RUN_FAILED"}, "reasonNoAdministrator"},
      {{.titleKey = "failed", .bodyKey = "failureBody", .details = "ADMINISTRATOR_RUN_ERROR 78: DEPLOYMENT_LOCKED"},
       "reasonRemovalError"},
      {{.titleKey = "failed", .bodyKey = "notStarted", .details = "COMMAND_PATH_PROTECTION: /var/lib"}, "reasonComponents"},
      {{.titleKey = "failed", .bodyKey = "failureBody", .details = "RESULT_JSON_INVALID"}, "reasonUnconfirmed"},
  };
  for (const std::string_view language : kUninstallerLanguages) {
    const UninstallerCopy copy(language);
    for (const auto& c : cases) {
      UninstallerModel model(copy, "1", 1500);
      model.showResult(c.display);
      // The layout is the sentence, a blank line, the translated label, a colon and then the
      // unchanged details, so the code can still be found and quoted.
      EXPECT_EQ(model.view().details, copy.text(c.reason) + "\n\n" + copy.text("technicalDetail") + ": " + c.display.details)
          << language << " " << c.display.details;
      // A missing key reads as itself, so a text that equals its key would mean that the reason
      // was never written.
      EXPECT_NE(copy.text(c.reason), c.reason) << language;
    }
  }
  // With the title "partial" the details must come out without a sentence or a label before them.
  UninstallerModel partial(UninstallerCopy("en"), "1", 1500);
  partial.showResult({.titleKey = "partial", .bodyKey = "partialBody", .details = "Items remaining: 1\nDocs"});
  EXPECT_EQ(partial.view().details, "Items remaining: 1\nDocs");
}

// Each cause of a failed removal has its own reason and, where the repair
// would not help, its own advice, read from the code that closes what the
// removal tool said; in every language.
TEST(UninstallerOutcome, EachCauseSaysWhatToDoAboutIt) {
  // The shape of a real tool message: a sentence for people, then the code alone on the last line.
  // The reason is looked up by that last line.
  const std::string anotherUsersApp =
      "ADMINISTRATOR_RUN_ERROR 78: process 4242 runs /opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/MacOS/Ambrel "
      "for the user alice: close it there (or ask alice to close it), or end it as root (sudo kill 4242), then try "
      "again\nMORVE_OR_NATIVE_PROCESS_RUNNING";
  // Several codes may share a cause: eight of these rows have advice of their own, but they name
  // six different keys. The body is failureBody for all of them, so the reason for
  // COMMAND_PATH_PROTECTION must come from the details too.
  const struct {
    std::string details;
    const char* reason;
    const char* advice;  // nullptr: the repair
  } cases[] = {
      {anotherUsersApp, "reasonProductOpen", "adviceProductOpen"},
      {"ADMINISTRATOR_RUN_ERROR 78: the preparation runner still runs\nMORVE_PRIVATE_RUNTIME_STILL_RUNNING",
       "reasonProductOpen", "adviceProductOpen"},
      {"ADMINISTRATOR_RUN_ERROR 78: the daemon Quenlow runs\nNATIVE_RETIREMENT_NOT_CONFIRMED", "reasonDaemonBusy",
       "adviceDaemonBusy"},
      {"ADMINISTRATOR_RUN_ERROR 78: NATIVE_BROKER_STILL_RUNNING", "reasonDaemonBusy", "adviceDaemonBusy"},
      {"ADMINISTRATOR_RUN_ERROR 78: systemctl could not tell\nSERVICE_STATUS_UNKNOWN", "reasonService", "adviceService"},
      {"ADMINISTRATOR_RUN_ERROR 78: ANOTHER_CURRENT_MANAGEMENT_OPERATION", "reasonAnotherOperation",
       "adviceAnotherOperation"},
      {"ADMINISTRATOR_RUN_ERROR 78: log in at the screen\nLOGGED_IN_USER_REQUIRED", "reasonConsoleUser",
       "adviceConsoleUser"},
      {"ADMINISTRATOR_RUN_FAILED", "reasonNoAdministrator", "adviceNoAdministrator"},
      {"ADMINISTRATOR_RUN_ERROR 78: the product's code manifest could not be put in its place\nCODE_MANIFEST_PUBLISH",
       "reasonRemovalError", nullptr},
      {"COMMAND_PATH_PROTECTION: /var/lib", "reasonComponents", nullptr},
      // A code named only inside the sentence is no cause: the last line is.
      {"ADMINISTRATOR_RUN_ERROR 78: not MORVE_OR_NATIVE_PROCESS_RUNNING\nCODE_SIGNATURE", "reasonRemovalError",
       nullptr},
  };
  for (const std::string_view language : kUninstallerLanguages) {
    const UninstallerCopy copy(language);
    // A set drops equal texts. If a translation used the same advice for two causes, fewer than
    // six would be left.
    std::set<std::string> advices;
    for (const auto& c : cases) {
      // The last argument says that the package manager installed the product, which makes
      // repairPackage the advice for causes without their own.
      UninstallerModel model(copy, "1", 1500, true);
      model.showResult({.titleKey = "failed", .bodyKey = "failureBody", .details = c.details});
      EXPECT_EQ(model.view().details, copy.text(c.reason) + "\n\n" + copy.text("technicalDetail") + ": " + c.details)
          << language << " " << c.details;
      EXPECT_EQ(model.view().advice, copy.text(c.advice != nullptr ? c.advice : "repairPackage"))
          << language << " " << c.details;
      EXPECT_TRUE(model.view().adviceShown);
      EXPECT_NE(copy.text(c.reason), c.reason) << language;
      if (c.advice != nullptr) {
        EXPECT_NE(copy.text(c.advice), c.advice) << language;
        // Installing the product again would not close an open window or end another operation, so
        // advice for these causes must not send the user there.
        EXPECT_EQ(copy.text(c.advice).find("--reinstall"), std::string::npos) << language << " " << c.advice;
        advices.insert(copy.text(c.advice));
      }
    }
    EXPECT_EQ(advices.size(), 6u) << language << ": each cause has advice of its own";
  }
  // Another user's open window: the advice says who may end it, and the
  // detail names the process and its user.
  UninstallerModel model(UninstallerCopy("en"), "1", 1500, true);
  model.showResult({.titleKey = "failed", .bodyKey = "failureBody", .details = anotherUsersApp});
  EXPECT_NE(model.view().advice.find("administrator"), std::string::npos);
  EXPECT_NE(model.view().details.find("for the user alice"), std::string::npos);
}

// Claims that administrator rights can be asked for. The tests hand it to launch but never execute
// a removal with it, so its empty outcome is not looked at.
class AvailableRun : public AdministratorRun {
 public:
  std::optional<std::string> unavailable() const override { return std::nullopt; }
  AdministratorOutcome run(const std::vector<std::string>&) override { return {}; }
};

// launch takes a function instead of a manifest, so that a failure while loading happens inside
// the model and can be shown as a result.
GUIProductManifest goodManifest() { return GUIProductManifest::decode(productManifestText()); }

TEST(UninstallerPhases, SelectionReviewAndBackKeepTheChoice) {
  UninstallerModel model(UninstallerCopy("en"), "17", 1500);
  model.launch(goodManifest, AvailableRun());
  EXPECT_EQ(model.phase(), Phase::selection);
  EXPECT_EQ(model.view().buildLine, "Uninstaller build: 17");
  EXPECT_EQ(model.view().actionTitle, "Review Removal…");
  model.setCompleteChecked(true);
  // Setting the checkbox and telling the model about it are two steps, as in a window where the
  // control changes first and then reports it.
  model.selectionChanged();
  EXPECT_EQ(model.selectedMode(), UninstallMode::complete);
  EXPECT_EQ(model.primaryAction(), UninstallerModel::Effect::none);
  EXPECT_EQ(model.phase(), Phase::review);
  EXPECT_EQ(model.view().body, "Complete Uninstall");
  // A complete removal adds its own paragraph to the common scope text; it does not replace it.
  EXPECT_EQ(model.view().scope, UninstallerCopy("en").text("scope") + "\n\n" + UninstallerCopy("en").text("completeScope"));
  EXPECT_EQ(model.view().preserved, UninstallerCopy("en").text("completePreserved"));
  EXPECT_FALSE(model.view().completeEnabled);
  // The checkbox cannot change in review.
  model.setCompleteChecked(false);
  model.selectionChanged();
  EXPECT_EQ(model.selectedMode(), UninstallMode::complete);
  // In review, cancel leads back to the selection and asks for no effect, so the window stays
  // open.
  EXPECT_EQ(model.cancelAction(), UninstallerModel::Effect::none);
  EXPECT_EQ(model.phase(), Phase::selection);
  EXPECT_TRUE(model.view().completeChecked);
  EXPECT_TRUE(model.view().completeEnabled);
  model.setCompleteChecked(false);
  // There is no selectionChanged before this call, yet the review shows the normal mode:
  // primaryAction reads the checkbox itself when it leaves the selection.
  model.primaryAction();
  EXPECT_EQ(model.view().body, "Normal Uninstall");
  EXPECT_EQ(model.view().preserved, UninstallerCopy("en").text("preserved"));
  // The model does not remove anything here. It enters `running` and returns an effect; its owner
  // must then call executeRemoval.
  EXPECT_EQ(model.primaryAction(), UninstallerModel::Effect::scheduleRemoval);
  EXPECT_EQ(model.phase(), Phase::running);
  // While the removal runs, no button works and neither the window nor the program may close,
  // since the result still has to be shown.
  EXPECT_FALSE(model.view().actionEnabled || model.view().cancelEnabled || model.view().quitEnabled ||
               model.view().closeEnabled);
  EXPECT_FALSE(model.windowShouldClose());
  EXPECT_FALSE(model.terminateAllowed());
  // A second press during the run has no effect, so the removal cannot be scheduled twice.
  EXPECT_EQ(model.primaryAction(), UninstallerModel::Effect::none);
  EXPECT_EQ(model.cancelAction(), UninstallerModel::Effect::none);
}

TEST(UninstallerPhases, AManifestThatFailsAtLaunchOffersOnlyDone) {
  UninstallerModel model(UninstallerCopy("en"), std::nullopt, 1500);
  // The loader throws inside launch, which catches it and goes straight to the result, so no
  // selection is offered for a product that could not be checked.
  model.launch([]() -> GUIProductManifest { throw UninstallerFailure("MANIFEST_RESOURCE_INVALID"); }, AvailableRun());
  EXPECT_EQ(model.phase(), Phase::result);
  EXPECT_EQ(model.view().title, "Removal Failed");
  EXPECT_EQ(model.view().body, UninstallerCopy("en").text("notStarted"));
  EXPECT_EQ(model.view().details, UninstallerCopy("en").text("reasonComponents") +
                                      "\n\nTechnical detail: MANIFEST_RESOURCE_INVALID");
  // Without a build number the line says UNKNOWN instead of being left empty.
  EXPECT_EQ(model.view().buildLine, "Uninstaller build: UNKNOWN");
  EXPECT_TRUE(model.view().adviceShown);
  EXPECT_FALSE(model.view().cancelShown);
  EXPECT_EQ(model.view().actionTitle, "Done");
  EXPECT_EQ(model.primaryAction(), UninstallerModel::Effect::terminate);
}

// In every language: where the package manager installed the product the
// failure's advice is the command that repairs it, and what is kept names
// what v1 is.
TEST(UninstallerTexts, TheAdviceNamesThePackageCommandAndTheKeptTextsSayWhatV1Is) {
  for (const std::string_view language : kUninstallerLanguages) {
    // Adds the language to each message of a failed check in this round, since the checks
    // themselves do not print it.
    SCOPED_TRACE(language);
    const UninstallerCopy copy(language);
    UninstallerModel packaged(copy, "17", 1500, true);
    packaged.launch([]() -> GUIProductManifest { throw UninstallerFailure("MANIFEST_RESOURCE_INVALID"); },
                    AvailableRun());
    EXPECT_TRUE(packaged.view().adviceShown);
    EXPECT_EQ(packaged.view().advice, copy.text("repairPackage"));
    EXPECT_NE(packaged.view().advice.find("sudo apt-get install --reinstall qel-dcp-morve"), std::string::npos);
    UninstallerModel installedByHand(copy, "17", 1500);
    // This model was never launched: the advice is already set when it is built, and without the
    // fourth argument it is the one for an installation by hand.
    EXPECT_EQ(installedByHand.view().advice, copy.text("repair"));
    for (const char* kept : {"preserved", "completePreserved"}) {
      EXPECT_NE(copy.text(kept).find("QEL DCP Morve v1"), std::string::npos) << kept << ": " << copy.text(kept);
    }
  }
}

TEST(UninstallerPhases, WithoutAnAdministratorRunTheRemovalFailsBeforeAnyPrompt) {
  // Reports why no administrator run is possible and counts the calls to run, so the test can
  // prove that no prompt would have appeared.
  class MissingRun : public AdministratorRun {
   public:
    std::optional<std::string> unavailable() const override { return "ADMINISTRATOR_RUN_UNAVAILABLE: /usr/bin/pkexec"; }
    AdministratorOutcome run(const std::vector<std::string>&) override {
      ++runs;
      return {};
    }
    int runs = 0;
  } run;
  UninstallerModel model(UninstallerCopy("en"), "1", 1500);
  model.launch(goodManifest, run);
  model.primaryAction();
  // The first press opens the review and the second enters `running`. executeRemoval is called in
  // the right phase, so it is the missing run that stops it.
  model.primaryAction();
  model.executeRemoval(run);
  EXPECT_EQ(run.runs, 0);
  EXPECT_EQ(model.view().details,
            "The removal could not be started with administrator rights.\n\n"
            "Technical detail: ADMINISTRATOR_RUN_UNAVAILABLE: /usr/bin/pkexec");
  // Outside `running` the run does nothing.
  model.executeRemoval(run);
  EXPECT_EQ(run.runs, 0);
}

TEST(UninstallerCommand, ThePerItemChecksOfTheToolAndItsFolders) {
  struct stat folder {};
  // The structure starts zeroed, so the owner is user 0, root. A folder normally has two links or
  // more, which is why the limit of one link is applied to the tool and not to folders.
  folder.st_mode = S_IFDIR | 0755;
  folder.st_nlink = 2;
  struct stat tool {};
  tool.st_mode = S_IFREG | 0700;
  tool.st_nlink = 1;
  // Takes the status by value, so the two good examples stay as they are. The file type bits are
  // kept and the rest of the mode is replaced; folders pass their link count because the default
  // of one is meant for the tool.
  const auto with = [](struct stat status, mode_t mode, nlink_t links = 1, uid_t owner = 0) {
    status.st_mode = (status.st_mode & S_IFMT) | mode;
    status.st_nlink = links;
    status.st_uid = owner;
    return status;
  };
  // The type is judged before the protection: a folder given for the tool has two links, yet the
  // code is COMMAND_PATH_TYPE. The tool may be closed to others, as 0700 passes, but it must be
  // executable, have a single link and carry no set-user-id bit.
  const struct {
    const char* what;
    struct stat status;
    bool command;
    const char* code;
  } cases[] = {
      {"a folder", folder, false, ""},
      {"the tool at 0700", tool, true, ""},
      {"the tool at 0755", with(tool, 0755), true, ""},
      {"a group-writable folder", with(folder, 0775, 2), false, "COMMAND_PATH_PROTECTION"},
      {"a folder of another owner", with(folder, 0755, 2, 1000), false, "COMMAND_PATH_PROTECTION"},
      {"the tool at 0644", with(tool, 0644), true, "COMMAND_FILE_PROTECTION"},
      {"the tool with a second link", with(tool, 0700, 2), true, "COMMAND_FILE_PROTECTION"},
      {"the tool set-user-id", with(tool, 04755), true, "COMMAND_FILE_PROTECTION"},
      {"a file for a folder", tool, false, "COMMAND_PATH_TYPE"},
      {"a folder for the tool", folder, true, "COMMAND_PATH_TYPE"},
  };
  for (const auto& c : cases) {
    // The check works on the status alone; the path is there for the message, so nothing has to
    // exist at /var/lib/x.
    EXPECT_EQ(codeOf([&] { VerifiedRemovalCommand::checkMetadata(c.status, "/var/lib/x", c.command); }), c.code)
        << c.what;
  }
}

TEST(UninstallerCommand, AnAclEntryOnAnItemIsRefused) {
  const testing::TemporaryFolder folder("klevin-acl");
  const UniqueFd fd(::open(folder.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The untouched folder has to pass first, so that the refusal at the end can be put down to the
  // entry added in between.
  EXPECT_EQ(codeOf([&] { VerifiedRemovalCommand::checkNoACL(fd.get(), "/x"); }), "");
  // user::rwx, user:1234:r-x, group::r-x, mask::r-x, other::r-x
  const std::uint8_t acl[] = {2, 0, 0, 0,  1, 0, 7, 0, 0xff, 0xff, 0xff, 0xff, 2, 0, 5, 0, 0xd2, 4, 0, 0,
                              4, 0, 5, 0, 0xff, 0xff, 0xff, 0xff, 0x10, 0, 5, 0, 0xff, 0xff, 0xff, 0xff,
                              0x20, 0, 5, 0, 0xff, 0xff, 0xff, 0xff};
  // Set through the same descriptor that is checked. A file system without ACLs cannot show the
  // refusal, so the test is skipped there instead of counted as passed.
  if (::fsetxattr(fd.get(), "system.posix_acl_access", acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "the temporary folder's file system keeps no ACLs: " << std::strerror(errno);
  }
  EXPECT_EQ(codeOf([&] { VerifiedRemovalCommand::checkNoACL(fd.get(), "/x"); }), "COMMAND_ACL_PRESENT");
}

}  // namespace
}  // namespace morve::uninstaller
