// The admission of one append phase by the broker: it checks the caller's
// preparation against the operation's binding, makes a fresh host staging
// folder for this phase only (the verified copy of the phase's initial RAM
// disk, the reference and baseline documents, the guest control folder with
// the copy-transaction tool), has the initial RAM disk checked by the append
// runner, and listens on the socket the phase's carrier connects to. It then
// accepts exactly one consumer: the installed carrier of the phase, of the
// admitted user and audit session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/append/append_consumer_session.h"
#include "core/append/append_records.h"
#include "platform/bytes.h"
#include "platform/canonical_json.h"
#include "platform/codeid.h"
#include "platform/error.h"

namespace morve {

// The prefix of every phase's staging folder, below the temporary folder;
// a fresh lowercase UUID follows it.
inline constexpr std::string_view kAppendStagingPrefix = "v2-user-carrier-append-";

// The initial RAM disk check refused the staged image: `status` is its exit
// status (128 plus the signal for a check that was killed, also at its time
// limit) and the text the first 2048 bytes of what it printed, as UTF-8
// with invalid sequences replaced.
enum class AppendInitAdmissionErrorCode { checkRefused };
const char* name(AppendInitAdmissionErrorCode code);
class AppendInitAdmissionError : public FamilyError<AppendInitAdmissionErrorCode> {
 public:
  static constexpr std::string_view domain = "AppendInitAdmission";
  AppendInitAdmissionError(int status, std::string description)
      : FamilyError(AppendInitAdmissionErrorCode::checkRefused, std::move(description)), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Where an admission finds the product and how long it waits. The defaults
// are the installed product's: the running program's application bundle,
// the installed code manifest, 30 s for the consumer and 300 s for the
// initial RAM disk check. Tests name a bundle of their own and shorter waits.
struct AppendAdmissionSetting {
  std::filesystem::path contents;  // the application's Contents folder; empty: the running program's
  std::optional<VerifiedCodeManifest> manifest;  // nothing: the installed one
  std::chrono::milliseconds acceptWithin{30'000};
  std::chrono::milliseconds checkWithin{300'000};
};

// The initial RAM disk check, below the application's Contents folder, and
// its identifier in the code manifest.
inline constexpr std::string_view kAppendInitrdCheckProgram = "Helpers/Marnock";
inline constexpr std::string_view kAppendInitrdCheckIdentifier = "Marnock";
// The copy-transaction tool below the Contents folder.
inline constexpr std::string_view kAppendNottleResource = "Resources/Append/Nottle";

struct AppendPhaseAdmission {
  int phase = -1;
  std::uint32_t uid = 0;
  std::uint32_t audit = 0;
  // The consumer socket "channel" in the staging folder.
  std::string socket;
  // A fresh lowercase UUID; travels in the descriptor binding record.
  std::string nonce;
  // The listening socket; consumed by acceptSignedConsumer().
  int listener = -1;
  std::uint64_t rdev = 0;
  // The caller's preparation with "initrd" and "control" pointing into the
  // staging folder.
  Json preparation;
  bool physical = true;
  // What the consumer's live process must be: the installed carrier of the
  // phase (see AppendBundleIntegrity).
  std::string requirement;

  // Admits `phase`; V2BrokerError (bindingDrift, invalidRequest, journalIO,
  // productionUnavailable, untrustedPeer) or the check's own failure. A
  // failed admission leaves no folder and no open descriptor behind.
  static AppendPhaseAdmission validate(const Json& preparation, const AppendDispatchBinding& binding, int phase,
                                       std::uint32_t uid, std::uint32_t audit, const Bytes& reference,
                                       const std::optional<Bytes>& baseline, std::uint64_t expectedRdev,
                                       bool ownedFixture, const std::optional<Bytes>& verifiedTree);

  // Waits at most 30 s for one connection, closes the listener whatever
  // happens, and returns the consumer's session. AppendTransportError
  // acceptTimeout, V2BrokerError productionUnavailable or untrustedPeer.
  std::unique_ptr<AppendPhysicalConsumerSession> acceptSignedConsumer();

  // The same with the product and the waits of `setting`.
  static AppendPhaseAdmission validate(const Json& preparation, const AppendDispatchBinding& binding, int phase,
                                       std::uint32_t uid, std::uint32_t audit, const Bytes& reference,
                                       const std::optional<Bytes>& baseline, std::uint64_t expectedRdev,
                                       bool ownedFixture, const std::optional<Bytes>& verifiedTree,
                                       const AppendAdmissionSetting& setting);
  std::unique_ptr<AppendPhysicalConsumerSession> acceptSignedConsumer(const AppendAdmissionSetting& setting);

  // Removes the staging folder, when it is one; errors are ignored.
  void cleanupFiles() const;

  // At the daemon's start no phase runs: every staging folder left in the
  // temporary folder (a real folder of root's whose name has the staging
  // prefix; never a link) belongs to an operation a crash ended, and is
  // removed. Returns the names of those it removed.
  static std::vector<std::string> removeStagingOfEndedOperations();
};

}  // namespace morve
