// Tessmoor's broker modes against a stand-in broker: an XPC listener in
// this process, running as root, serving the slot's ".SourceXPC" below a
// temporary system root whose code manifest (signed with a key made here)
// names the broker daemon of the bundle Tessmoor runs from. Tessmoor itself
// runs from a copy inside that bundle, as the requesting user.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/broker_constants.h"
#include "platform/codeid.h"
#include "platform/paths.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/xpc.h"
#include "core/protocol/broker_interfaces.h"
#include "core/protocol/broker_operation_records.h"
#include "source-producer/tests/tessmoor_test_support.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The upper-case forms go on the command line and the lower-case twins are what the evidence must
// carry, so the pairs show that the program rewrites both UUIDs in lower case before sending them.
// If the two spellings were equal, an unchanged copy would pass unnoticed.
const std::string kSession = "8A3C1F7E-2B4D-4E6F-9A1B-3C5D7E9F1A2B";
const std::string kSessionLower = "8a3c1f7e-2b4d-4e6f-9a1b-3c5d7e9f1a2b";
const std::string kNonce = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
const std::string kNonceLower = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// Mixed case and plainly not a hex digest, yet a run must succeed with it and deliver it letter
// for letter. The program therefore neither checks its form nor changes its case.
const std::string kJournalDigest = "Journal-Digest-As-Given";

// Any purpose other than the two named ones, SOURCE_BEFORE included, gets the plain phase. The
// refusal test relies on the phases being distinct, since it answers a SOURCE_BEFORE run with the
// SOURCE_AFTER phase.
std::string phaseFor(const std::string& purpose) {
  if (purpose == "SOURCE_AFTER") return "SOURCE_AFTER_PRODUCER_QUALIFIED";
  if (purpose == "SOURCE_HOST_RETURN") return "SOURCE_HOST_RETURN_PRODUCER_QUALIFIED";
  return "SOURCE_PRODUCER_QUALIFIED";
}

// The reply a broker gives evidence it qualified.
Json qualifyingReply(const V2AlphaSourceEvidenceRequest& request) {
  // The sequence moves on by one, so evidence sent at 7 is answered with 8. The session is echoed
  // as the evidence carries it, in lower case. The three flags not set here keep their default of
  // false, which a qualifying reply needs.
  return V2AlphaBrokerReply{.accepted = true,
                            .reason = "",
                            .phase = phaseFor(request.purpose),
                            .sessionID = request.brokerSession,
                            .sequence = request.journalSequence + 1,
                            .journalDigest = std::string(64, 'f'),
                            .trustClass = "DEV_TEST_TRUST"}
      .record();
}

// Copies of Tessmoor inside application bundles that also carry a broker
// daemon file, shared by every test: "Ambrel.app" holds the program,
// "Patient.app" its build with the short broker wait.
class Bundles {
 public:
  // The folder is opened to other users because Tessmoor runs as the requesting user, who must be
  // able to pass through it to reach the program. The member folder_ is already built when this
  // body runs, although it is declared last.
  Bundles() {
    TemporarySystemRoot::setMode(folder_.path(), 0755);
    make("Ambrel.app", kTessmoor);
    make("Patient.app", kTessmoorShortWait);
  }

  // Program and daemon sit below the same Contents/Library of one bundle. Tests hash the daemon
  // path for the manifest and start the program path, so both must be asked for with the same app
  // name.
  std::string program(const std::string& app) const {
    return (folder_ / app).string() + "/Contents/Library/Helpers/Tessmoor";
  }
  std::string daemon(const std::string& app) const {
    return (folder_ / app).string() + "/Contents/Library/PrivilegedHelperTools/Quenlow";
  }

 private:
  // The parent folders come first because copy_file creates none. It also throws when the target
  // exists, so an app name can be made only once per folder.
  void make(const std::string& app, const std::string& build) const {
    fs::create_directories(fs::path(program(app)).parent_path());
    fs::create_directories(fs::path(daemon(app)).parent_path());
    fs::copy_file(build, program(app));
    TemporarySystemRoot::setMode(program(app), 0755);
    // Both bundles get the same bytes here, so their daemons also have the same hash. A test that
    // needs to tell the two bundles apart by hash would have to write different text.
    TemporarySystemRoot::writeFile(daemon(app), "#!/bin/false\nthe broker daemon stand-in\n", 0755);
  }

  TemporaryFolder folder_{"morve-tessmoor-bundles"};
};

// The stand-in broker's record of what it was sent, and how it answers: a
// reply record, or nothing to keep the reply owed.
struct BrokerStandIn {
  // The handler holds this while it records the evidence, asks for the answer and sends it or
  // keeps the reply owed. requests() takes it to copy the list.
  std::mutex mutex;
  std::vector<V2AlphaSourceEvidenceRequest> received;
  // An empty optional means "do not answer", which is different from a JSON null: the handler then
  // stores the reply handle in owed instead of sending anything. Tests replace this function to
  // edit the reply or hold it back.
  std::function<std::optional<Json>(const V2AlphaSourceEvidenceRequest&)> answer = qualifyingReply;
  // Keeps the unanswered reply handles alive after the handler has returned.
  std::vector<XpcReply> owed;

  // Returns a copy, so callers may keep references into their own list after the lock is released
  // and after received is cleared.
  std::vector<V2AlphaSourceEvidenceRequest> requests() {
    std::lock_guard lock(mutex);
    return received;
  }
};

// SetUp builds the state in which a run succeeds: a frozen source, a temporary system root and a
// correctly signed manifest. A test then starts a listener, usually spoils one thing, runs the
// program as a child and looks at both ends: the child's status and output, and the evidence in
// broker_. A spoiled run proves something only because the unspoiled one passes.
class TessmoorBroker : public ::testing::Test {
 protected:
  // Without root no bundles are made and bundles_ stays null. SetUp checks for root before it
  // touches the pointer, and that order has to stay.
  static void SetUpTestSuite() {
    if (::geteuid() == 0) bundles_ = std::make_unique<Bundles>();
  }
  static void TearDownTestSuite() { bundles_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) {
      MORVE_SKIP_PRIVILEGED() << "needs root: the test stands in for the root broker while Tessmoor runs as another user";
    }
    MORVE_REQUIRE_PRODUCER_SOURCE(source_);
    // The temporary root must exist before the folders and the manifest are put below it, and its
    // own folder is opened so that the child, running as another user, can look up paths inside.
    root_ = std::make_unique<TemporarySystemRoot>();
    TemporarySystemRoot::setMode(root_->path(), 0755);
    root_->makeFolders("/var/lib/morve", 0755);
    root_->makeFolders("/usr/share/morve", 0755);
    root_->makeFolders("/run", 0755);
    // The same key signs and verifies, and the hash is that of the daemon beside the default
    // program. Tests that want another state call installManifest again, which overwrites both
    // files.
    installManifest(fileSha256(bundles_->daemon("Ambrel.app")), signer_, signer_);
  }

  void TearDown() override {
    // The listener goes before the root because its socket lies below that root. The check covers
    // tests that never started one, and a test may already have stopped it itself.
    if (listener_) listener_->stop();
    listener_.reset();
    root_.reset();
  }

  // Signer and verifier are separate so that a test can install a manifest signed by one key
  // beside the public half of another. Passing the same key twice gives a pair that verifies.
  static void installManifest(const std::string& daemonHash, const CodeSigningKey& signer,
                              const CodeSigningKey& verifier) {
    // The daemon is listed under the broker's service identifier, with its file hash as the value.
    // That single entry is all that ties the bundle's daemon to the installed manifest.
    const CodeManifest manifest{.teamIdentifier = std::string(V2BrokerConstants::teamID),
                                .programs = {{std::string(V2BrokerConstants::serviceID), daemonHash}},
                                .bundles = {}};
    TemporarySystemRoot::writeFile(installedCodeManifestPath(), signCodeManifest(manifest, signer), 0644);
    TemporarySystemRoot::writeFile(
        codeVerifyingKeyPath(),
        codeVerifyingKeyText({.trustClass = CodeTrustClass::developmentTest, .publicKey = verifier.publicKey()}),
        0644);
  }

  // The slot is part of the socket address, so slot 2 listens as "Quenlow.Slot2.SourceXPC" and a
  // program configured for another slot does not find it. A second call starts the new listener
  // before the assignment drops the old one.
  void startBroker(int slot = 0) {
    XpcListenerConfiguration configuration;
    configuration.address = systemServiceAddress("Quenlow.Slot" + std::to_string(slot) + ".SourceXPC");
    configuration.interface = V2AlphaSourceProducerXPC::interface();
    configuration.handlers[std::string(V2AlphaSourceProducerXPC::submitSourceEvidence)] =
        [this](XpcRequest request, XpcReply reply) {
          // Decoding comes before the lock and the push, so a record that fromRecord refuses by
          // throwing is never counted in received.
          const V2AlphaSourceEvidenceRequest evidence = V2AlphaSourceEvidenceRequest::fromRecord(request.record);
          std::lock_guard lock(broker_.mutex);
          broker_.received.push_back(evidence);
          // The answer function runs with the mutex held. One that called requests() would lock
          // the same mutex again and never return.
          const std::optional<Json> answer = broker_.answer(evidence);
          if (answer) {
            reply.send(*answer);
          } else {
            broker_.owed.push_back(reply);
          }
        };
    // Accepts by the peer's real user id alone. The child runs as the requesting user, so its
    // connection passes and one from another user is refused.
    configuration.acceptance = [](const XpcPeer& peer, const PinnedProcess&) {
      return peer.realUid == requestingUser() ? XpcAcceptance::accept()
                                              : XpcAcceptance::refuse("not the requesting user");
    };
    listener_ = XpcListener::start(std::move(configuration));
  }

  std::string runDirectory() const { return serviceRunDirectory(); }

  // Fixes the four broker arguments, so that a test varies only the configuration, the mode and
  // the program. The default program is looked up at each call and needs bundles_ to exist. The
  // sequence is written "+7" and must arrive as the number 7.
  ProgramResult runBrokerMode(const std::string& configPath, const std::string& option = "--qualify-read-only",
                              const std::string& program = bundles_->program("Ambrel.app")) {
    return runProgram(program, {option, configPath, kSession, kJournalDigest, "+7", kNonce});
  }

  // Compares the whole of both streams: standard output must be empty, so no verdict was printed
  // before the failure, and standard error must hold exactly the one failure line.
  static void expectUnavailable(const ProgramResult& result, const std::string& error, const std::string& label) {
    EXPECT_EQ(result.status, 1) << label;
    EXPECT_EQ(result.out, "") << label;
    EXPECT_EQ(result.err, failureLine(error)) << label;
  }

  // Shared by the whole suite, while the members below are made anew for each test, including the
  // signing key.
  static inline std::unique_ptr<Bundles> bundles_;
  ProducerSource source_;
  std::unique_ptr<TemporarySystemRoot> root_;
  CodeSigningKey signer_ = CodeSigningKey::generate();
  BrokerStandIn broker_;
  // Declared after broker_, which its handler writes to, so it would be destroyed first even if
  // TearDown had not run.
  std::unique_ptr<XpcListener> listener_;
};

// Each mode is tied to its own purpose and slot. The listener serves only the slot under test, so
// a program that went to another slot would find nobody and fail.
TEST_F(TessmoorBroker, EachBrokerModeSubmitsItsEvidenceAndPrintsTheSignedVerdict) {
  const struct {
    const char* option;
    const char* purpose;
    int slot;
  } modes[] = {
      {"--qualify-read-only", "SOURCE_BEFORE", 0},
      {"--source-after-read-only", "SOURCE_AFTER", 2},
      {"--host-return-source-read-only", "SOURCE_HOST_RETURN", 3},
  };
  const FrozenSource& frozen = source_.frozen();
  // Inspects the same frozen source inside the test process. The child's inspection digest and
  // manifest bytes are held against this result instead of against fixed values.
  const V2FrozenManifestInspection inspection = source_.frozen().inspect();
  const std::string operationUpper = frozen.contract().operationUUID.uppercase();
  for (const auto& [option, purpose, slot] : modes) {
    startBroker(slot);
    Json configuration = source_.configuration(slot);
    // Written in upper case to separate two rules: the printed verdict repeats the configuration's
    // spelling, while the evidence carries the lower-case form.
    configuration["operation_uuid"] = operationUpper;
    const ProgramResult result = runBrokerMode(source_.writeConfiguration(configuration), option);
    // Stopped before the checks and before the next slot's listener starts, so that a mode cannot
    // be answered by its predecessor's broker.
    listener_->stop();
    EXPECT_EQ(result.status, 0) << option << ": " << result.err;
    EXPECT_EQ(result.err, "") << option;
    EXPECT_EQ(result.out, "V2_SIGNED_SOURCE_PRODUCER_PASS purpose=" + std::string(purpose) + " " +
                              source_.verdictFields(operationUpper) + " producer_nonce=" + kNonceLower +
                              " physical_writes=0\n")
        << option;

    const std::vector<V2AlphaSourceEvidenceRequest> requests = broker_.requests();
    // Has to stop the test rather than merely note a failure, because front() on an empty list is
    // undefined.
    ASSERT_EQ(requests.size(), 1u) << option;
    const V2AlphaSourceEvidenceRequest& request = requests.front();
    EXPECT_EQ(request.operationUUID, frozen.contract().operationUUID.lowercase());
    EXPECT_EQ(request.purpose, purpose);
    EXPECT_EQ(request.brokerSession, kSessionLower);
    EXPECT_EQ(request.producerNonce, kNonceLower);
    EXPECT_EQ(request.journalSequence, 7);
    EXPECT_EQ(request.journalDigest, kJournalDigest);
    EXPECT_EQ(request.sourceClass, frozen.contract().sourceClass);
    EXPECT_EQ(request.sourceBase, frozen.contract().sourceBase);
    EXPECT_EQ(request.selectedNames, std::vector<std::string>{"DCP_A"});
    EXPECT_EQ(request.controlPath, frozen.contract().controlPath);
    EXPECT_EQ(request.sourceIdentityDigest, frozen.contract().sourceIdentityDigest);
    EXPECT_EQ(request.sourceShareDigest, frozen.contract().digest());
    EXPECT_EQ(request.inspectionDigest, inspection.inspectionDigest);
    EXPECT_EQ(request.manifestBytes, inspection.canonicalBytes);
    // Emptied so that the next mode's count starts at zero. Otherwise the second pass would see
    // two requests and fail the check for one.
    broker_.received.clear();
  }
}

// What the broker does with the evidence: rebuild the contract and the
// anchor from the snapshots and re-inspect the manifest bytes without
// touching the source. Every digest must come out as the producer sent it.
TEST_F(TessmoorBroker, EvidenceRebuildsToTheDigestsItCarries) {
  startBroker();
  const ProgramResult result = runBrokerMode(source_.writeConfiguration(source_.configuration()));
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<V2AlphaSourceEvidenceRequest> requests = broker_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const V2AlphaSourceEvidenceRequest& request = requests.front();
  const V2SourceShareContract& made = source_.frozen().contract();

  const Uuid operation = *Uuid::parse(request.operationUUID);
  // The manifest and policy digests come from the contract in this process because the evidence
  // record has no fields for them. The snapshot bytes, the operation and the identity digest are
  // taken from the evidence.
  const V2SourceShareContract rebuilt = V2SourceShareContract::fromProducerSnapshot(
      request.sourceObservationBytes, operation, made.manifestDigest, request.sourceIdentityDigest,
      made.payloadPolicyDigest, static_cast<std::uint32_t>(requestingUser()));
  EXPECT_EQ(rebuilt.digest(), request.sourceShareDigest);
  // Needs the rebuilt contract as its input, so it can only follow that step. Its digest is what
  // the evidence calls the source identity.
  const V2NativeSourceVolumeAnchor anchor =
      V2NativeSourceVolumeAnchor::fromProducerSnapshot(request.anchorObservationBytes, rebuilt);
  EXPECT_EQ(anchor.digest, request.sourceIdentityDigest);
  // Binds to the rebuilt share digest instead of the one sent, so a contract that came out
  // differently above would spoil this result as well. The bytes inspected are those of the
  // evidence, not the file in the control folder.
  const V2FrozenManifestInspection inspection = V2FrozenManifestInspector::inspect(
      request.manifestBytes,
      V2FrozenManifestInspectionBinding{.operationUUID = operation,
                                        .manifestDigest = made.manifestDigest,
                                        .profileDigest = source_.frozen().binding().profileDigest,
                                        .payloadPolicyDigest = made.payloadPolicyDigest,
                                        .sourceShareDigest = rebuilt.digest()},
      rebuilt, {.allowExcludedContentChurn = false, .signedSourceProducerSnapshot = true});
  EXPECT_EQ(inspection.inspectionDigest, request.inspectionDigest);
}

// Each case starts from a qualifying reply and spoils one field, so the refusal can be put down to
// that field.
TEST_F(TessmoorBroker, RefusesRepliesThatDoNotQualifyTheEvidence) {
  using Edit = std::function<void(Json&)>;
  // The runs use the SOURCE_BEFORE mode, so a phase that is right for SOURCE_AFTER is wrong here.
  // The session in upper case is the same UUID, which shows that the text is compared and not the
  // value. Physical authority is set in the JSON because V2AlphaBrokerReply::record() would write
  // it as false.
  const struct {
    const char* label;
    Edit edit;
  } cases[] = {
      {"refused", [](Json& reply) { reply["accepted"] = false; }},
      {"accepted left out", [](Json& reply) { reply.erase("accepted"); }},
      {"another purpose's phase", [](Json& reply) { reply["phase"] = "SOURCE_AFTER_PRODUCER_QUALIFIED"; }},
      {"rejected phase", [](Json& reply) { reply["phase"] = "REJECTED"; }},
      {"no session", [](Json& reply) { reply.erase("sessionID"); }},
      {"another session", [](Json& reply) { reply["sessionID"] = "11111111-2222-4333-8444-555555555555"; }},
      {"session not lower-cased", [](Json& reply) { reply["sessionID"] = kSession; }},
      {"production complete", [](Json& reply) { reply["productionComplete"] = true; }},
      {"ready", [](Json& reply) { reply["ready"] = true; }},
      {"physical authority", [](Json& reply) { reply["physicalAuthority"] = true; }},
  };
  const std::string configPath = source_.writeConfiguration(source_.configuration());
  startBroker();
  for (const auto& [label, edit] : cases) {
    // Refers to the edit inside the table, which outlives the run. The next pass replaces the
    // function before another program starts.
    broker_.answer = [&edit](const V2AlphaSourceEvidenceRequest& request) {
      Json reply = qualifyingReply(request);
      edit(reply);
      return std::optional<Json>(reply);
    };
    expectUnavailable(runBrokerMode(configPath), "productionUnavailable", label);
  }
  // One request per case, ten in all. A run refused before it sent anything would also fail with
  // productionUnavailable, and this count rules that out.
  EXPECT_EQ(broker_.requests().size(), std::size(cases)) << "every run reached the broker";
}

TEST_F(TessmoorBroker, FailsWhenTheBrokerNeverAnswersWithinTheWait) {
  // The program now runs from Patient.app, so the manifest has to name the daemon of that bundle.
  // The build there has the short broker wait, which keeps the test brief.
  installManifest(fileSha256(bundles_->daemon("Patient.app")), signer_, signer_);
  broker_.answer = [](const V2AlphaSourceEvidenceRequest&) { return std::optional<Json>(); };
  startBroker();
  const ProgramResult result = runBrokerMode(source_.writeConfiguration(source_.configuration()),
                                             "--qualify-read-only", bundles_->program("Patient.app"));
  expectUnavailable(result, "productionUnavailable", "no answer");
  EXPECT_EQ(broker_.requests().size(), 1u) << "the evidence arrived; only the answer was missing";
}

TEST_F(TessmoorBroker, FailsWhenNoBrokerListens) {
  const std::string configPath = source_.writeConfiguration(source_.configuration());
  expectUnavailable(runBrokerMode(configPath), "productionUnavailable", "no listener");
  // A broker is running now, but for slot 1, while the configuration leads to slot 0. The error
  // must be the same as with no broker at all.
  startBroker(1);
  expectUnavailable(runBrokerMode(configPath), "productionUnavailable", "listener of another slot");
}

// The broker's socket folder must be root's alone; otherwise anyone could
// have put a listener there, and nothing is sent to it.
TEST_F(TessmoorBroker, RefusesABrokerWhoseRunDirectoryIsNotRootsAlone) {
  const std::string configPath = source_.writeConfiguration(source_.configuration());
  startBroker();
  // The first two cases keep root as owner and add one write bit each. The third keeps the
  // ordinary mode and changes only the owner.
  const struct {
    const char* label;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"writable by group", 0775, 0},
      {"writable by others", 0757, 0},
      {"owned by another user", 0755, kOtherUser},
  };
  for (const auto& [label, mode, owner] : cases) {
    // Mode and owner are both set in every pass, so nothing is left over from the case before.
    TemporarySystemRoot::setMode(runDirectory(), mode);
    TemporarySystemRoot::setOwner(runDirectory(), owner);
    expectUnavailable(runBrokerMode(configPath), "productionUnavailable", label);
  }
  TemporarySystemRoot::setMode(runDirectory(), 0755);
  TemporarySystemRoot::setOwner(runDirectory(), 0);
  // Has to be checked before the last run, which does deliver evidence.
  EXPECT_TRUE(broker_.requests().empty()) << "evidence went to an untrusted broker";
  // The counter-check: with only the folder's mode and owner put back, the same listener is
  // accepted. The refusals above were thus due to the folder.
  const ProgramResult trusted = runBrokerMode(configPath);
  EXPECT_EQ(trusted.status, 0) << "the same broker, trusted again: " << trusted.err;
}

// A listener that is not root, even in root's own run directory: the socket
// listens with another effective user, which is what its peers see. Nothing
// may be sent to it.
TEST_F(TessmoorBroker, RefusesABrokerThatDoesNotRunAsRoot) {
  const std::string configPath = source_.writeConfiguration(source_.configuration());
  root_->makeFolders("/run/morve", 0755);
  const XpcServiceAddress address = systemServiceAddress("Quenlow.Slot0.SourceXPC");
  // Non-blocking, so that the later accept4 fails at once instead of hanging the test if the
  // program never connected.
  const UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Zeroed first and filled to one byte less than its size, because std::string::copy adds no
  // terminator and the last byte must stay null.
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  address.socketPath().copy(name.sun_path, sizeof name.sun_path - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&name), sizeof name), 0);
  ::chmod(address.socketPath().c_str(), 0666);
  // Linux gives a connecting peer the credentials the listener had when it called listen, so only
  // that call needs the other user. The bind above still ran as root, as the folder requires.
  ASSERT_EQ(::seteuid(kOtherUser), 0);
  const int listened = ::listen(listening.get(), 4);
  // Root is taken back before the result of listen is judged. An assertion in between would leave
  // the test process running as the other user.
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(listened, 0);

  expectUnavailable(runBrokerMode(configPath), "productionUnavailable", "listener of another user");
  // The program has ended by now, but its connection still waits in the queue. It must be there,
  // because the peer's credentials can only be read from a connected socket.
  const UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted) << "Tessmoor connected before it checked";
  char byte = 0;
  // Zero means the other end closed without sending. A single byte of evidence would make this 1.
  EXPECT_EQ(::recv(accepted.get(), &byte, 1, 0), 0) << "Tessmoor sent to a broker that is not root";
}

// The bundle's broker daemon must be the one the installed manifest names,
// under the installed key; Tessmoor refuses before it connects.
TEST_F(TessmoorBroker, RefusesWhenTheBundlesDaemonIsNotTheSignedOne) {
  const std::string configPath = source_.writeConfiguration(source_.configuration());
  startBroker();
  const CodeSigningKey stranger = CodeSigningKey::generate();
  const std::string daemonHash = fileSha256(bundles_->daemon("Ambrel.app"));
  // The first case has a good signature over a wrong hash, the second the right hash under a key
  // that does not match the installed one. The third removes the file and stands last, so nothing
  // has to be put back.
  const struct {
    const char* label;
    std::function<void()> install;
  } cases[] = {
      {"another daemon hash", [&] { installManifest(std::string(64, '0'), signer_, signer_); }},
      {"signed with another key", [&] { installManifest(daemonHash, stranger, signer_); }},
      {"no manifest installed", [&] { fs::remove(installedCodeManifestPath()); }},
  };
  for (const auto& [label, install] : cases) {
    install();
    // The error is untrustedPeer and not productionUnavailable, which sets a refusal of the local
    // daemon apart from trouble with the broker.
    expectUnavailable(runBrokerMode(configPath), "untrustedPeer", label);
  }
  EXPECT_TRUE(broker_.requests().empty());
}

TEST_F(TessmoorBroker, RefusesToRunOutsideAnApplicationBundle) {
  startBroker();
  // The listener and the manifest are as in a successful run. Only the program's place differs: it
  // starts from the build folder, where no bundle surrounds it.
  const ProgramResult result =
      runBrokerMode(source_.writeConfiguration(source_.configuration()), "--qualify-read-only", kTessmoor);
  expectUnavailable(result, "untrustedPeer", "build folder");
  EXPECT_TRUE(broker_.requests().empty());
}

TEST_F(TessmoorBroker, AcceptsASourceOnARemovableVolumeOnlyWhereTheBrokerJudgesIt) {
  Json configuration = source_.configuration();
  configuration["source_base"] = "/Volumes/CINEMA/source";
  const std::string configPath = source_.writeConfiguration(configuration);
  // The owned mode needs no bundle, so the plain build is enough. It refuses the path itself,
  // before looking for the folder.
  const ProgramResult owned = runProgram(kTessmoor, {"--inspect-owned-read-only", configPath});
  EXPECT_EQ(owned.err, failureLine("invalidRequest"));
  // The broker mode goes on to the share contract, which finds no such folder.
  const ProgramResult broker = runBrokerMode(configPath);
  EXPECT_EQ(broker.status, 1);
  // Only the absence of invalidRequest is checked. The run still fails, but at a later step than
  // the path rule.
  EXPECT_NE(broker.err, failureLine("invalidRequest"));
}

}  // namespace
}  // namespace morve
