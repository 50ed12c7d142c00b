/*
 * Drains a carrier's console stream into memory on a serial queue and, once the stream has ended,
 * turns the bytes into digests, a frame or a refusal. create() makes the socket non-blocking and
 * starts a read source; its events run drain(), which appends and hashes chunks until end() marks
 * the capture finished and wakes waiters. The result methods run on the caller's thread and get
 * their bytes through completedBytes(), which waits for that mark. One mutex guards the bytes,
 * running digest, flags and progress reader that both sides share.
 */
#include "core/rendezvous/transcript_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/broker/runtime_enable.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/log.h"

namespace morve {

namespace {

[[noreturn]] void refuse() { throw V2GuestTranscriptError(V2GuestTranscriptErrorCode::invalid); }

constexpr std::size_t kReadChunk = 65536;

// An empty text still takes its place: {"a", "", "b"} gives a, two zero bytes, b. The flag, not
// joined.empty(), tracks the first text, so {"", "a"} keeps its leading zero byte.
std::string joinedWithZeroBytes(std::initializer_list<std::string_view> texts) {
  std::string joined;
  bool first = true;
  for (const std::string_view text : texts) {
    if (!first) joined.push_back('\0');
    joined += text;
    first = false;
  }
  return joined;
}

bool endsWith(ByteView bytes, std::string_view suffix) {
  // Without this test the start position below would lie before the first byte. An empty suffix
  // matches everything.
  if (bytes.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), bytes.end() - static_cast<long>(suffix.size()),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

const Logger& captureLog() {
  static const Logger log("broker", "carrier-transcript");
  return log;
}

}  // namespace

// The line feed is part of the marker, so a transcript cut off just before it does not count as
// properly closed.
std::string V2BrokerTranscriptFrame::terminalMarkerFor(std::string_view role) {
  return v2CarrierTerminalLine(role) + "\n";
}

// The order of the fields and their text forms are part of the digest: identifiers in lower case,
// numbers in decimal, so a length of 4096 enters as "4096". Changing either yields another digest
// for the same frame.
std::string V2BrokerTranscriptFrame::computeDigest(const V2TranscriptFrameBinding& binding,
                                                   std::uint64_t payloadLength,
                                                   std::string_view terminalMarker,
                                                   std::string_view payloadDigest) {
  const std::string operation = binding.operation.lowercase();
  const std::string session = binding.brokerSession.lowercase();
  const std::string nonce = binding.producerNonce.lowercase();
  const std::string pid = std::to_string(binding.peerPID);
  const std::string sequence = std::to_string(binding.journalSequence);
  const std::string length = std::to_string(payloadLength);
  return sha256Hex(joinedWithZeroBytes({domain, operation, session, binding.targetDigest,
                                        binding.targetGeneration, binding.profileDigest,
                                        binding.manifestDigest, binding.sourceShareDigest,
                                        binding.producerRole, nonce, pid, sequence, length,
                                        terminalMarker, payloadDigest}));
}

// The length is compared first, so a payload of the wrong size is turned down without being
// hashed.
bool V2BrokerTranscriptFrame::validates(ByteView payload) const {
  return payloadLength == payload.size() && payloadDigest == sha256Hex(payload) &&
         endsWith(payload, terminalMarker);
}

std::shared_ptr<V2CarrierTranscriptCapture> V2CarrierTranscriptCapture::create(
    int socketFD, std::optional<V2TranscriptFrameBinding> frameBinding) {
  if (socketFD < 0) refuse();
  // The present flags are read first so that setting O_NONBLOCK keeps the others. drain() reads
  // until the socket would block; on a blocking socket that last read would hold up the queue.
  const int flags = ::fcntl(socketFD, F_GETFL);
  if (flags < 0 || ::fcntl(socketFD, F_SETFL, flags | O_NONBLOCK) != 0) refuse();
  auto capture =
      std::make_shared<V2CarrierTranscriptCapture>(PrivateTag{}, socketFD, std::move(frameBinding));
  // Starting is a separate step after construction because the event handler needs a weak pointer,
  // which exists only once a shared_ptr owns the object.
  capture->start(capture);
  return capture;
}

V2CarrierTranscriptCapture::V2CarrierTranscriptCapture(
    PrivateTag, int socketFD, std::optional<V2TranscriptFrameBinding> frameBinding)
    : fd_(socketFD),
      frameBinding_(std::move(frameBinding)),
      queue_(SerialQueue::create("v2alpha.broker.carrier-transcript")) {}

// source_ is still null here when start() failed to create it, hence the test.
V2CarrierTranscriptCapture::~V2CarrierTranscriptCapture() {
  // A capture dropped before its stream ended stops being drained; the
  // descriptor stays open for its owner.
  if (source_) source_->cancel();
}

// This does not mark the capture finished. If the stream had not ended yet, a later
// completedBytes() waits its full 5 seconds and then refuses.
void V2CarrierTranscriptCapture::stopReading() {
  if (source_) source_->cancel();
}

void V2CarrierTranscriptCapture::start(const std::shared_ptr<V2CarrierTranscriptCapture>& self) {
  // The handler holds only a weak pointer. A strong one would form a cycle, capture to source to
  // handler and back, and the destructor would not run. Locking it in the handler keeps the
  // capture alive for the length of one drain().
  std::weak_ptr<V2CarrierTranscriptCapture> weak = self;
  try {
    source_ = DispatchReadSource::create(fd_, queue_, [weak] {
      if (const auto capture = weak.lock()) capture->drain();
    });
    // Events may start only after source_ is assigned, because end() uses it without a null test.
    source_->resume();
  } catch (const std::system_error&) {
    refuse();
  }
}

// Runs on the capture's queue for each read event and empties the socket before returning. It
// leaves in three ways: nothing more to read for now, end of stream, or a read error.
void V2CarrierTranscriptCapture::drain() {
  std::uint8_t buffer[kReadChunk];
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count > 0) {
      const ByteView chunk(buffer, static_cast<std::size_t>(count));
      // The lock is taken per chunk and not held during read(), so snapshots and progress polls
      // can get in between chunks.
      std::lock_guard lock(lock_);
      // A total exactly at the limit is still accepted. With 16,777,000 bytes held and a limit of
      // 16,777,216, a chunk of 216 fits and one of 217 is dropped. A smaller chunk may still be
      // added after a dropped one, so the bytes of an invalid capture can have a gap.
      if (bytes_.size() + chunk.size() > limit) {
        // Dropped whole: neither kept nor hashed.
        invalid_ = true;
      } else {
        // Bytes and digest advance under the same lock; completedBytes() relies on them covering
        // the same data.
        bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
        runningDigest_.update(chunk);
      }
      // Reading goes on even past the limit, so the sender is not stuck on a full socket and the
      // end of the stream is still noticed.
      continue;
    }
    // Zero means the other side has closed its sending direction, which is the clean end.
    if (count == 0) {
      end(false);
      return;
    }
    if (errno == EINTR) continue;
    // The socket is empty but still open; the next read event calls drain() again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    end(true);
    return;
  }
}

// The flag can only add invalidity: a clean end after an overflow leaves invalid_ set.
void V2CarrierTranscriptCapture::end(bool invalid) {
  {
    // finished_ changes under the lock so that a waiter which has just tested it cannot go to
    // sleep and miss the notification.
    std::lock_guard lock(lock_);
    finished_ = true;
    if (invalid) invalid_ = true;
  }
  source_->cancel();
  ended_.notify_all();
}

V2CarrierTranscriptCapture::Snapshot V2CarrierTranscriptCapture::snapshot() const {
  std::lock_guard lock(lock_);
  return Snapshot{bytes_, finished_, invalid_};
}

bool V2CarrierTranscriptCapture::waitForEnd(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(lock_);
  // The predicate covers spurious wake-ups and a stream that ended before the call, which returns
  // at once.
  return ended_.wait_for(lock, timeout, [this] { return finished_; });
}

Bytes V2CarrierTranscriptCapture::completedBytes() const {
  if (!waitForEnd(endOfStreamWait)) refuse();
  Bytes copy;
  bool ok = false;
  Sha256Digest running{};
  {
    // Bytes and digest are taken in one locked step. The copy is hashed after the lock is
    // released, so progress polls need not wait for it.
    std::lock_guard lock(lock_);
    copy = bytes_;
    ok = finished_ && !invalid_;
    running = runningDigest_.peek();
  }
  // Hashing the copy again catches stored bytes that no longer match what was hashed on arrival.
  // An empty transcript is refused even after a clean end.
  if (!ok || copy.empty() || sha256(copy) != running) refuse();
  return copy;
}

// The wait comes first, so even a missing binding is refused only once the stream has ended or the
// wait has run out.
V2BrokerTranscriptFrame V2CarrierTranscriptCapture::brokerFrame() const {
  const Bytes transcript = completedBytes();
  if (!frameBinding_) refuse();
  const std::string& role = frameBinding_->producerRole;
  if (role != "write" && role != "verify") refuse();
  const std::string marker = V2BrokerTranscriptFrame::terminalMarkerFor(role);
  if (!endsWith(transcript, marker)) refuse();
  V2BrokerTranscriptFrame frame;
  frame.binding = *frameBinding_;
  frame.payloadLength = transcript.size();
  frame.payloadDigest = sha256Hex(transcript);
  frame.terminalMarker = marker;
  frame.frameDigest = V2BrokerTranscriptFrame::computeDigest(frame.binding, frame.payloadLength,
                                                             marker, frame.payloadDigest);
  if (!frame.validates(transcript)) refuse();
  return frame;
}

std::optional<std::string> V2CarrierTranscriptCapture::targetFailureReason(
    std::string_view role, const Uuid& operation, std::string_view targetSerial,
    std::string_view profileDigest, std::string_view manifestDigest) const {
  // Called for its refusals, the frame itself is dropped: a capture without a binding or without
  // its terminal marker throws here, before the parser runs.
  brokerFrame();
  return V2GuestTranscriptParser::targetFailureReason(completedBytes(), role, operation,
                                                      targetSerial, profileDigest, manifestDigest);
}

// No frame is built, so this also works on a capture created without a frame binding.
std::map<std::string, std::string> V2CarrierTranscriptCapture::sealedCopyHashes(
    ByteView metadataPlan, const Uuid& operation, std::string_view targetSerial,
    std::string_view profileDigest, std::string_view manifestDigest) const {
  return V2GuestTranscriptParser::copyFileHashes(completedBytes(), metadataPlan, operation,
                                                 targetSerial, profileDigest, manifestDigest);
}

// Lines that do not begin with "CARRIER_EVENT " are ignored in the comparison but still count in
// the result, which is the hash of the whole transcript.
std::string V2CarrierTranscriptCapture::cancelledReadOnlyResult(const Uuid& operation,
                                                                std::string_view profile,
                                                                std::string_view manifest) const {
  const Bytes transcript = completedBytes();
  const std::string stop = "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=" + operation.lowercase() +
                           " PROFILE=" + std::string(profile) + " MANIFEST=" +
                           std::string(manifest);
  const std::string terminal = v2CarrierTerminalLine("verify");
  // Lines end only at a line feed without a carriage return before it; a
  // carriage return stays part of its line, so "stop\r\n" is no stop line.
  // Bytes that are not UTF-8 cannot form either expected line, so they are
  // compared as they are.
  const std::string_view text(reinterpret_cast<const char*>(transcript.data()), transcript.size());
  std::vector<std::string_view> carrierLines;
  std::size_t start = 0;
  // The index runs one past the last byte so that a final line without a line feed is also taken.
  // For "ab\ncd", i = 2 yields "ab" and i = 5, the size, yields "cd".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool lineEnd = i == text.size() || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
    if (!lineEnd) continue;
    const std::string_view line = text.substr(start, i - start);
    if (line.starts_with("CARRIER_EVENT ")) carrierLines.push_back(line);
    start = i + 1;
  }
  // The order matters and repeats are refused: a second stop line makes three carrier lines.
  if (carrierLines.size() != 2 || carrierLines[0] != stop || carrierLines[1] != terminal) refuse();
  // The test above would still pass if other console lines followed the terminal line or its line
  // feed were missing; this one rules out both.
  if (!text.ends_with(terminal + "\n")) refuse();
  return sha256Hex(transcript);
}

std::string V2CarrierTranscriptCapture::writerResult(
    const Uuid& operation, std::string_view targetSerial, std::string_view profileDigest,
    std::string_view manifestDigest, std::optional<std::string_view> profileID,
    std::optional<std::string> diagnosticRoot) const {
  try {
    // Inside the try block, so a timeout or a broken stream leaves a diagnostic just as a parser's
    // refusal does.
    const Bytes transcript = completedBytes();
    if (profileID) {
      const auto text = guest_transcript_detail::utf8Text(transcript);
      if (!text) refuse();
      std::string storage;
      // The text after the identifier and the closing space force whole fields to match:
      // identifier "p1" does not match a line with "PROFILE=p12".
      const std::string needle = " PROFILE=" + std::string(*profileID) + " PROFILE_SHA256=" +
                                 std::string(profileDigest) + " ";
      std::size_t matches = 0;
      for (const std::string_view line : guest_transcript_detail::splitLines(*text, storage)) {
        if (line.starts_with("ALPHA_EVENT TARGET_BOUND=") &&
            line.find(needle) != std::string_view::npos) {
          ++matches;
        }
      }
      if (matches != 1) refuse();
    }
    return V2GuestTranscriptParser::writerDigest(transcript, operation, targetSerial,
                                                 profileDigest, manifestDigest);
  } catch (const V2GuestTranscriptError& error) {
    // A snapshot, because completedBytes() may be what refused. After a timeout the stream may
    // still be running, so this state can be later than the one refused.
    Snapshot state = snapshot();
    const ByteView bytes(state.bytes);
    const ByteView tail = bytes.last(std::min<std::size_t>(bytes.size(), 512));
    const std::string tailHex = lowerHex(tail);

    Json events = Json::array();
    std::string actualTerminal;
    // Bytes that are not UTF-8 leave the events and the actual terminal empty; the hex tail still
    // shows how the stream ended.
    if (const auto text = guest_transcript_detail::utf8Text(bytes)) {
      std::string storage;
      const auto lines = guest_transcript_detail::splitLines(*text, storage);
      if (!lines.empty()) actualTerminal = std::string(lines.back());
      std::vector<std::string_view> eventLines;
      for (const std::string_view line : lines) {
        if (line.starts_with("ALPHA_EVENT ") || line.starts_with("CARRIER_EVENT ")) {
          eventLines.push_back(line);
        }
      }
      const std::size_t first = eventLines.size() > 24 ? eventLines.size() - 24 : 0;
      for (std::size_t i = first; i < eventLines.size(); ++i) {
        events.push_back(std::string(eventLines[i]));
      }
    }
    const Json document = {
        {"function", "V2CarrierTranscriptCapture.writerResult"},
        {"operation_uuid", operation.lowercase()},
        {"error", error.what()},
        {"captured_bytes", state.bytes.size()},
        {"eof", state.finished},
        {"invalid_stream", state.invalid},
        {"expected_terminal", v2CarrierTerminalLine("write")},
        {"actual_terminal", actualTerminal},
        {"expected_result", "ALPHA_EVENT RESULT=PASS_WRITE"},
        {"actual_events", events},
        {"expected_target_bound_prefix", "ALPHA_EVENT TARGET_BOUND=" + std::string(targetSerial) +
                                             " OPERATION_UUID=" + operation.lowercase() +
                                             " PROFILE="},
        {"tail_hex", tailHex},
    };
    writeRejectionDiagnostic(diagnosticRoot ? *diagnosticRoot : V2BrokerRuntimeEnable::root(),
                             "writer-transcript-" + operation.lowercase() + ".json", document);
    // Logged whether or not the document could be saved.
    captureLog().error("V2_WRITER_TRANSCRIPT_REJECT bytes=" + std::to_string(state.bytes.size()) +
                       " eof=" + (state.finished ? "true" : "false") +
                       " invalid=" + (state.invalid ? "true" : "false") + " tail_hex=" + tailHex +
                       " error=" + error.what());
    // Rethrows the caught error itself, so the caller sees the original refusal.
    throw;
  }
}

// Serialization and file errors are logged and not passed on, so they cannot replace the refusal
// that writerResult() is about to rethrow.
void V2CarrierTranscriptCapture::writeRejectionDiagnostic(const std::string& root,
                                                          const std::string& name,
                                                          const Json& document) {
  std::string body;
  try {
    body = canonicalJson(document, CanonicalForm::targetToken);
  } catch (const CanonicalJsonError& error) {
    captureLog().error("V2_WRITER_TRANSCRIPT_DIAGNOSTIC_NOT_SAVED " + std::string(error.what()));
    return;
  }
  // Whole or not at all, and never over a document a former run left.
  try {
    const UniqueFd directory = openDirectory(root);
    createFileOnceAt(directory.get(), name, asBytes(body));
  } catch (const DurableFileError& error) {
    captureLog().error("V2_WRITER_TRANSCRIPT_DIAGNOSTIC_NOT_SAVED " + std::string(error.what()));
  }
}

// Unlike writerResult(), a refusal here goes straight to the caller without a diagnostic document.
std::string V2CarrierTranscriptCapture::cancelledWriterResult(
    const Uuid& operation, std::string_view targetSerial, std::string_view profileDigest,
    std::string_view manifestDigest) const {
  return V2GuestTranscriptParser::cancelledWriterDigest(completedBytes(), operation, targetSerial,
                                                        profileDigest, manifestDigest);
}

std::string V2CarrierTranscriptCapture::verifierResult(const Uuid& operation,
                                                       std::string_view targetSerial,
                                                       std::string_view profileDigest,
                                                       std::string_view manifestDigest) const {
  return V2GuestTranscriptParser::verifierDigest(completedBytes(), operation, targetSerial,
                                                 profileDigest, manifestDigest);
}

V2DetailedVerifierObservation V2CarrierTranscriptCapture::detailedVerifierResult(
    const V2BrokerQualifiedFrozenManifest& qualified, const V2BrokerBinding& binding,
    std::string_view targetSerial,
    const std::optional<std::map<std::string, std::string>>& copyHashes) const {
  const V2FrozenManifestInspection& inspection = qualified.inspection();
  // These checks need no transcript, so a revoked or mismatched manifest is refused without
  // waiting for the stream.
  if (qualified.revoked() || !(inspection.operation == binding.operationUUID) ||
      inspection.digest != binding.manifestDigest ||
      inspection.profileDigest != binding.profileDigest) {
    refuse();
  }
  const V2BrokerTranscriptFrame frame = brokerFrame();
  const V2TranscriptFrameBinding& framed = frame.binding;
  // The first check tied the manifest to the binding; this one ties the captured stream to both.
  // The source share digest is compared with the manifest's inspection.
  if (framed.producerRole != "verify" || !(framed.operation == binding.operationUUID) ||
      framed.profileDigest != binding.profileDigest ||
      framed.manifestDigest != binding.manifestDigest ||
      framed.sourceShareDigest != inspection.sourceShareDigest) {
    refuse();
  }
  const auto features = V2BrokerPinnedVerifierProfile::features(binding.profileID,
                                                                binding.profileDigest);
  // An empty identifier is passed on as no identifier at all.
  const std::optional<std::string> profileID =
      binding.profileID.empty() ? std::nullopt : std::optional<std::string>(binding.profileID);
  // The stream has ended by now, so this second copy holds the same bytes the frame was built
  // from.
  return V2DetailedVerifierTranscript::assess(
      completedBytes(), inspection.canonicalBytes, binding.operationUUID, targetSerial,
      binding.profileDigest, binding.manifestDigest, features, profileID, binding.volumeLabelHex,
      copyHashes);
}

std::optional<V2GuestVisualProgress> V2CarrierTranscriptCapture::visualProgress(
    std::string_view role, std::uint64_t totalBytes) const {
  // Does not wait for the end of the stream. The lock is needed although the method is const: the
  // reader advances its own position, and drain() may be growing bytes_ at the same time.
  std::lock_guard lock(lock_);
  if (invalid_) return std::nullopt;
  progress_.read(bytes_);
  return progress_.progress(role, totalBytes);
}

}  // namespace morve
