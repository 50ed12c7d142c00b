/*
 * Tests V2CarrierTranscriptCapture, which collects a console stream from one end of a socket pair,
 * and V2BrokerTranscriptFrame, which ties the collected bytes to a frame binding. The test writes
 * into the carrier end of a Channel, and closing that end is what finishes the stream. The
 * captured helper runs the whole sequence, while other tests keep the channel open to observe the
 * capture midway. Tests of results start from fixture transcripts and damage them in one place,
 * expecting V2GuestTranscriptError for a refusal.
 */
#include "core/rendezvous/transcript_capture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/tests/rendezvous/guest_transcript_fixtures.h"
#include "platform/log.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "platform/unique_fd.h"

namespace morve {
namespace {

namespace fx = transcript_fixture;
using namespace std::chrono_literals;

// A channel socket pair: the broker's end for the capture, the carrier's end
// for the test to write the console into.
struct Channel {
  // The capture is given only broker.get(), so this object remains the owner. Tests declare the
  // Channel before the capture, which keeps the descriptor open until their capture is released.
  UniqueFd broker;
  UniqueFd carrier;

  Channel() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
    broker = UniqueFd(ends[0]);
    carrier = UniqueFd(ends[1]);
  }

  // A stream socket may take only part of the text, hence the loop, and it blocks while its buffer
  // is full, so long texts need the capture to be reading. MSG_NOSIGNAL turns a closed peer into a
  // failed assertion instead of a SIGPIPE that would end the test program.
  void send(std::string_view text) const {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::send(carrier.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close() { carrier.reset(); }
};

// Two calls with the same role have to give equal bindings, because the frame test recomputes a
// digest from a second call.
V2TranscriptFrameBinding frameBinding(const std::string& role = "write") {
  return V2TranscriptFrameBinding{.operation = fx::operation(),
                                  .brokerSession = *Uuid::parse("11111111-2222-4333-8444-555555555555"),
                                  .targetDigest = std::string(64, 't'),
                                  .targetGeneration = std::string(64, 'g'),
                                  .profileDigest = fx::profileDigest,
                                  .manifestDigest = fx::manifestDigest,
                                  .sourceShareDigest = std::string(64, 's'),
                                  .producerRole = role,
                                  .producerNonce = *Uuid::parse("66666666-7777-4888-8999-aaaaaaaaaaaa"),
                                  .peerPID = 4242,
                                  .journalSequence = 17};
}

// The whole console, written from another thread while the broker reads.
std::shared_ptr<V2CarrierTranscriptCapture> captured(Channel& channel, const std::string& text,
                                                     const std::string& role = "write") {
  auto capture = V2CarrierTranscriptCapture::create(channel.broker.get(), frameBinding(role));
  std::thread writer([&] { channel.send(text); });
  // Joining before the close guarantees that the whole text was sent; closing earlier would pull
  // the descriptor away from the writing thread.
  writer.join();
  channel.close();
  EXPECT_TRUE(capture->waitForEnd(10s));
  return capture;
}

TEST(TranscriptCapture, KeepsExactlySixteenMebibytesAndDropsTheChunkBeyond) {
  // The two blocks sit on either side of the boundary: exactly the limit is valid, and one byte
  // more makes the stream invalid though still finished.
  const std::string full(V2CarrierTranscriptCapture::limit, 'x');
  {
    Channel channel;
    const auto capture = captured(channel, full);
    const auto state = capture->snapshot();
    EXPECT_TRUE(state.finished);
    EXPECT_FALSE(state.invalid);
    EXPECT_EQ(state.bytes.size(), full.size());
  }
  {
    Channel channel;
    const auto capture = captured(channel, full + "y");
    const auto state = capture->snapshot();
    EXPECT_TRUE(state.finished);
    EXPECT_TRUE(state.invalid);
    // How much is kept depends on how the reads happened to divide the stream, so the check is
    // only that the stored size does not exceed the limit.
    EXPECT_LT(state.bytes.size(), full.size() + 1);
    // An invalid stream gives out neither its bytes nor any progress, even though the snapshot
    // still shows what was kept.
    EXPECT_THROW(capture->completedBytes(), V2GuestTranscriptError);
    EXPECT_EQ(capture->visualProgress("write", 100), std::nullopt);
  }
}

TEST(TranscriptCapture, EmptyStreamEndsValidButYieldsNoTranscript) {
  Channel channel;
  const auto capture = captured(channel, "");
  const auto state = capture->snapshot();
  EXPECT_TRUE(state.finished);
  // Ending without a byte is no stream error; the refusal comes only when a transcript is asked
  // for.
  EXPECT_FALSE(state.invalid);
  EXPECT_TRUE(state.bytes.empty());
  EXPECT_THROW(capture->completedBytes(), V2GuestTranscriptError);
}

TEST(TranscriptCapture, ReadErrorEndsTheCaptureInvalid) {
  Channel channel;
  const auto capture = V2CarrierTranscriptCapture::create(channel.broker.get(), frameBinding());
  channel.send("partial console\n");
  // The short wait must time out. It proves the stream was still open, so the end seen later comes
  // from the reset.
  ASSERT_TRUE(capture->waitForEnd(50ms) == false);
  // The carrier goes away with a byte from the broker still unread in its
  // queue: the kernel resets the broker's end.
  ASSERT_EQ(::send(channel.broker.get(), "s", 1, MSG_NOSIGNAL), 1);
  channel.close();
  ASSERT_TRUE(capture->waitForEnd(10s));
  const auto state = capture->snapshot();
  // A read error counts as an end, so waiters are released instead of running into their timeout,
  // and the invalid flag tells it from a normal close.
  EXPECT_TRUE(state.finished);
  EXPECT_TRUE(state.invalid);
  EXPECT_THROW(capture->completedBytes(), V2GuestTranscriptError);
}

TEST(TranscriptCapture, RefusesADescriptorItCannotRead) {
  EXPECT_THROW(V2CarrierTranscriptCapture::create(-1, frameBinding()), V2GuestTranscriptError);
  testing::TemporaryFolder folder;
  const std::string path = folder.path().string() + "/file";
  // The temporary stream is closed at the end of this statement, so the file exists with its
  // content before it is opened for reading.
  std::ofstream(path) << "x";
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A regular file cannot be watched for readiness.
  EXPECT_THROW(V2CarrierTranscriptCapture::create(file.get(), frameBinding()),
               V2GuestTranscriptError);
}

TEST(TranscriptCapture, LinesSplitAcrossReadsFormOneTranscript) {
  Channel channel;
  const auto capture = V2CarrierTranscriptCapture::create(channel.broker.get(), frameBinding());
  const std::string text = fx::join(fx::writerLines());
  // Bytes arrive in small pieces that cut lines, even the terminal line.
  for (std::size_t at = 0; at < text.size(); at += 7) {
    channel.send(text.substr(at, 7));
    // The offset grows by 7, so this pauses after every tenth piece and gives the capture a chance
    // to read between pieces instead of finding them merged.
    if (at % 70 == 0) std::this_thread::sleep_for(1ms);
  }
  channel.close();
  ASSERT_TRUE(capture->waitForEnd(10s));
  // The result is the SHA-256 of the entire stream, so equality shows that no byte was lost or
  // reordered between the pieces.
  EXPECT_EQ(capture->writerResult(fx::operation(), fx::serial(), fx::profileDigest,
                                  fx::manifestDigest, "PROFILE_7_FEATURE"),
            sha256Hex(text));
  const auto frame = capture->brokerFrame();
  EXPECT_EQ(frame.payloadLength, text.size());
  EXPECT_EQ(frame.payloadDigest, sha256Hex(text));
  EXPECT_TRUE(frame.validates(toBytes(text)));
}

TEST(TranscriptCapture, ResultsWaitForTheEndOfTheStream) {
  Channel channel;
  const auto capture = V2CarrierTranscriptCapture::create(channel.broker.get(), frameBinding());
  const std::string text = fx::join(fx::writerLines());
  channel.send(text);
  // All the bytes are already sent and only the end of the stream is outstanding, so
  // completedBytes has to block for about a second before it can return.
  std::thread late([&] {
    std::this_thread::sleep_for(1s);
    channel.close();
  });
  EXPECT_EQ(toText(capture->completedBytes()), text);
  late.join();
}

TEST(TranscriptCapture, ResultsRefuseAStreamThatDoesNotEndInTime) {
  Channel channel;
  const auto capture = V2CarrierTranscriptCapture::create(channel.broker.get(), frameBinding());
  channel.send(fx::join(fx::writerLines()));
  // The carrier end is still open, so the call gives up after its own wait although the transcript
  // is complete. That failure is not remembered: once the channel closes, the same call succeeds.
  EXPECT_THROW(capture->completedBytes(), V2GuestTranscriptError);
  channel.close();
  ASSERT_TRUE(capture->waitForEnd(10s));
  EXPECT_NO_THROW(capture->completedBytes());
}

TEST(TranscriptCapture, ProgressFollowsTheConsoleAsItArrives) {
  Channel channel;
  const auto capture = V2CarrierTranscriptCapture::create(channel.broker.get(), frameBinding());
  // Sends text and polls for up to 1000 rounds of a millisecond until the capture's bytes end with
  // it, since reading happens independently of the test. Running out of rounds is not reported
  // here; the caller's comparison then judges whatever progress exists.
  auto progressAfter = [&](const std::string& text) {
    channel.send(text);
    // Wait until the capture holds what was sent.
    for (int i = 0; i < 1000; ++i) {
      const auto state = capture->snapshot();
      if (toText(state.bytes).ends_with(text)) break;
      std::this_thread::sleep_for(1ms);
    }
    return capture->visualProgress("write", 100);
  };
  using P = V2GuestVisualProgress;
  EXPECT_EQ(progressAfter("boot\n"), (P{"PREPARING", 0, 100}));
  EXPECT_EQ(progressAfter(fx::boundLine() + "\nALPHA_EVENT FORMAT_READY\n"),
            (P{"COPYING", 0, 100}));
  // The second line is cut off after "COPY_PRO", so only the complete line counts and progress
  // stays at 60. The next send supplies the rest, and the joined line raises it to 90.
  EXPECT_EQ(progressAfter("ALPHA_EVENT COPY_PROGRESS total_copied_bytes=60\nALPHA_EVENT COPY_PRO"),
            (P{"COPYING", 60, 100}));
  EXPECT_EQ(progressAfter("GRESS total_copied_bytes=90\n"), (P{"COPYING", 90, 100}));
}

// ---- the frame

TEST(TranscriptFrame, BindsTheRoleAndChangesWithEveryField) {
  const std::string text = fx::join(fx::writerLines());
  Channel channel;
  const auto capture = captured(channel, text);
  const auto frame = capture->brokerFrame();
  EXPECT_EQ(frame.protocolVersion, 1);
  // The marker includes its line feed, so the terminal line must be complete to match.
  EXPECT_EQ(frame.terminalMarker, fx::terminal("write") + "\n");
  EXPECT_EQ(frame.frameDigest,
            V2BrokerTranscriptFrame::computeDigest(frameBinding(), text.size(),
                                                   frame.terminalMarker, sha256Hex(text)));

  const auto base = frameBinding();
  // One copy per binding field, each with a single change, so index 9 stands for a peer PID of
  // 4243 instead of 4242. A replaced character must differ from the one the digest starts with, or
  // that copy would equal the base and its check would fail.
  std::vector<V2TranscriptFrameBinding> changed(11, base);
  changed[0].operation = Uuid::random();
  changed[1].brokerSession = Uuid::random();
  changed[2].targetDigest[0] = 'u';
  changed[3].targetGeneration[0] = 'h';
  changed[4].profileDigest[0] = 'f';
  changed[5].manifestDigest[0] = '2';
  changed[6].sourceShareDigest[0] = 'r';
  changed[7].producerRole = "verify";
  changed[8].producerNonce = Uuid::random();
  changed[9].peerPID = 4243;
  changed[10].journalSequence = 18;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(V2BrokerTranscriptFrame::computeDigest(changed[i], text.size(), frame.terminalMarker,
                                                     frame.payloadDigest),
              frame.frameDigest)
        << "field " << i;
  }
  // The payload length enters the digest as well: the binding, marker and payload digest are
  // unchanged here and only the count is one higher.
  EXPECT_NE(V2BrokerTranscriptFrame::computeDigest(base, text.size() + 1, frame.terminalMarker,
                                                   frame.payloadDigest),
            frame.frameDigest);

  // A verify frame over a writer transcript, and the reverse, is refused.
  Channel verifyChannel;
  EXPECT_THROW(captured(verifyChannel, text, "verify")->brokerFrame(), V2GuestTranscriptError);
  Channel otherChannel;
  EXPECT_THROW(captured(otherChannel, fx::join(fx::verifierLines()), "write")->brokerFrame(),
               V2GuestTranscriptError);
  Channel crChannel;
  std::string crlf = text;
  // Puts a CR in front of the final LF, so the last line no longer equals the terminal marker
  // exactly.
  crlf.insert(crlf.size() - 1, "\r");
  EXPECT_THROW(captured(crChannel, crlf)->brokerFrame(), V2GuestTranscriptError);
}

TEST(TranscriptFrame, ValidatesOnlyItsExactPayload) {
  const std::string text = fx::join(fx::writerLines());
  // Built by hand without a frame digest, because validates is used here to judge a payload
  // against the recorded length and digest.
  V2BrokerTranscriptFrame frame;
  frame.binding = frameBinding();
  frame.payloadLength = text.size();
  frame.payloadDigest = sha256Hex(text);
  frame.terminalMarker = V2BrokerTranscriptFrame::terminalMarkerFor("write");
  EXPECT_TRUE(frame.validates(toBytes(text)));
  EXPECT_FALSE(frame.validates(toBytes(text.substr(0, text.size() - 1))));
  auto upper = frame;
  // The same digest value in uppercase is refused, so the recorded text has to be lowercase hex.
  for (auto& c : upper.payloadDigest) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(upper.validates(toBytes(text)));
  auto longer = frame;
  // The payload digest still matches, so this refusal rests on the length alone.
  longer.payloadLength += 1;
  EXPECT_FALSE(longer.validates(toBytes(text)));
}

// ---- results

TEST(TranscriptCaptureResults, WriterRefusalLeavesOneDiagnosticAndALogLine) {
  testing::TemporaryFolder root;
  std::vector<std::string> lines = fx::writerLines();
  // The terminal line stays in place, so the stream ends properly and the refusal comes from the
  // missing result line. The document checked below therefore reports an end of stream, no invalid
  // stream and the usual terminal.
  lines.erase(lines.end() - 3);  // no RESULT=PASS_WRITE
  const std::string text = fx::join(lines);
  Channel channel;
  const auto capture = captured(channel, text);
  LogCapture log;
  auto refuse = [&] {
    EXPECT_THROW(capture->writerResult(fx::operation(), fx::serial(), fx::profileDigest,
                                       fx::manifestDigest, std::nullopt, root.path().string()),
                 V2GuestTranscriptError);
  };
  refuse();
  // The name depends only on the operation, so a repeated refusal for the same operation meets the
  // file that is already there.
  const std::string path =
      root.path().string() + "/writer-transcript-" + fx::operation().lowercase() + ".json";
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so the file must be readable and
  // writable by its owner and carry nothing else.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::ifstream in(path);
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Json document = Json::parse(body);
  // Counts the document's keys; a field added to or removed from the diagnostic has to be
  // reflected here.
  EXPECT_EQ(document.size(), 12u);
  EXPECT_EQ(document["function"], "V2CarrierTranscriptCapture.writerResult");
  EXPECT_EQ(document["error"], "invalid");
  EXPECT_EQ(document["captured_bytes"], text.size());
  EXPECT_EQ(document["eof"], true);
  EXPECT_EQ(document["invalid_stream"], false);
  EXPECT_EQ(document["actual_terminal"], fx::terminal("write"));
  EXPECT_EQ(document["actual_events"].back(), fx::terminal("write"));
  // The tail is the last 512 bytes in hex. The fixture text must be at least that long, since a
  // shorter one would make the subtraction wrap and substr throw.
  EXPECT_EQ(document["tail_hex"], lowerHex(toBytes(text.substr(text.size() - 512))));

  // A second refusal logs again but leaves the first document.
  std::ofstream(path, std::ios::trunc) << "first";
  refuse();
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            "first");
  const auto messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("V2_WRITER_TRANSCRIPT_REJECT bytes=");
                          }),
            2);
}

TEST(TranscriptCaptureResults, ADiagnosticThatCannotBeWrittenIsLoggedWithItsStepAndErrno) {
  testing::TemporaryFolder root;
  std::vector<std::string> lines = fx::writerLines();
  lines.erase(lines.end() - 3);  // no RESULT=PASS_WRITE
  Channel channel;
  const auto capture = captured(channel, fx::join(lines));
  LogCapture log;
  {
    // The JSON document is longer than 8 bytes, so writing it fails with EFBIG. The block ends the
    // limit before the results are checked.
    const testing::ScopedFileSizeLimit limit(8);
    ASSERT_TRUE(limit.applied());
    // The caller still gets the transcript refusal; the failure to save the diagnostic appears
    // only in the log.
    EXPECT_THROW(capture->writerResult(fx::operation(), fx::serial(), fx::profileDigest,
                                       fx::manifestDigest, std::nullopt, root.path().string()),
                 V2GuestTranscriptError);
  }
  const std::string name = "writer-transcript-" + fx::operation().lowercase() + ".json";
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "V2_WRITER_TRANSCRIPT_DIAGNOSTIC_NOT_SAVED write " + name + ": EFBIG (File too large)"),
            messages.end());
  EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "no part of the document and no temporary";
}

TEST(TranscriptCaptureResults, WriterProfileLineMustNameTheProfileOnce) {
  const std::string text = fx::join(fx::writerLines());
  Channel channel;
  const auto capture = captured(channel, text);
  testing::TemporaryFolder root;
  // Turns a refusal into nullopt so that the three outcomes can be compared side by side. They all
  // query one finished capture, which must answer repeatedly.
  auto result = [&](std::optional<std::string_view> profile) -> std::optional<std::string> {
    try {
      return capture->writerResult(fx::operation(), fx::serial(), fx::profileDigest,
                                   fx::manifestDigest, profile, root.path().string());
    } catch (const V2GuestTranscriptError&) {
      return std::nullopt;
    }
  };
  // Without a profile name the profile line is not compared with anything; with one, the name must
  // be the one in the fixture's transcript.
  EXPECT_EQ(result(std::nullopt), sha256Hex(text));
  EXPECT_EQ(result("PROFILE_7_FEATURE"), sha256Hex(text));
  EXPECT_EQ(result("PROFILE_EXT2_SINGLE_MEDIA"), std::nullopt);
}

TEST(TranscriptCaptureResults, CancelledReadOnlyVerifierNamesItsOperation) {
  const std::string stop = "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" +
                           fx::operation().lowercase() + " PROFILE=" + fx::profileDigest +
                           " MANIFEST=" + fx::manifestDigest;
  const std::string terminal = fx::terminal("verify");
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Only the first row is accepted, which shows that ordinary console lines may precede the stop
  // line. The others break one rule each: the stop line must appear once, name this operation and
  // end in a bare LF, as must the terminal line.
  const std::vector<Case> cases = {
      {"stop and terminal", "boot\nALPHA_EVENT FSCK_PASS\n" + stop + "\n" + terminal + "\n", true},
      {"repeated stop line", stop + "\n" + stop + "\n" + terminal + "\n", false},
      {"stop line of another operation",
       "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" + Uuid::random().lowercase() + " PROFILE=" +
           fx::profileDigest + " MANIFEST=" + fx::manifestDigest + "\n" + terminal + "\n",
       false},
      {"no stop line", terminal + "\n", false},
      {"stop line ending in CR", stop + "\r\n" + terminal + "\n", false},
      {"terminal then CR LF", stop + "\n" + terminal + "\r\n", false},
  };
  for (const auto& c : cases) {
    Channel channel;
    const auto capture = captured(channel, c.text, "verify");
    std::optional<std::string> digest;
    try {
      digest = capture->cancelledReadOnlyResult(fx::operation(), fx::profileDigest,
                                                fx::manifestDigest);
    } catch (const V2GuestTranscriptError&) {
    }
    EXPECT_EQ(digest.has_value(), c.accepted) << c.name;
    // An accepted digest covers the whole console, including the lines before the stop line.
    if (digest) EXPECT_EQ(*digest, sha256Hex(c.text)) << c.name;
  }
}

TEST(TranscriptCaptureResults, FailureClassNeedsACompleteFrame) {
  Channel channel;
  const auto capture = captured(channel, fx::join(fx::failureLines("write", "tail_zero")));
  // A complete failure transcript is a usable result: its "tail_zero" failure is reported as the
  // class TARGET_IO_FAILURE.
  EXPECT_EQ(capture->targetFailureReason("write", fx::operation(), fx::serial(),
                                         fx::profileDigest, fx::manifestDigest),
            "TARGET_IO_FAILURE");
  // The same failure framed as a verifier's is refused before it is read.
  Channel verifyChannel;
  // The bytes are the same, but the capture is bound to the role "verify", so a transcript ending
  // in the writer's terminal line does not fit its frame, even though the caller asks for "write".
  const auto verify =
      captured(verifyChannel, fx::join(fx::failureLines("write", "tail_zero")), "verify");
  EXPECT_THROW(verify->targetFailureReason("write", fx::operation(), fx::serial(),
                                           fx::profileDigest, fx::manifestDigest),
               V2GuestTranscriptError);
}

}  // namespace
}  // namespace morve
