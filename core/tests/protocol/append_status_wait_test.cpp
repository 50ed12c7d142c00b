// The waiting form of the append's status: what the client writes reads
// back as the same wait at the broker, a wait longer than the broker grants
// is cut to it, and every document that is not an append's well-formed
// waiting status reads as none (so it is answered at once, as ever).
#include "core/protocol/append_status_wait.h"

#include <gtest/gtest.h>

#include <string>

namespace morve {
namespace {

using std::chrono::milliseconds;
namespace wait = AppendStatusWait;

// Checks how an append's waiting status travels from client to broker: members() gives the JSON
// members of a wait, the helper here puts the action, context and session around them, and read()
// returns the granted wait or nothing. Documents are read both as parsed JSON and as bytes, and
// both ways must agree. A negative case starts from one valid document and spoils a single point
// of it. The last test reads the revision out of a reply.
Json statusDocument(const Json& members) {
  Json document = members;
  document["action"] = "status";
  document["context"] = Json{{"mode", "append"}, {"slot", 0}};
  document["session"] = "2f0c9a4e-7b1d-4c3e-9a8f-6d5e4c3b2a10";
  return document;
}

// The dump is held in a named local, so its storage lasts until read returns.
std::optional<wait::Request> readBytes(const Json& document) {
  const std::string text = document.dump();
  return wait::read(asBytes(text));
}

TEST(AppendStatusWaitTest, TheClientsMembersReadBackAsItsWaitAtTheBroker) {
  // A wait of 60 seconds comes back as kLongestWait, and 0 or -5 ms as 1 ms. Since read refuses a
  // document with a wait of 0, as the next test shows, the rise to 1 ms has to happen in members.
  // The revision is not limited: 0 and UINT64_MAX both pass unchanged.
  const struct {
    const char* label;
    wait::Request asked;
    wait::Request granted;
  } cases[] = {
      {"a wait inside the bound", {7, milliseconds(2'500)}, {7, milliseconds(2'500)}},
      {"the first revision", {0, milliseconds(1)}, {0, milliseconds(1)}},
      {"the largest revision", {UINT64_MAX, milliseconds(10)}, {UINT64_MAX, milliseconds(10)}},
      {"a wait over the bound", {3, milliseconds(60'000)}, {3, wait::kLongestWait}},
      {"no wait at all", {3, milliseconds(0)}, {3, milliseconds(1)}},
      {"a wait below nothing", {3, milliseconds(-5)}, {3, milliseconds(1)}},
  };
  for (const auto& row : cases) {
    const Json document = statusDocument(wait::members(row.asked));
    EXPECT_EQ(wait::read(document), row.granted) << row.label;
    EXPECT_EQ(readBytes(document), row.granted) << row.label << ", from its bytes";
  }
}

TEST(AppendStatusWaitTest, AnythingButAnAppendsWellFormedWaitingStatusIsNoWait) {
  const Json waiting = statusDocument(wait::members({4, milliseconds(100)}));
  // Both helpers change a copy, so the valid document stays whole for the rows after.
  const auto without = [&](const char* key) {
    Json changed = waiting;
    changed.erase(key);
    return changed;
  };
  const auto with = [&](const char* key, const Json& value) {
    Json changed = waiting;
    changed[key] = value;
    return changed;
  };
  // The mode lies inside the context, out of reach of the two helpers, which change top-level
  // members.
  Json batchMode = waiting;
  batchMode["context"]["mode"] = "morv";
  Json noMode = waiting;
  noMode["context"].erase("mode");
  // A value of a near type is not converted: "4", 1.5 and true are refused and not read as
  // numbers. In the last row a valid document inside an array does not count, as the outermost
  // value must be the object.
  const struct {
    const char* label;
    Json document;
  } cases[] = {
      {"a plain status", statusDocument(Json::object())},
      {"another action", with("action", "progress")},
      {"no action", without("action")},
      {"a batch's status", batchMode},
      {"a context without a mode", noMode},
      {"no context", without("context")},
      {"a context that is text", with("context", "append")},
      {"no revision seen", without("after")},
      {"a negative revision", with("after", -1)},
      {"a fractional revision", with("after", 1.5)},
      {"a revision as text", with("after", "4")},
      {"no wait", without("waitMilliseconds")},
      {"a wait of nothing", with("waitMilliseconds", 0)},
      {"a negative wait", with("waitMilliseconds", -100)},
      {"a wait as text", with("waitMilliseconds", "100")},
      {"a wait that is true", with("waitMilliseconds", true)},
      {"no object", Json::array({waiting})},
  };
  for (const auto& row : cases) {
    EXPECT_FALSE(wait::read(row.document).has_value()) << row.label;
    EXPECT_FALSE(readBytes(row.document).has_value()) << row.label << ", from its bytes";
  }
}

TEST(AppendStatusWaitTest, BytesThatAreNoShortJsonObjectAreNoWait) {
  const Json waiting = statusDocument(wait::members({4, milliseconds(100)}));
  // Still valid JSON with all the right members, but the padding alone is as long as the longest
  // request, so the document as a whole exceeds the bound.
  Json padded = waiting;
  padded["padding"] = std::string(wait::kLongestRequestBytes, 'x');
  const std::string text = waiting.dump();
  // The fourth text puts a second "after" in front of the document's own. Both say 4, so it is the
  // repeated name that is refused, not a conflict of values.
  for (const std::string& bytes : {std::string(), std::string("{"), text.substr(0, text.size() - 1),
                                   "{\"after\":4," + text.substr(1), padded.dump()}) {
    // Cut to 80 characters so that the padded document does not fill the output.
    EXPECT_FALSE(wait::read(asBytes(bytes)).has_value()) << bytes.substr(0, 80);
  }
}

TEST(AppendStatusWaitTest, AReplyShowsItsRevisionOrNone) {
  EXPECT_EQ(wait::revision(Json{{"accepted", true}, {"revision", 12}}), 12u);
  // A reply that lacks a usable revision gives nothing and does not throw, even when it is an
  // array and has no members at all.
  for (const Json& reply : {Json{{"accepted", true}}, Json{{"revision", -1}}, Json{{"revision", "12"}},
                            Json{{"revision", 1.5}}, Json::array()}) {
    EXPECT_FALSE(wait::revision(reply).has_value()) << reply.dump();
  }
}

}  // namespace
}  // namespace morve
