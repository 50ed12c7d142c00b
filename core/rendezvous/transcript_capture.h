// The broker's capture of one carrier's console: after the target descriptor
// was lent, the carrier streams its guest's console back on the channel
// socket until its virtual machine has stopped, closing with its terminal
// line. The capture keeps every byte up to 16 MiB, hashes them as they
// arrive and notes whether the stream ended cleanly; a finished transcript
// is bound to its operation by a transcript frame.
//
// Use from the registry (on the slot's state queue):
//   auto capture = V2CarrierTranscriptCapture::create(channel, frameBinding);
//   ... once the carrier's exit was observed:
//   capture->writerResult(...), capture->brokerFrame(), ...
// While the guest runs, visualProgress() reads the lines arrived since its
// last call.
//
// Every refusal is V2GuestTranscriptError(invalid) unless a parser's own
// error is passed on; see each member.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/broker_binding.h"
#include "core/broker/qualified_frozen_manifest.h"
#include "core/rendezvous/detailed_verifier_transcript.h"
#include "core/rendezvous/guest_transcript.h"
#include "core/rendezvous/console_progress_reader.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/read_source.h"
#include "platform/uuid.h"

namespace morve {

// Whose transcript a frame stands for.
struct V2TranscriptFrameBinding {
  Uuid operation;
  Uuid brokerSession;
  std::string targetDigest;
  std::string targetGeneration;
  std::string profileDigest;
  std::string manifestDigest;
  std::string sourceShareDigest;
  // "write" or "verify".
  std::string producerRole;
  Uuid producerNonce;
  std::int32_t peerPID = 0;
  std::uint64_t journalSequence = 0;

  bool operator==(const V2TranscriptFrameBinding&) const = default;
};

struct V2BrokerTranscriptFrame {
  // Opens the frame digest input; the same in every program.
  static constexpr std::string_view domain = "MORVE_V2_TRANSCRIPT_FRAME_V000001";
  static_assert(domain.size() == 33);

  int protocolVersion = 1;
  V2TranscriptFrameBinding binding;
  std::uint64_t payloadLength = 0;
  std::string payloadDigest;
  // The terminal line of the producer's role and its line feed.
  std::string terminalMarker;
  std::string frameDigest;

  // The terminal marker of a role: "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED
  // ROLE=" + role + "\n".
  static std::string terminalMarkerFor(std::string_view role);

  // SHA-256 over the domain and the fourteen frame fields (binding fields,
  // payload length, terminal marker, payload digest) joined by zero bytes.
  static std::string computeDigest(const V2TranscriptFrameBinding& binding,
                                   std::uint64_t payloadLength, std::string_view terminalMarker,
                                   std::string_view payloadDigest);

  // True when `payload` has this frame's length and digest and ends with the
  // terminal marker. The frame digest is not recomputed here.
  bool validates(ByteView payload) const;

  bool operator==(const V2BrokerTranscriptFrame&) const = default;
};

class V2CarrierTranscriptCapture {
  struct PrivateTag {};

 public:
  static constexpr std::size_t limit = kV2GuestTranscriptLimit;
  static constexpr std::chrono::seconds endOfStreamWait{5};

  // Starts reading `socketFD` (made non-blocking) on the capture's own
  // queue. The capture never closes the socket: its owner keeps it open at
  // least as long as the capture and closes it afterwards. Refuses a
  // negative descriptor, or one whose flags cannot be read or set.
  static std::shared_ptr<V2CarrierTranscriptCapture> create(
      int socketFD, std::optional<V2TranscriptFrameBinding> frameBinding);

  V2CarrierTranscriptCapture(PrivateTag, int socketFD,
                             std::optional<V2TranscriptFrameBinding> frameBinding);
  ~V2CarrierTranscriptCapture();
  V2CarrierTranscriptCapture(const V2CarrierTranscriptCapture&) = delete;
  V2CarrierTranscriptCapture& operator=(const V2CarrierTranscriptCapture&) = delete;

  const std::optional<V2TranscriptFrameBinding>& frameBinding() const { return frameBinding_; }

  // Stops reading for good; waits for a read in progress, so the owner may
  // close the socket right after. What was captured stays.
  void stopReading();

  // A copy of the capture's state, for diagnostics and tests.
  struct Snapshot {
    Bytes bytes;
    bool finished = false;
    bool invalid = false;
  };
  Snapshot snapshot() const;

  // Blocks until the stream has ended or `timeout` has passed; true once
  // ended.
  bool waitForEnd(std::chrono::nanoseconds timeout) const;

  // ---- Results of a finished capture. Each waits at most 5 seconds for the
  // end of the stream; none changes the capture.

  // The transcript once the stream ended cleanly, not empty, its bytes
  // hashing to the running digest.
  Bytes completedBytes() const;
  // The frame of the completed transcript; refuses without a frame binding,
  // for a role other than "write"/"verify" or a transcript that does not end
  // with the role's terminal marker.
  V2BrokerTranscriptFrame brokerFrame() const;
  // The failure class of a failed run, after the frame was built.
  std::optional<std::string> targetFailureReason(std::string_view role, const Uuid& operation,
                                                 std::string_view targetSerial,
                                                 std::string_view profileDigest,
                                                 std::string_view manifestDigest) const;
  std::map<std::string, std::string> sealedCopyHashes(ByteView metadataPlan, const Uuid& operation,
                                                      std::string_view targetSerial,
                                                      std::string_view profileDigest,
                                                      std::string_view manifestDigest) const;
  // A verifier stopped read-only by cancel: its carrier lines are exactly the
  // stop line "CARRIER_EVENT CANCELLED_READ_ONLY OPERATION=<op> PROFILE=<p>
  // MANIFEST=<m>" and the verify terminal line.
  std::string cancelledReadOnlyResult(const Uuid& operation, std::string_view profile,
                                      std::string_view manifest) const;
  // The writer digest; with a profile identifier (non-empty) exactly one
  // bound line must carry it with the profile digest. A refusal first writes
  // "writer-transcript-<operation>.json" (once) into `diagnosticRoot`
  // (default: the broker's state root) and logs a line.
  std::string writerResult(const Uuid& operation, std::string_view targetSerial,
                           std::string_view profileDigest, std::string_view manifestDigest,
                           std::optional<std::string_view> profileID,
                           std::optional<std::string> diagnosticRoot = std::nullopt) const;
  std::string cancelledWriterResult(const Uuid& operation, std::string_view targetSerial,
                                    std::string_view profileDigest,
                                    std::string_view manifestDigest) const;
  std::string verifierResult(const Uuid& operation, std::string_view targetSerial,
                             std::string_view profileDigest,
                             std::string_view manifestDigest) const;
  // The verifier's detailed read-back against the qualified manifest and the
  // operation's binding; refuses a revoked manifest or anything bound to
  // another operation, profile, manifest or source share.
  V2DetailedVerifierObservation detailedVerifierResult(
      const V2BrokerQualifiedFrozenManifest& qualified, const V2BrokerBinding& binding,
      std::string_view targetSerial,
      const std::optional<std::map<std::string, std::string>>& copyHashes) const;

  // Progress of what has arrived so far; nothing for an invalid capture.
  std::optional<V2GuestVisualProgress> visualProgress(std::string_view role,
                                                      std::uint64_t totalBytes) const;

 private:
  void start(const std::shared_ptr<V2CarrierTranscriptCapture>& self);
  void drain();
  void end(bool invalid);
  // Creates `name` in `root` once (whole or not at all, 0600, flushed with
  // its folder); an existing document is left as it is. A document not
  // saved is logged with the failing step and its errno.
  static void writeRejectionDiagnostic(const std::string& root, const std::string& name,
                                       const Json& document);

  const int fd_;
  const std::optional<V2TranscriptFrameBinding> frameBinding_;
  const std::shared_ptr<SerialQueue> queue_;
  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  // Set once at creation, before reading starts; cancelled at the end of
  // the stream, by stopReading and on destruction.
  std::shared_ptr<DispatchReadSource> source_;
  Bytes bytes_;
  // Where the progress polls have read `bytes_` to, and what it told.
  mutable ConsoleProgressReader progress_;
  Sha256 runningDigest_;
  bool finished_ = false;
  bool invalid_ = false;
};

}  // namespace morve
