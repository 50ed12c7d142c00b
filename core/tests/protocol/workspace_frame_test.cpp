// The frames between the application's workspace and the preparation
// runner: lines cut the same way at both ends however the bytes arrive, a
// frame too long refused at its limit, and a reply bound to its request.
#include "core/protocol/workspace_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morve {
namespace {

using Json = nlohmann::json;

// Takes out the finished lines after each append, as a reader on a socket would, so a line split
// over several chunks has to be kept in the buffer between calls.
std::vector<std::string> linesFed(const std::string& bytes, std::size_t chunk, std::size_t largest) {
  WorkspaceFrame::LineBuffer buffer(largest);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    // The last chunk may be short: 21 bytes in chunks of 2 end with a single byte.
    buffer.append(bytes.data() + at, std::min(chunk, bytes.size() - at));
    while (std::optional<std::string> line = buffer.next()) lines.push_back(*line);
  }
  return lines;
}

TEST(WorkspaceFrameTest, CutsLinesAtLineFeedsHoweverTheBytesArrive) {
  // The doubled feed must yield an empty line, and "rest" must not come out, as no feed ends it.
  // With chunks of 7 the first append ends just before the first feed.
  const std::string bytes = "{\"a\":1}\n\n{\"b\":2}\nrest";
  for (const std::size_t chunk : {1u, 2u, 7u, 64u}) {
    EXPECT_EQ(linesFed(bytes, chunk, 64), (std::vector<std::string>{"{\"a\":1}", "", "{\"b\":2}"})) << chunk;
  }
}

TEST(WorkspaceFrameTest, ALineWithoutItsFeedIsTooLongOnlyAtItsLimit) {
  WorkspaceFrame::LineBuffer buffer(4);
  buffer.append("abc", 3);
  EXPECT_FALSE(buffer.overfull());
  EXPECT_EQ(buffer.room(), 1u);
  // The fourth byte fills the limit of 4 with no feed among them, so no later append could
  // complete the line.
  buffer.append("d", 1);
  EXPECT_TRUE(buffer.overfull());
  EXPECT_EQ(buffer.room(), 0u);
  // Also four bytes, but the last one is the feed, so a line can be taken out and room made again.
  WorkspaceFrame::LineBuffer whole(4);
  whole.append("abc\n", 4);
  EXPECT_FALSE(whole.overfull()) << "a whole line is held, however full";
  EXPECT_EQ(whole.next(), "abc");
  EXPECT_TRUE(whole.empty());
}

TEST(WorkspaceFrameTest, AReplyAnswersOnlyTheRequestItNames) {
  const Json request{{"action", "poll"}, {"requestId", "r1"}, {"selectionGeneration", 3}};
  const Json envelope = WorkspaceFrame::replyEnvelope(request);
  // The action is not echoed; the envelope carries just the two fields that bind a reply to its
  // request.
  EXPECT_EQ(envelope, (Json{{"requestId", "r1"}, {"selectionGeneration", 3}}));
  EXPECT_TRUE(WorkspaceFrame::answers(envelope, request));
  EXPECT_FALSE(WorkspaceFrame::answers(Json{{"requestId", "r2"}}, request));
  EXPECT_FALSE(WorkspaceFrame::answers(Json::object(), request));
  // An id of the wrong type counts as no match.
  EXPECT_FALSE(WorkspaceFrame::answers(Json{{"requestId", 1}}, request));
  EXPECT_TRUE(WorkspaceFrame::answers(Json::object(), Json{{"action", "poll"}})) << "nothing to bind to";
  EXPECT_EQ(WorkspaceFrame::refusal(request, "WHY"),
            (Json{{"requestId", "r1"}, {"selectionGeneration", 3}, {"accepted", false}, {"diagnostic", "WHY"}}));
  // Fields of the wrong type, a number as id and a text as generation, are left out of the
  // envelope and not copied or converted.
  EXPECT_EQ(WorkspaceFrame::replyEnvelope(Json{{"requestId", 7}, {"selectionGeneration", "3"}}), Json::object());
}

TEST(WorkspaceFrameTest, OnlyTheRunnersStartUpLineStartsTheLink) {
  EXPECT_TRUE(WorkspaceFrame::isStartupLine(WorkspaceFrame::startupLine()));
  // Both flags must be the JSON value true: a missing flag, the text "true", a false one, an array
  // and null are each refused.
  for (const Json& line : {Json{{"accepted", true}}, Json{{"accepted", true}, {"workspaceReady", "true"}},
                           Json{{"accepted", false}, {"workspaceReady", true}}, Json::array({true, true}),
                           Json(nullptr)}) {
    EXPECT_FALSE(WorkspaceFrame::isStartupLine(line)) << line.dump();
  }
  EXPECT_EQ(WorkspaceFrame::requestFrame(Json{{"action", "poll"}}), "{\"action\":\"poll\"}\n");
}

}  // namespace
}  // namespace morve
