// The broker's end of one admitted append phase consumer's socket: it lends
// the target once with the 368-byte binding record the phase's carrier
// expects, waits for the carrier's ready byte "R", then collects everything
// the carrier sends until it closes its end, under a byte cap, an idle limit
// and an overall deadline.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/append/append_records.h"
#include "core/native/descriptor_passing.h"
#include "platform/bytes.h"
#include "platform/error.h"
#include "platform/unique_fd.h"

namespace morve {

// The errors of the append root transport's socket steps: no consumer
// connected in time (acceptTimeout), no "R" in time (ackTimeout), nothing
// arrived for the idle limit or waiting failed (noProgress), receiving failed
// (receiveError), the transcript would pass its cap (transcriptLimit), the
// collection outlived its overall deadline (deadline).
enum class AppendTransportErrorCode { acceptTimeout, ackTimeout, noProgress, receiveError, transcriptLimit, deadline };
const char* name(AppendTransportErrorCode code);
using AppendTransportError = FamilyError<AppendTransportErrorCode>;

// How long and how much a collection may take. The defaults are the
// production limits; tests shorten them.
struct AppendTranscriptLimits {
  std::uint64_t ackMilliseconds = 30'000;
  std::uint64_t idleMilliseconds = 120'000;
  std::uint64_t overallMilliseconds = 28'800'000;
  std::size_t transcriptBytes = 4'194'304;
};

// Whether phase `phase` (0 to 5) only reads the target: INSPECTOR,
// VERIFIER and FINAL_READ.
bool appendPhaseReadsOnly(int phase);

// The record lent with the target to phase `phase`'s carrier, as the carrier
// builds it from its own arguments: a read-only phase is a verifier with
// read-only access (its descriptor must be open read-only), any other a
// borrower with read-write access; the binding's source digest goes into the
// manifest digest field. AppendDispatchError binding for a phase outside 0
// to 5 or a text that is empty or does not fit its field.
v2_user_carrier_fd_binding appendConsumerFdBinding(const AppendDispatchBinding& binding, std::string_view nonce,
                                                   std::uint64_t rdev, int phase);

class AppendPhysicalConsumerSession {
 public:
  // The accepted connection `fd` of the consumer process `pid`, admitted as
  // `uid`; `peerStartTicks`, when known, pins that process as it was when it
  // connected, so a later process with the same pid is never lent to.
  struct Consumer {
    UniqueFd fd;
    pid_t pid = -1;
    uid_t uid = 0;
    std::optional<std::uint64_t> peerStartTicks;
  };

  // `physical`: the lent descriptor must be the target's device node, else a
  // regular file of the binding's capacity.
  AppendPhysicalConsumerSession(Consumer consumer, std::string nonce, std::uint64_t rdev, int phase, bool physical,
                                AppendTranscriptLimits limits = {});
  AppendPhysicalConsumerSession(const AppendPhysicalConsumerSession&) = delete;
  AppendPhysicalConsumerSession& operator=(const AppendPhysicalConsumerSession&) = delete;

  // Lends `target` (the caller keeps and closes it) with the phase's record,
  // once. AppendDispatchError binding when the record cannot be built
  // (nothing is sent); V2BrokerError untrustedPeer when the lease is
  // refused; bindingDrift when the send refuses the descriptor or the peer,
  // or fails.
  void sendBorrower(int target, const AppendDispatchBinding& binding, int phase);

  // Waits for "R", then returns every byte received until the consumer
  // closes its end. `onBytes` gets each new chunk, on this thread, before
  // the next receive; the idle limit restarts after it returns. A signal
  // that interrupts a wait or a receive does not end the collection.
  // AppendTransportError on failure; observedTranscript() keeps what was
  // accepted before it.
  Bytes collectBoundedTranscript(const std::function<void(ByteView)>& onBytes = {});

  // Closes the connection once; later calls do nothing.
  void close();

  int fd() const { return fd_.get(); }
  pid_t pid() const { return pid_; }
  uid_t uid() const { return uid_; }
  const std::string& nonce() const { return nonce_; }
  std::uint64_t rdev() const { return rdev_; }
  int phase() const { return phase_; }
  bool physical() const { return physical_; }
  const Bytes& observedTranscript() const { return observedTranscript_; }

 private:
  void awaitReady();

  UniqueFd fd_;
  pid_t pid_;
  uid_t uid_;
  std::optional<std::uint64_t> peerStartTicks_;
  std::string nonce_;
  std::uint64_t rdev_;
  int phase_;
  bool physical_;
  AppendTranscriptLimits limits_;
  Bytes observedTranscript_;
};

}  // namespace morve
