// The append root transport over a real dispatcher of an owned image file,
// a real slot core's state queue and an admission stand-in that makes a real
// staging folder and listening socket below a temporary system root. The
// phase's carrier is a forked child that connects as an unprivileged user,
// takes the lent file with its record, answers "R", prints a transcript
// (held at a gate the test opens) and exits. Outcomes are awaited by polling
// the status; no test depends on how long anything takes.
#include "core/append/append_root_transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "core/model/broker_error.h"
#include "core/native/descriptor_frame.h"
#include "core/native/testing/descriptor_peer.h"
#include "core/tests/append/append_test_support.h"
#include "core/tests/broker/broker_core_test_support.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/process_identity.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/uuid.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using append_test::bindingFor;
using append_test::PhaseTranscripts;
using append_test::SourcePlan;
using core_test::brokerErrorOf;
using core_test::CoreHarness;
using testing::ForkedPeer;
using testing::Pipe;
using testing::TemporaryFolder;
using testing::TemporarySystemRoot;

// One mebibyte, 1,048,576 bytes. SetUp gives the image this length and the binding the same
// number, so the two must change together.
constexpr std::uint64_t kOwnedBytes = 1u << 20;
// How long anything the test surely makes happen may take; a safety limit
// only, never a window the test relies on.
constexpr auto kPatience = std::chrono::minutes(10);
constexpr std::uint64_t kPeerPatienceMs = 600'000;

// The admission stand-in: a fresh staging folder with its "control" folder
// and a listening "channel", as the real admission leaves them.
struct AdmissionStandIn {
  // accept runs while the test goes on with its own checks, so the calls from the transport and
  // the counting accessors take this lock.
  std::mutex mutex;
  // When set, validate throws it before it makes a folder, so neither the count of admissions nor
  // the folder list moves.
  std::optional<V2BrokerError> refusal;
  // No carrier connects: at once, or when the test releases the accept.
  bool acceptTimesOut = false;
  // Keeps a phase in its awaiting state for as long as a test needs. A held accept takes no
  // carrier even after its release; it then ends as a timeout.
  bool holdAccept = false;
  bool acceptReleased = false;
  std::condition_variable releasedChanged;
  // Counts admissions that succeeded. awaitEnd compares it with the cleanups, so a refused
  // admission must not raise it, or that wait would look for a cleanup that never comes.
  int validated = 0;
  int cleaned = 0;
  std::vector<std::string> folders;

  // Makes everything a phase needs on disk and hands the listening descriptor over as a bare
  // number in the admission; accept takes ownership of it later. The binding is not looked at
  // here, since these tests leave judging it to the transport and the dispatcher.
  AppendPhaseAdmission validate(const Json& preparation, const AppendDispatchBinding&, int phase, std::uint32_t uid,
                                std::uint32_t audit) {
    const std::lock_guard lock(mutex);
    if (refusal) throw *refusal;
    const fs::path folder = temporaryFolder() + "/" + std::string(kAppendStagingPrefix) + Uuid::random().lowercase();
    fs::create_directory(folder);
    // The carrier runs as another user. Mode 0711 lets it pass through the folder to the socket
    // without listing it, while 0755 on "control" also lets it list that folder. Setting the modes
    // explicitly keeps the process umask out of the result.
    fs::permissions(folder, fs::perms(0711));
    fs::create_directory(folder / "control");
    fs::permissions(folder / "control", fs::perms(0755));
    AppendPhaseAdmission admission;
    admission.phase = phase;
    admission.uid = uid;
    admission.audit = audit;
    admission.socket = (folder / "channel").string();
    admission.nonce = Uuid::random().lowercase();
    admission.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so copying at most one byte less than the array holds keeps
    // the path terminated.
    std::strncpy(address.sun_path, admission.socket.c_str(), sizeof address.sun_path - 1);
    // Connecting to a Unix socket on Linux needs write permission on its file, hence 0666. The
    // mode is set before listen, so no carrier can meet a listening socket that it may not open.
    if (::bind(admission.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(admission.socket.c_str(), 0666) != 0 || ::listen(admission.listener, 1) != 0) {
      throw std::runtime_error("cannot listen on " + admission.socket);
    }
    admission.preparation = preparation;
    // Just the path is made up here; no such file is written. The status shows it as "initrd", and
    // the tests compare the text.
    admission.preparation["initrd"] = (folder / "phase.cpio.gz").string();
    admission.preparation["control"] = (folder / "control").string();
    admission.physical = false;
    // Raised after every step that can throw, so the count and the folder list describe finished
    // admissions.
    ++validated;
    folders.push_back(folder.string());
    return admission;
  }

  // Waits for the carrier and turns its connection into a session. Both kinds of timeout, the one
  // a test asks for and the real one, leave by the same exception, which the transport records as
  // "acceptTimeout".
  std::unique_ptr<AppendPhysicalConsumerSession> accept(AppendPhaseAdmission& admission) {
    // The listener now belongs to this scope and is closed on each way out. The admission's number
    // is cleared so that nobody later closes a descriptor that may have been reused.
    const UniqueFd listener(admission.listener);
    admission.listener = -1;
    bool timesOut = false;
    {
      std::unique_lock lock(mutex);
      releasedChanged.wait(lock, [this] { return !holdAccept || acceptReleased; });
      // The hold counts as a timeout too. With holdAccept and acceptReleased both true the wait
      // above ends, timesOut becomes true and the poll below is skipped.
      timesOut = acceptTimesOut || holdAccept;
    }
    pollfd readiness{.fd = listener.get(), .events = POLLIN, .revents = 0};
    // A result of 1 means that the listener is ready. Zero after the ten minutes and -1 on an
    // error are both reported as the accept timeout.
    if (timesOut || ::poll(&readiness, 1, static_cast<int>(kPeerPatienceMs)) != 1) {
      throw AppendTransportError(AppendTransportErrorCode::acceptTimeout);
    }
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The kernel fills in these credentials as they were when the carrier connected, so they show
    // the unprivileged user, provided the child changed user before its connect.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (!connection || ::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      throw V2BrokerError(V2BrokerErrorCode::productionUnavailable);
    }
    AppendPhysicalConsumerSession::Consumer consumer{.fd = std::move(connection),
                                                     .pid = peer.pid,
                                                     .uid = peer.uid,
                                                     .peerStartTicks = processStartTicks(peer.pid)};
    return std::make_unique<AppendPhysicalConsumerSession>(std::move(consumer), admission.nonce, admission.rdev,
                                                           admission.phase, false);
  }

  // Removes the whole staging folder, found as the parent of the socket, and ignores errors. The
  // count goes up after the removal, so a test that sees it move may at once check that the folder
  // is gone.
  void cleanup(const AppendPhaseAdmission& admission) {
    std::error_code ignored;
    fs::remove_all(fs::path(admission.socket).parent_path(), ignored);
    const std::lock_guard lock(mutex);
    ++cleaned;
  }

  // The flag changes under the lock that accept holds while it tests its condition, so a release
  // between that test and the sleep cannot be lost.
  void releaseAccept() {
    const std::lock_guard lock(mutex);
    acceptReleased = true;
    releasedChanged.notify_all();
  }

  int validatedCount() {
    const std::lock_guard lock(mutex);
    return validated;
  }

  int cleanedCount() {
    const std::lock_guard lock(mutex);
    return cleaned;
  }
};

AppendPhaseAdmissionSeam seamOf(const std::shared_ptr<AdmissionStandIn>& standIn) {
  return {.validate = [standIn](const Json& preparation, const AppendDispatchBinding& binding, int phase,
                                std::uint32_t uid, std::uint32_t audit, const Bytes&, const std::optional<Bytes>&,
                                std::uint64_t, bool, const std::optional<Bytes>&) {
            return standIn->validate(preparation, binding, phase, uid, audit);
          },
          .accept = [standIn](AppendPhaseAdmission& admission) { return standIn->accept(admission); },
          .cleanup = [standIn](const AppendPhaseAdmission& admission) { standIn->cleanup(admission); }};
}

// A file that cannot be opened reads as empty text, so a comparison with the expected content
// fails instead of throwing.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Empty text is a success without a call to send. MSG_NOSIGNAL turns a closed peer into a false
// result instead of a signal that would kill the child, and a send that took just part of the text
// counts as failed.
bool sendText(int socket, const std::string& text) {
  return text.empty() ||
         ::send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// What the playing carrier reports by its exit status.
constexpr int kCarrierDone = 0;
constexpr int kCarrierNoUser = 20;
constexpr int kCarrierNoConnection = 21;
// Also an expected result: a carrier whose session is closed before anything is lent reaches its
// receive and stops with this status.
constexpr int kCarrierNoFrame = 22;
constexpr int kCarrierSendFailed = 23;

// A phase's carrier: connects to the status's socket, takes the record and
// the file, answers "R", prints `first`, waits until the test opens the
// gate, prints `rest` and exits.
class Carrier {
 public:
  // Without `ready` it closes its end as soon as it holds the file.
  Carrier(const std::string& socket, const std::string& first, const std::string& rest, bool ready = true) {
    // The function runs in the child, and what it returns becomes the exit status that result()
    // hands to the test.
    peer_ = std::make_unique<ForkedPeer>([this, socket, first, rest, ready] {
      // The child inherited a copy of the gate's write end. If it kept that copy open, its own
      // read below would never see the end of the pipe and the gate could not open.
      gate_.write.reset();
      // Must come before the connect, since the credentials that accept reads are the ones in
      // force at that moment.
      if (!testing::becomePeerUser()) return kCarrierNoUser;
      const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
      if (!connection || ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return kCarrierNoConnection;
      }
      v2_user_carrier_fd_binding record{};
      const FrameReceipt frame =
          receiveFrame(connection.get(), std::span(reinterpret_cast<std::uint8_t*>(&record), sizeof record),
                       uptimeMilliseconds() + kPeerPatienceMs);
      // The record has to arrive whole and with exactly one descriptor, the lent file. A
      // connection closed by the other side ends here as well.
      if (frame.result != H4_RELAY_OK || frame.descriptorCount != 1) return kCarrierNoFrame;
      // Returning destroys the connection, so the other side sees its end without the ready byte.
      if (!ready) return kCarrierDone;
      // The ready byte goes ahead of any transcript text. It is not part of the transcript: the
      // check later receives `first` and `rest` without the "R".
      if (!sendText(connection.get(), "R") || !sendText(connection.get(), first)) return kCarrierSendFailed;
      char byte;
      // No byte is ever written to the gate. The read blocks until the parent closes its write end
      // and then returns 0, which ends the loop; a read broken by a signal is repeated.
      while (::read(gate_.read.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      return sendText(connection.get(), rest) ? kCarrierDone : kCarrierSendFailed;
    });
  }

  void open() { gate_.write.reset(); }
  // Opens the gate before waiting, because a child still held at its read would never exit.
  // Calling open() earlier does no harm.
  int result() {
    open();
    return peer_->wait();
  }

 private:
  Pipe gate_;
  std::unique_ptr<ForkedPeer> peer_;
};

class AppendRootTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The carrier runs as another user and must reach the socket below the
    // test's private root.
    fs::permissions(root_.path(), fs::perms(0755));
    fs::create_directories(temporaryFolder());
    fs::permissions(temporaryFolder(), fs::perms(0755));
    const fs::path image = folder_.path() / "image";
    // O_EXCL insists on a new file, so the dispatcher starts from an image that reads as zeros
    // over its whole length once ftruncate has set it.
    file_ = UniqueFd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid());
    ASSERT_EQ(::ftruncate(file_.get(), kOwnedBytes), 0);
    binding_ = bindingFor(kOwnedBytes);
    freshDispatcher();
    // The manifest with the plan's real payload total written in, so phases 1 and 2 started with
    // it have progress to show.
    reference_ = toBytes(referenceWith(Json(totalBytes())).dump());
  }

  // A phase still running would call back into members of this fixture, so its end is awaited
  // before they go. A test may have dropped the transport itself, and the dispatcher may already
  // have given up its target; both are checked first.
  void TearDown() override {
    if (transport_) awaitEnd();
    if (dispatcher_ && dispatcher_->ownsTarget()) dispatcher_->closeMaster();
  }

  // A new append over the image; the previous one's master is closed.
  void freshDispatcher() {
    // A phase that fails cancels its dispatcher, so tests that go on after a failure come here for
    // an unused one. The image file itself stays the same.
    if (dispatcher_ && dispatcher_->ownsTarget()) dispatcher_->closeMaster();
    dispatcher_ = AppendDispatcher::takeOwned(binding_, file_.get());
    dispatcher_->sourceReference(asBytes(plan_.manifest(binding_)));
  }

  // The sum of the plan's entry sizes, which is the value that a closing progress sample must
  // reach.
  std::uint64_t totalBytes() const {
    std::uint64_t total = 0;
    for (const append_test::SourceEntry& entry : plan_.entries) total += entry.size;
    return total;
  }

  // The source reference with "included" -> "total_payload_bytes" set to
  // `total` (left out when null).
  Json referenceWith(const Json& total) const {
    Json reference = Json::parse(plan_.manifest(binding_));
    // The value is stored with whatever JSON type it has, which lets a test offer a negative, a
    // fractional or a textual total.
    if (!total.is_null()) reference["included"]["total_payload_bytes"] = total;
    return reference;
  }

  // Takes the phase as JSON instead of an int so that malformed requests can be built as well, for
  // example requestFor(2.5) or requestFor("2").
  Json requestFor(const Json& phase) const {
    return Json{{"action", "start"},
                {"phase", phase},
                {"preparation", {{"operationId", binding_.operationId}, {"attemptId", binding_.attemptId}}}};
  }

  // Runs the start on the slot's queue, where the transport is used in service. An exception
  // thrown in there reaches the caller, which is what the refusal checks rely on. Without a peer
  // the fixture's own is used, and an empty hook leaves the transport's default in place.
  void start(const Json& request, const Bytes& reference, AppendPhaseRetiredHook onRetired = {},
             const std::optional<V2ValidatedPeer>& peer = std::nullopt) {
    harness_.onQueue([&] {
      transport_->start(harness_.core(), dispatcher_, binding_, peer.value_or(peer_), request, reference,
                        std::nullopt, 0, false, onRetired);
    });
  }
  void start(int phase, AppendPhaseRetiredHook onRetired = {}) { start(requestFor(phase), reference_, onRetired); }

  // Waits until the running phase's end is recorded and its staging folder
  // removed.
  void awaitEnd() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // Two conditions, because the recorded end and the removed folder are separate events. With
    // one admission refused and one accepted, validated is 1 and a single cleanup is enough.
    while (!transport_->recoveryReady() || standIn_->cleanedCount() < standIn_->validatedCount()) {
      // ASSERT_LT leaves just this helper when it fails; the calling test goes on with the failure
      // recorded.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the phase never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  template <typename Condition>
  void awaitUntil(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never happened";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Reads the socket from the current status, so it must be called while a phase awaits its
  // carrier; the status of an ended phase has no such entry.
  std::unique_ptr<Carrier> carrier(const std::string& first, const std::string& rest) {
    return std::make_unique<Carrier>(transport_->status().at("socket"), first, rest);
  }

  // Runs `phase` whole with `transcript`; returns the carrier's result.
  int runPhase(int phase, const std::string& transcript, AppendPhaseRetiredHook onRetired = {}) {
    start(phase, onRetired);
    // Nothing is printed ahead of the gate here, and result() opens the gate at once, so the
    // transcript arrives in one piece.
    std::unique_ptr<Carrier> consumer = carrier("", transcript);
    const int result = consumer->result();
    awaitEnd();
    return result;
  }

  // Counts in the current dispatcher alone. A call to freshDispatcher starts these counts again
  // from zero.
  int timingEvents(const std::string& event) const {
    int count = 0;
    const Json timing = dispatcher_->timingSnapshot();
    for (const Json& row : timing.at("events")) count += row.at("event") == event ? 1 : 0;
    return count;
  }

  PhaseTranscripts transcripts() const { return PhaseTranscripts{binding_, plan_}; }

  TemporarySystemRoot root_;
  CoreHarness harness_;
  TemporaryFolder folder_;
  UniqueFd file_;
  SourcePlan plan_;
  AppendDispatchBinding binding_;
  std::shared_ptr<AppendDispatcher> dispatcher_;
  Bytes reference_;
  // The session number 100007 comes back as text in the status under "auditSession". The user is
  // the one that the forked carrier becomes.
  V2ValidatedPeer peer_{Uuid::random(), V2BrokerTrustClass::productionSigned,
                        "com.brindlemoss.qel-dcp-morve.roro.Runtime", testing::peerUser(), 100007, 4242};
  std::shared_ptr<AdmissionStandIn> standIn_ = std::make_shared<AdmissionStandIn>();
  // What the default hook was given, as phase and transcript. It stays empty when a start brings
  // its own hook or when a phase never comes to its retirement.
  std::vector<std::pair<int, std::string>> checked_;
  std::shared_ptr<AppendRootTransport> transport_ = std::make_shared<AppendRootTransport>(
      [this](int phase, const Bytes& transcript) { checked_.emplace_back(phase, toText(transcript)); },
      seamOf(standIn_));
};


// Phases 0 to 4 through the transport: the status the client starts each
// carrier from, the cancel request, the progress of the WRITER and the
// VERIFIER, the refusals while a phase runs, and the transcript check.
TEST_F(AppendRootTransportTest, RunsEachPhaseToItsRetirement) {
  const PhaseTranscripts t = transcripts();
  const std::uint64_t total = totalBytes();
  EXPECT_TRUE(transport_->status().empty());
  // The sequence runs on from phase to phase. Phase 1 publishes 1 at its start, 2 while running
  // and 3 at its close; phase 2 then goes on with 4, 5 and 6.
  std::uint64_t lastSequence = 0;
  for (int phase = 0; phase <= 4; ++phase) {
    SCOPED_TRACE("phase " + std::to_string(phase));
    start(phase);
    const AppendPhaseStatus awaiting = transport_->status();
    // The eleven entries are the state and the ten checked below, so an entry added without a
    // check here shows up.
    EXPECT_EQ(awaiting.size(), 11u);
    EXPECT_EQ(awaiting.at("state"), "AWAITING_SIGNED_CONSUMER");
    EXPECT_EQ(awaiting.at("operationId"), binding_.operationId);
    EXPECT_EQ(awaiting.at("attemptId"), binding_.attemptId);
    EXPECT_EQ(awaiting.at("targetIdentity"), binding_.targetIdentity);
    EXPECT_EQ(awaiting.at("generation"), binding_.generation);
    EXPECT_EQ(awaiting.at("phase"), std::to_string(phase));
    EXPECT_EQ(awaiting.at("socket"), standIn_->folders.back() + "/channel");
    EXPECT_EQ(awaiting.at("control"), standIn_->folders.back() + "/control");
    EXPECT_EQ(awaiting.at("initrd"), standIn_->folders.back() + "/phase.cpio.gz");
    // The length of a UUID in text form with its hyphens.
    EXPECT_EQ(awaiting.at("nonce").size(), 36u);
    EXPECT_EQ(awaiting.at("auditSession"), "100007");
    EXPECT_FALSE(transport_->recoveryReady());

    const bool measured = phase == 1 || phase == 2;
    // The writer reports one counter and the verifier two, printed ahead of the gate so that
    // progress can be seen while the phase is certain to be still running.
    const std::string first =
        phase == 1   ? "NATIVE_APPEND_EVENT COPY_PROGRESS total_copied_bytes=" + std::to_string(total) + "\n"
        : phase == 2 ? "NATIVE_APPEND_EVENT VERIFY_PROGRESS verified_bytes=" + std::to_string(total) +
                           "\nNATIVE_APPEND_EVENT VERIFY_READ_PROGRESS read_bytes=" + std::to_string(total) + "\n"
                     : "";
    std::unique_ptr<Carrier> consumer = carrier(first, t.text(phase));
    if (measured) {
      ASSERT_TRUE(transport_->visualProgress());
      // The first chunk may publish at once: the sample moves, but never to
      // all bytes while the phase runs.
      awaitUntil([&] { return transport_->visualProgress()->completedBytes > 0; });
      const AppendVisualProgressSample running = *transport_->visualProgress();
      // The carrier has reported all bytes, yet the sample stops one short of the total. The full
      // count is kept for the closing sample, after the dispatcher has accepted the transcript.
      EXPECT_EQ(running.completedBytes, total - 1);
      EXPECT_EQ(running.totalBytes, total);
      EXPECT_FALSE(running.phaseComplete);
      EXPECT_EQ(running.phaseID, phase == 1 ? "WRITER" : "VERIFIER");
      EXPECT_EQ(running.sequence, lastSequence + 2) << "the phase's first sample continued the count";
      EXPECT_EQ(running.binding, AppendVisualProgressBinding::of(binding_));
    } else {
      EXPECT_FALSE(transport_->visualProgress());
    }

    // The carrier is still held at its gate, so both refusals below meet a running phase whatever
    // the timing.
    EXPECT_EQ(brokerErrorOf([&] { start(phase + 1); }), V2BrokerErrorCode::outOfOrder);
    EXPECT_EQ(transport_->status(), awaiting) << "a second start touched the running phase";
    EXPECT_EQ(brokerErrorOf([&] { transport_->completeRecovery(); }), V2BrokerErrorCode::outOfOrder);
    EXPECT_EQ(transport_->status(), awaiting);

    // Opens the gate: the carrier sends the rest of its transcript and exits, and the phase can
    // retire.
    ASSERT_EQ(consumer->result(), kCarrierDone);
    awaitEnd();
    EXPECT_EQ(transport_->status(), (AppendPhaseStatus{{"state", "PHASE_RETIRED"}, {"phase", std::to_string(phase)}}));
    ASSERT_TRUE(dispatcher_->snapshot().consumers.back().accepted);
    ASSERT_FALSE(checked_.empty());
    EXPECT_EQ(checked_.back(), std::make_pair(phase, first + t.text(phase))) << "the transcript went to the check";
    EXPECT_FALSE(fs::exists(standIn_->folders.back())) << "the staging folder outlived its phase";
    if (measured) {
      const AppendVisualProgressSample closing = *transport_->visualProgress();
      EXPECT_EQ(closing.completedBytes, total);
      EXPECT_TRUE(closing.phaseComplete);
      EXPECT_EQ(closing.sequence, lastSequence + 3);
      lastSequence = closing.sequence;
    } else {
      EXPECT_FALSE(transport_->visualProgress());
    }
  }
  EXPECT_EQ(timingEvents("phase_admitted"), 5);
  EXPECT_EQ(standIn_->cleanedCount(), 5);

  // Empties the record and drops the last sample, which had outlived its phase until here.
  transport_->completeRecovery();
  EXPECT_TRUE(transport_->status().empty());
  EXPECT_FALSE(transport_->visualProgress());
}

// Every change of the phase record moves its revision on, and a status
// waiting on the revision the start showed is resumed by the phase's end,
// however it ends, and then sees the ended record; a refused start and a
// refused recovery move nothing.
TEST_F(AppendRootTransportTest, EveryEndOfAPhaseResumesAStatusWaitingOnItsStart) {
  const PhaseTranscripts t = transcripts();
  // Throws from the retirement hook, so the carrier does everything right and the phase still
  // fails.
  const auto refuse = [](int, const Bytes&) { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); };
  const struct {
    const char* label;
    std::function<void()> start;
    std::function<void()> end;
    AppendPhaseStatus ended;
  } cases[] = {
      {"retired", [&] { start(0); },
       [&] { ASSERT_EQ(carrier("", t.text(0))->result(), kCarrierDone); },
       {{"state", "PHASE_RETIRED"}, {"phase", "0"}}},
      {"failed at its retirement", [&] { start(0, refuse); },
       [&] { ASSERT_EQ(carrier("", t.text(0))->result(), kCarrierDone); },
       {{"state", "PHASE_FAILED"}, {"reason", "invalidRequest"}}},
      {"its transport failed",
       [&] {
         // Without the hold there would be no moment at which the phase is surely still running.
         // The flag stays set afterwards and would time out any later phase, so this row has to
         // come last.
         standIn_->holdAccept = true;
         start(0);
       },
       [&] { standIn_->releaseAccept(); }, {{"state", "TRANSPORT_FAILED"}, {"reason", "acceptTimeout"}}},
  };
  const std::shared_ptr<AppendStatusWatch>& watch = transport_->statusWatch();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    // Every row starts again at phase 0, and the second row leaves its dispatcher cancelled.
    freshDispatcher();
    const std::uint64_t before = transport_->revision();
    row.start();
    const std::uint64_t started = transport_->revision();
    // From a revision r the start gives r+1, the end r+2 and the recovery r+3. The refused calls
    // in between add nothing.
    EXPECT_EQ(started, before + 1);
    EXPECT_EQ(brokerErrorOf([&] { start(1); }), V2BrokerErrorCode::outOfOrder);
    EXPECT_EQ(brokerErrorOf([&] { transport_->completeRecovery(); }), V2BrokerErrorCode::outOfOrder);
    EXPECT_EQ(transport_->revision(), started) << "refusals changed nothing";

    Semaphore resumed;
    AppendPhaseStatus seen;
    // The waiter names the revision it has already seen. As that is still the current one it is
    // parked instead of answered, and the next change resumes it. `seen` is written before the
    // signal and read after the wait, so the two threads do not meet on it.
    watch->park({.after = started, .wait = AppendStatusWait::kLongestWait}, Uuid::random(), [&] {
      seen = transport_->status();
      resumed.signal();
    });
    EXPECT_EQ(watch->parked(), 1u) << "the phase has not ended";
    row.end();
    ASSERT_TRUE(resumed.waitFor(kPatience));
    EXPECT_EQ(seen, row.ended);
    EXPECT_EQ(transport_->revision(), started + 1);
    // The waiter can be resumed before the staging folder is gone, and the recovery is refused as
    // long as the phase counts as running.
    awaitEnd();
    transport_->completeRecovery();
    EXPECT_EQ(transport_->revision(), started + 2) << "the emptied record is a change too";
  }
}

// Covers the three answers of a cancel: false when no phase is active, bindingDrift when the
// binding differs in its attempt or its generation, and true once the request file is written.
TEST_F(AppendRootTransportTest, WritesTheCancelRequestOnlyForTheActivePhaseOfItsBinding) {
  EXPECT_FALSE(transport_->cancelActiveConsumer(binding_)) << "no phase is active";
  start(0);
  const fs::path request = fs::path(transport_->status().at("control")) / "cancel.req";
  EXPECT_FALSE(fs::exists(request));
  AppendDispatchBinding otherAttempt = binding_;
  otherAttempt.attemptId = Uuid::random().lowercase();
  EXPECT_EQ(brokerErrorOf([&] { transport_->cancelActiveConsumer(otherAttempt); }), V2BrokerErrorCode::bindingDrift);
  AppendDispatchBinding otherTarget = binding_;
  otherTarget.generation = std::string(64, 'f');
  EXPECT_EQ(brokerErrorOf([&] { transport_->cancelActiveConsumer(otherTarget); }), V2BrokerErrorCode::bindingDrift);
  EXPECT_FALSE(fs::exists(request)) << "a refused cancel wrote nothing";

  const std::string expected = "APPEND_CANCEL_REQUEST operation=" + binding_.operationId + "\n";
  // Done twice, since a repeated cancel must succeed and leave the same content and mode as the
  // first.
  for (int time = 0; time < 2; ++time) {
    EXPECT_TRUE(transport_->cancelActiveConsumer(binding_));
    EXPECT_EQ(readText(request), expected);
    struct stat status {};
    ASSERT_EQ(::stat(request.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u) << "the unprivileged carrier reads it";
  }
  // Counts every entry in the folder, so a leftover helper file from the writing would be noticed
  // too.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(request.parent_path())) ++files;
  EXPECT_EQ(files, 1u) << "the second request replaced the first";

  std::unique_ptr<Carrier> consumer = carrier("", transcripts().text(0));
  ASSERT_EQ(consumer->result(), kCarrierDone);
  awaitEnd();
  EXPECT_EQ(transport_->status().at("state"), "PHASE_RETIRED") << "a cancel request changes no state";
  EXPECT_FALSE(transport_->cancelActiveConsumer(binding_));
}

// A control folder outside the staging root, or one that climbs out of it,
// never receives the request.
TEST_F(AppendRootTransportTest, RefusesACancelIntoAControlFolderOutsideTheStagingRoot) {
  const std::string staging = temporaryFolder() + "/" + std::string(kAppendStagingPrefix);
  // Phase 5 is started on a cancelled dispatcher, so none of the earlier phases has to run first.
  dispatcher_->cancel();
  // The second path begins with the right prefix as text, but its first ".." leads back to the
  // temporary folder and its second one out of it. The third is the bare prefix with no name after
  // it. A plain comparison of prefixes would let both pass.
  for (const std::string& control : {folder_.string(), staging + "x/../../elsewhere", staging, std::string()}) {
    SCOPED_TRACE(control);
    auto standIn = std::make_shared<AdmissionStandIn>();
    // The cancel is refused for its folder just while a phase is active; the hold keeps it so
    // until the check is done.
    standIn->holdAccept = true;
    AppendPhaseAdmissionSeam seam = seamOf(standIn);
    seam.validate = [control, inner = seam.validate](const Json& preparation, const AppendDispatchBinding& binding,
                                                      int phase, std::uint32_t uid, std::uint32_t audit,
                                                      const Bytes& reference, const std::optional<Bytes>& baseline,
                                                      std::uint64_t rdev, bool owned,
                                                      const std::optional<Bytes>& tree) {
      // The real admission runs first and one entry is then exchanged. The socket keeps its true
      // path, so cleanup still finds and removes the folder that was made.
      AppendPhaseAdmission admission =
          inner(preparation, binding, phase, uid, audit, reference, baseline, rdev, owned, tree);
      admission.preparation["control"] = control;
      return admission;
    };
    AppendRootTransport transport(AppendPhaseRetiredHook{}, seam);
    harness_.onQueue([&] {
      transport.start(harness_.core(), dispatcher_, binding_, peer_, requestFor(5), reference_, std::nullopt, 0);
    });
    EXPECT_EQ(brokerErrorOf([&] { transport.cancelActiveConsumer(binding_); }), V2BrokerErrorCode::bindingDrift);
    EXPECT_FALSE(fs::exists(folder_.path() / "cancel.req"));
    standIn->releaseAccept();
    awaitUntil([&] { return transport.recoveryReady() && standIn->cleanedCount() == 1; });
  }
}

// Each refusal throws outOfOrder before anything is admitted, as does an
// admission's own refusal with its error: the previous status stays.
TEST_F(AppendRootTransportTest, ARefusedStartChangesNothing) {
  // Gives a recorded failure to start from, so that a refusal which touched the status would be
  // visible.
  standIn_->acceptTimesOut = true;
  start(0);
  awaitEnd();
  const AppendPhaseStatus failed{{"state", "TRANSPORT_FAILED"}, {"reason", "acceptTimeout"}};
  ASSERT_EQ(transport_->status(), failed);
  EXPECT_TRUE(dispatcher_->snapshot().cancelRequested) << "the dispatcher was cancelled";
  EXPECT_EQ(standIn_->cleanedCount(), 1) << "the staging was removed";
  EXPECT_FALSE(fs::exists(standIn_->folders.back()));

  struct Case {
    const char* what;
    Json request;
    std::optional<V2ValidatedPeer> peer;
    V2BrokerErrorCode expected;
  };
  const auto peerWith = [](std::optional<std::uint32_t> uid, std::optional<std::uint32_t> audit) {
    return V2ValidatedPeer(Uuid::random(), V2BrokerTrustClass::productionSigned, "peer", uid, audit, 4242);
  };
  Json withoutPhase = requestFor(5);
  withoutPhase.erase("phase");
  Json withoutPreparation = requestFor(5);
  withoutPreparation.erase("preparation");
  Json listPreparation = requestFor(5);
  listPreparation["preparation"] = Json::array();
  // Most rows ask for phase 5, because the failure above cancelled the dispatcher and an earlier
  // phase could be refused for that reason alone. Note that 5.0 is refused although it equals 5,
  // as it is no JSON integer. 4294967295 is the value by which Linux marks a process without an
  // audit session.
  const std::vector<Case> cases = {
      {"phase 6", requestFor(6), std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"phase -1", requestFor(-1), std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"phase 2.5", requestFor(2.5), std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"phase 5.0", requestFor(5.0), std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"phase as text", requestFor("2"), std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"phase true", requestFor(true), std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"no phase", withoutPhase, std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"no preparation", withoutPreparation, std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"a preparation that is no object", listPreparation, std::nullopt, V2BrokerErrorCode::outOfOrder},
      {"a peer without a user", requestFor(5), peerWith(std::nullopt, 100007), V2BrokerErrorCode::outOfOrder},
      {"a peer without a session", requestFor(5), peerWith(501, std::nullopt), V2BrokerErrorCode::outOfOrder},
      {"a peer in no session", requestFor(5), peerWith(501, 4294967295u), V2BrokerErrorCode::outOfOrder},
      {"the admission refuses", requestFor(5), std::nullopt, V2BrokerErrorCode::bindingDrift},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.what);
    if (refused.expected == V2BrokerErrorCode::bindingDrift) standIn_->refusal = V2BrokerError(refused.expected);
    EXPECT_EQ(brokerErrorOf([&] { start(refused.request, reference_, {}, refused.peer); }), refused.expected);
    EXPECT_EQ(transport_->status(), failed);
    EXPECT_TRUE(transport_->recoveryReady());
    EXPECT_FALSE(transport_->visualProgress());
  }
  EXPECT_EQ(standIn_->validated, 1);
  EXPECT_EQ(timingEvents("phase_admitted"), 1);
}

// After a cancel confirmed before the commit no staged phase is admitted
// again; after the writer removed its own staging no second cleanup is.
TEST_F(AppendRootTransportTest, RefusesStagedPhasesAfterAConfirmedCancelAndASecondCleanup) {
  const PhaseTranscripts t = transcripts();
  ASSERT_EQ(runPhase(0, t.text(0)), kCarrierDone);
  start(1);
  std::unique_ptr<Carrier> writer = carrier("", t.cancelledWriter());
  // Phase 0's consumer is the first entry and the writer the second. Waiting for it makes sure
  // that the cancel meets an enrolled writer.
  awaitUntil([&] { return dispatcher_->snapshot().consumers.size() == 2; });
  // The control channel's "cancel": the dispatcher, then the running phase.
  harness_.onQueue([&] {
    // The dispatcher is cancelled first; it is then told whether the request reached a running
    // phase, which is the result of cancelActiveConsumer.
    dispatcher_->cancel();
    dispatcher_->cancelPublication(transport_->cancelActiveConsumer(binding_));
  });
  ASSERT_EQ(writer->result(), kCarrierDone);
  awaitEnd();
  ASSERT_EQ(transport_->status().at("state"), "PHASE_RETIRED");
  ASSERT_EQ(dispatcher_->snapshot().staging.at("cleanupMethod"), "SAME_WRITER_MOUNT");

  const int admitted = standIn_->validated;
  // Phase 4 is left out on purpose: the cancel refusal does not apply to it, as the next test
  // shows.
  for (int phase = 0; phase <= 3; ++phase) {
    SCOPED_TRACE(phase);
    const int before = timingEvents("staged_verifier_admission_rejected_confirmed_cancel");
    EXPECT_EQ(brokerErrorOf([&] { start(phase); }), V2BrokerErrorCode::outOfOrder);
    EXPECT_EQ(timingEvents("staged_verifier_admission_rejected_confirmed_cancel"), before + 1);
  }
  // Phase 5 would normally be allowed after a cancel. It is refused here under an event of its
  // own, because the writer has already proved its cleanup.
  EXPECT_EQ(brokerErrorOf([&] { start(5); }), V2BrokerErrorCode::outOfOrder);
  EXPECT_EQ(timingEvents("duplicate_cleanup_admission_rejected_same_writer_proof"), 1);
  EXPECT_EQ(standIn_->validated, admitted);
  EXPECT_EQ(transport_->status().at("state"), "PHASE_RETIRED");
}

// Phases 4 and 5 are not stopped by the transport's refusal after a cancel. Phase 4 gets through
// to the dispatcher, which rejects it with an error of its own type, and phase 5 is admitted.
TEST_F(AppendRootTransportTest, FinalReadAndCleanupPassTheCancelRefusal) {
  dispatcher_->cancel();
  std::optional<AppendDispatchErrorCode> finalRead;
  try {
    // The error type tells who refused: the transport would have thrown a V2BrokerError with
    // outOfOrder, which the catch below does not take. The transport is free again afterwards,
    // since the start of phase 5 succeeds.
    start(4);
  } catch (const AppendDispatchError& error) {
    finalRead = error.code();
  }
  EXPECT_EQ(finalRead, AppendDispatchErrorCode::proof) << "the dispatcher itself judged FINAL_READ";
  EXPECT_EQ(timingEvents("staged_verifier_admission_rejected_confirmed_cancel"), 0);
  standIn_->holdAccept = true;
  start(5);
  EXPECT_EQ(transport_->status().at("state"), "AWAITING_SIGNED_CONSUMER");
  EXPECT_FALSE(transport_->visualProgress()) << "CLEANUP has no progress";
  standIn_->releaseAccept();
  awaitEnd();
  EXPECT_EQ(transport_->status().at("reason"), "acceptTimeout");
}

// A transcript the dispatcher refuses, or one the transcript check
// refuses, fails the phase with that error; no closing sample follows.
TEST_F(AppendRootTransportTest, ARefusedRetirementFailsThePhase) {
  const PhaseTranscripts t = transcripts();
  ASSERT_EQ(runPhase(0, t.text(0)), kCarrierDone);
  // A valid writer transcript with one extra line in front. The carrier itself finishes well; the
  // dispatcher rejects the text with its format error.
  ASSERT_EQ(runPhase(1, "PARTITION_READY\n" + t.text(1)), kCarrierDone);
  EXPECT_EQ(transport_->status(), (AppendPhaseStatus{{"state", "PHASE_FAILED"}, {"reason", "format"}}));
  EXPECT_TRUE(dispatcher_->snapshot().cancelRequested);
  ASSERT_TRUE(transport_->visualProgress());
  EXPECT_FALSE(transport_->visualProgress()->phaseComplete);
  EXPECT_LT(transport_->visualProgress()->completedBytes, totalBytes());
}

// A hook passed to start replaces the transport's default for that phase, and an exception from it
// fails the phase under its own error name and cancels the dispatcher.
TEST_F(AppendRootTransportTest, ARefusingTranscriptCheckFailsThePhase) {
  const auto refuse = [](int, const Bytes&) { throw V2BrokerError(V2BrokerErrorCode::invalidRequest); };
  ASSERT_EQ(runPhase(0, transcripts().text(0), refuse), kCarrierDone);
  EXPECT_EQ(transport_->status(), (AppendPhaseStatus{{"state", "PHASE_FAILED"}, {"reason", "invalidRequest"}}));
  EXPECT_TRUE(checked_.empty()) << "the given hook took the default's place";
  EXPECT_TRUE(dispatcher_->snapshot().cancelRequested);
}

// A carrier the dispatcher will not enrol: the session is closed before
// anything is lent, and the phase's transport failed.
TEST_F(AppendRootTransportTest, AnEnrolmentRefusalIsATransportFailure) {
  // Phase 0 has not run. The admission does not mind, so the status offers a socket; the
  // dispatcher refuses with "order" when the carrier is to be enrolled.
  start(1);
  Carrier consumer(transport_->status().at("socket"), "", "");
  EXPECT_EQ(consumer.result(), kCarrierNoFrame);
  awaitEnd();
  EXPECT_EQ(transport_->status(), (AppendPhaseStatus{{"state", "TRANSPORT_FAILED"}, {"reason", "order"}}));
  EXPECT_TRUE(dispatcher_->snapshot().cancelRequested);
}

// Progress needs a positive whole number as the total. Anything else in the reference, even text
// that does not parse, means no sample but does not refuse the start.
TEST_F(AppendRootTransportTest, OnlyTheWriterAndTheVerifierWithATotalHaveProgress) {
  // No carrier is needed, as the sample of interest is the one that the start itself publishes.
  standIn_->acceptTimesOut = true;
  struct Case {
    const char* what;
    std::string reference;
    std::optional<std::uint64_t> total;
  };
  const std::string noIncluded = [&] {
    Json reference = referenceWith(Json());
    reference.erase("included");
    return reference.dump();
  }();
  const std::vector<Case> cases = {
      {"no included", noIncluded, std::nullopt},
      {"no total", referenceWith(Json()).dump(), std::nullopt},
      {"a total of zero", referenceWith(0).dump(), std::nullopt},
      {"a negative total", referenceWith(-5).dump(), std::nullopt},
      {"a fractional total", referenceWith(12.5).dump(), std::nullopt},
      {"a total as text", referenceWith("4096").dump(), std::nullopt},
      {"a reference that does not parse", "{\"included\": {\"total_payload_bytes\": 4096", std::nullopt},
      {"a total", referenceWith(4096).dump(), 4096},
  };
  // The rows without a total publish nothing and use up no number, so the last row's sample is
  // expected to be 1.
  std::uint64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshDispatcher();
    start(requestFor(1), toBytes(c.reference));
    const std::optional<AppendVisualProgressSample> sample = transport_->visualProgress();
    ASSERT_EQ(sample.has_value(), c.total.has_value());
    if (sample) {
      EXPECT_EQ(sample->totalBytes, *c.total);
      EXPECT_EQ(sample->completedBytes, 0u);
      EXPECT_EQ(sample->sequence, ++sequence);
      EXPECT_EQ(sample->stage, "COPYING");
      EXPECT_TRUE(sample->admitted(AppendVisualProgressBinding::of(binding_), 1, std::nullopt));
    }
    awaitEnd();
  }
  // Without the recovery the next sample would carry on from the count so far.
  transport_->completeRecovery();
  freshDispatcher();
  start(requestFor(1), reference_);
  EXPECT_EQ(transport_->visualProgress()->sequence, 1u) << "recovery restarted the count";
  awaitEnd();
}

// A carrier that takes the file and goes without its ready byte: what it
// sent goes to the dispatcher, which closes the phase not accepted.
TEST_F(AppendRootTransportTest, ACollectionFailureIsATransportFailure) {
  start(0);
  // The last argument makes the carrier leave once it holds the file. It still ends as done, since
  // it got a complete frame.
  Carrier consumer(transport_->status().at("socket"), "", "", false);
  EXPECT_EQ(consumer.result(), kCarrierDone);
  awaitEnd();
  EXPECT_EQ(transport_->status(), (AppendPhaseStatus{{"state", "TRANSPORT_FAILED"}, {"reason", "ackTimeout"}}));
  const AppendDispatchReport report = dispatcher_->snapshot();
  ASSERT_EQ(report.consumers.size(), 1u);
  // The consumer had been enrolled, so the dispatcher has an entry for it, and that entry must be
  // closed even though nothing was accepted.
  EXPECT_TRUE(report.consumers[0].closedAt.has_value());
  EXPECT_FALSE(report.consumers[0].accepted);
  EXPECT_TRUE(report.cancelRequested);
  EXPECT_TRUE(checked_.empty()) << "no transcript check without a retirement";
}

// Four slots share the transport: while one start is admitting its phase,
// another slot's start and a recovery are refused.
TEST_F(AppendRootTransportTest, OneStartAtATimeAcrossSlots) {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  AppendPhaseAdmissionSeam seam = seamOf(standIn_);
  seam.validate = [&, inner = seam.validate](const Json& preparation, const AppendDispatchBinding& binding,
                                             int phase, std::uint32_t uid, std::uint32_t audit,
                                             const Bytes& reference, const std::optional<Bytes>& baseline,
                                             std::uint64_t rdev, bool owned, const std::optional<Bytes>& tree) {
    // The lock guards the two flags that pass between the threads. The wait gives it up, so the
    // test can set `released` while the first start is held.
    std::unique_lock lock(mutex);
    if (!entered) {
      // Only the first start is held; a second that got this far fails
      // the test instead of hanging it.
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
    }
    lock.unlock();
    return inner(preparation, binding, phase, uid, audit, reference, baseline, rdev, owned, tree);
  };
  standIn_->acceptTimesOut = true;
  // Takes the fixture's place for the transport, so awaitEnd and TearDown watch this one. It is
  // exchanged before any phase has started.
  transport_ = std::make_shared<AppendRootTransport>(AppendPhaseRetiredHook{}, seam);
  // The start blocks inside the admission and with it the queue of the fixture's slot, so it needs
  // a thread of its own.
  std::thread first([&] { start(0); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  // A second slot with its own queue, because the first one's is occupied by the held start and
  // could not run another.
  CoreHarness otherSlot;
  EXPECT_EQ(brokerErrorOf([&] {
              otherSlot.onQueue([&] {
                transport_->start(otherSlot.core(), dispatcher_, binding_, peer_, requestFor(0), reference_,
                                  std::nullopt, 0);
              });
            }),
            V2BrokerErrorCode::outOfOrder);
  EXPECT_FALSE(transport_->recoveryReady());
  EXPECT_EQ(brokerErrorOf([&] { transport_->completeRecovery(); }), V2BrokerErrorCode::outOfOrder);
  {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  first.join();
  awaitEnd();
  EXPECT_EQ(transport_->status().at("reason"), "acceptTimeout");
  // The second start was turned away before it reached the admission; otherwise this would be 2.
  EXPECT_EQ(standIn_->validatedCount(), 1);
}

// The daemon's transport goes with the daemon; a phase it was running ends
// on its own all the same.
TEST_F(AppendRootTransportTest, APhaseOutlivesItsTransportObject) {
  start(0);
  // Kept before the reset, as the status can no longer be asked for afterwards.
  const std::string socket = transport_->status().at("socket");
  transport_.reset();
  Carrier consumer(socket, "", transcripts().text(0));
  ASSERT_EQ(consumer.result(), kCarrierDone);
  awaitUntil([&] { return standIn_->cleanedCount() == 1; });
  awaitUntil([&] { return dispatcher_->snapshot().consumers.back().closedAt.has_value(); });
  EXPECT_TRUE(dispatcher_->snapshot().consumers.back().accepted);
}

// The project's errors are named by their code, and a detail such as "write errno=5" is left out.
// A system error gives the platform's text for its number without the words added at the throw,
// here "open /x".
TEST(AppendRootTransportReason, NamesTheCaseOrThePlatformsText) {
  // The parameter is taken by its own type, because make_exception_ptr stores a copy of the static
  // type; through a base class the code would be cut off.
  const auto reasonOf = [](auto error) { return appendPhaseFailureReason(std::make_exception_ptr(error)); };
  EXPECT_EQ(reasonOf(V2BrokerError(V2BrokerErrorCode::bindingDrift)), "bindingDrift");
  EXPECT_EQ(reasonOf(V2BrokerError::withDetail(V2BrokerErrorCode::journalIO, "write errno=5")), "journalIO");
  EXPECT_EQ(reasonOf(AppendTransportError(AppendTransportErrorCode::acceptTimeout)), "acceptTimeout");
  EXPECT_EQ(reasonOf(AppendDispatchError(AppendDispatchErrorCode::order)), "order");
  EXPECT_EQ(reasonOf(std::system_error(ENOENT, std::generic_category(), "open /x")), std::strerror(ENOENT));
}

}  // namespace
}  // namespace morve
