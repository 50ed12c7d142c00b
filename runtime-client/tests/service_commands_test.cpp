// The service commands' own decisions against a scripted broker of four
// slots: what they send, what they accept, what they print and how they
// fail. The real daemon's sockets are exercised by the end-to-end tests.
#include "runtime-client/service_commands.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <map>

#include <gtest/gtest.h>

#include "core/model/broker_constants.h"
#include "core/model/broker_error.h"
#include "core/model/pinned_digests.h"
#include "core/scope/endpoint_scope.h"
#include "platform/process.h"
#include "platform/uuid.h"
#include "platform/testing/scoped_guards.h"
#include "platform/testing/temporary_folder.h"
#include "runtime-client/tests/scripted_broker.h"
#include "runtime-client/tests/test_support.h"

namespace morve {
namespace {

using testing::replyBytes;
using testing::replyWith;
using testing::expectBrokerError;
namespace client = V2AlphaQualificationClient;

// These two epochs must differ and both be valid UUID texts: the fakes report the first as the
// running epoch and the second as the one a completed cycle or recovery opens. Their letters are
// lower case, which the test on epoch text needs, since it upper-cases one and expects a mismatch.
const std::string kEpoch = "0b7c2f6e-41a8-4d55-9e0f-3a2b1c4d5e6f";
const std::string kNewEpoch = "7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";

// One request as a slot saw it.
struct Seen {
  int slot;
  Json request;
};

// A broker of four slots: each connection belongs to the slot configured
// when it was made, and `answer` decides each reply.
class FakeBroker {
 public:
  // The connector is one setting for the whole process and its lambda holds this object's address,
  // so the fake must outlive each command that runs against it. When two fakes exist at once, the
  // one made last gets the connections.
  FakeBroker() {
    setBrokerConnector([this]() -> std::unique_ptr<BrokerConnection> {
      // The slot is read once, when the connection is made, and stays with that connection, so a
      // later change of the scope doesn't relabel requests already tied to it.
      const int slot = S4EndpointScope::slot();
      // A refusal is thrown before the count goes up, so `connections` holds only those really
      // handed out. While the optional is empty it equals no slot, and nothing is refused. A test
      // may set it in the middle of a run.
      if (refuseConnectionAt == slot) throw V2BrokerError(V2BrokerErrorCode::untrustedPeer);
      ++connections;
      return std::make_unique<Connection>(*this, slot);
    });
  }
  // Clears the connector, which would otherwise keep pointing at a destroyed object, and resets
  // the slot scope, so a command that threw halfway through the slots leaves nothing configured
  // for the next test.
  ~FakeBroker() {
    setBrokerConnector({});
    S4EndpointScope::reset();
  }

  // Must be set before a command sends a control request: calling an empty std::function throws
  // std::bad_function_call, which no test here expects. The same holds for `stepAnswer` and the
  // step calls.
  std::function<BrokerControlOutcome(int slot, const Json& request)> answer;
  std::function<BrokerStepOutcome(const Json& request)> stepAnswer;
  // Requests of all slots in the order they arrived. Each is stored before its reply is decided,
  // so the request that made a run fail is still here for the test to read.
  std::vector<Seen> seen;
  // The slot of each closed connection, in the order of closing. A slot appears once per
  // connection, so a command that connects twice to each of the four slots leaves eight entries.
  std::vector<int> invalidated;
  int connections = 0;
  std::optional<int> refuseConnectionAt;

  std::vector<std::string> actions() const {
    std::vector<std::string> list;
    for (const Seen& s : seen) {
      list.push_back(std::to_string(s.slot) + ":" + s.request.value("action", s.request.value("schema", std::string())));
    }
    return list;
  }

 private:
  // Keeps a reference to the fake and writes straight into its lists without a lock, so calls must
  // not overlap and the fake must outlive the connection.
  class Connection : public BrokerConnection {
   public:
    Connection(FakeBroker& broker, int slot) : broker_(broker), slot_(slot) {}
    BrokerControlOutcome s4BridgeControl(ByteView document, std::chrono::milliseconds) override {
      const Json request = Json::parse(document.begin(), document.end());
      broker_.seen.push_back({slot_, request});
      return broker_.answer(slot_, request);
    }
    // This call and the next two share one log and one answer function: a test sees the request
    // and its slot, but not which of the three methods carried it.
    BrokerStepOutcome submit(const Json& request, std::chrono::milliseconds) override {
      broker_.seen.push_back({slot_, request});
      return broker_.stepAnswer(request);
    }
    BrokerStepOutcome requestCancellation(const Json& request, std::chrono::milliseconds) override {
      broker_.seen.push_back({slot_, request});
      return broker_.stepAnswer(request);
    }
    BrokerStepOutcome call(std::string_view, const Json& request, std::chrono::milliseconds, int) override {
      broker_.seen.push_back({slot_, request});
      return broker_.stepAnswer(request);
    }
    void invalidate() override { broker_.invalidated.push_back(slot_); }

   private:
    FakeBroker& broker_;
    int slot_;
  };
};

// ---------------------------------------------------------------------------
// Observation

Json observationReply(int slot, const Json& request) {
  // A valid answer that echoes the nonce. The slots differ on purpose: slot 2 is not ready and
  // slot 1 is the coordinator, so a test can tell whether each state ended up under its own slot.
  // A test that needs a bad reply starts from this one and changes a single member.
  return Json{{"schema", "morve_service_observation_v1"}, {"nonce", request["nonce"]},
              {"slot", slot},                             {"serviceIdentity", V2BrokerConstants::serviceID},
              {"clientIdentity", V2BrokerConstants::appID}, {"protocolVersion", 1},
              {"physicalEffects", false},                 {"ready", slot != 2},
              {"epoch", kEpoch},                          {"active", false},
              {"orphaned", false},                        {"lifetime", false},
              {"coordinator", slot == 1},                 {"cycleResetNeeded", false}};
}

TEST(ServiceObservationTest, DescribesAllFourSlotsUnderOneEpoch) {
  FakeBroker broker;
  broker.answer = [](int slot, const Json& request) { return replyWith(observationReply(slot, request)); };
  const Json result = client::serviceObservation();
  EXPECT_EQ(result["schema"], "morve_service_observation_v1");
  EXPECT_EQ(result["slots"], 4);
  EXPECT_EQ(result["epoch"], kEpoch);
  // No reply carries this member; the client adds it to the result itself.
  EXPECT_EQ(result["signedTransport"], true);
  EXPECT_EQ(result["physicalEffects"], false);
  EXPECT_EQ(result["serviceIdentity"], "Quenlow");
  ASSERT_EQ(result["slotStates"].size(), 4u);
  for (int slot = 0; slot < 4; ++slot) EXPECT_EQ(result["slotStates"][slot]["slot"], slot);
  EXPECT_EQ(result["slotStates"][2]["ready"], false);
  EXPECT_EQ(result["slotStates"][1]["coordinator"], true);
  // A reply has fourteen members but a slot's entry has seven: what must be equal for all slots,
  // such as the epoch and the service identity, stands once at the top of the result.
  EXPECT_EQ(result["slotStates"][0].size(), 7u);
  // One nonce for all, lower case, and exactly two members.
  const Json first = broker.seen[0].request;
  EXPECT_EQ(first.size(), 2u);
  for (const Seen& s : broker.seen) EXPECT_EQ(s.request["nonce"], first["nonce"]);
  const std::string nonce = first["nonce"];
  EXPECT_EQ(nonce, Uuid::parse(nonce)->lowercase());
  // One connection per slot, closed in slot order, also when everything went well.
  EXPECT_EQ(broker.invalidated, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ServiceObservationTest, RefusesRepliesThatDoNotMatch) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    V2BrokerErrorCode error;
  };
  // The expected codes fall into two groups. A wrong or absent identity, nonce, slot, epoch,
  // `ready` or `physicalEffects` is bindingDrift, while a state flag that is absent or no boolean
  // is invalidRequest. Types count as much as values: 0 does not pass for false, nor the text "1"
  // for slot 1.
  const std::vector<Case> cases = {
      {"physical effects true", [](Json& r) { r["physicalEffects"] = true; }, V2BrokerErrorCode::bindingDrift},
      {"physical effects absent", [](Json& r) { r.erase("physicalEffects"); }, V2BrokerErrorCode::bindingDrift},
      {"ready absent", [](Json& r) { r.erase("ready"); }, V2BrokerErrorCode::bindingDrift},
      {"active absent", [](Json& r) { r.erase("active"); }, V2BrokerErrorCode::invalidRequest},
      {"orphaned not a boolean", [](Json& r) { r["orphaned"] = 0; }, V2BrokerErrorCode::invalidRequest},
      {"another nonce", [](Json& r) { r["nonce"] = "x"; }, V2BrokerErrorCode::bindingDrift},
      {"slot as text", [](Json& r) { r["slot"] = std::to_string(r["slot"].get<int>()); }, V2BrokerErrorCode::bindingDrift},
      {"another service", [](Json& r) { r["serviceIdentity"] = "Other"; }, V2BrokerErrorCode::bindingDrift},
      {"another client", [](Json& r) { r["clientIdentity"] = "Other"; }, V2BrokerErrorCode::bindingDrift},
      {"protocol 2", [](Json& r) { r["protocolVersion"] = 2; }, V2BrokerErrorCode::bindingDrift},
      {"epoch not a UUID", [](Json& r) { r["epoch"] = "epoch"; }, V2BrokerErrorCode::bindingDrift},
      {"refusal without schema", [](Json& r) { r = Json{{"accepted", false}, {"reason", "outOfOrder"}}; },
       V2BrokerErrorCode::bindingDrift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.answer = [&](int slot, const Json& request) {
      Json reply = observationReply(slot, request);
      // Only slot 1 is spoiled, so slot 0 passes first. That lets the check below show both that
      // the run stops at the first bad slot and that slots 2 and 3 are never connected to.
      if (slot == 1) c.change(reply);
      return replyWith(reply);
    };
    expectBrokerError([] { client::serviceObservation(); }, c.error);
    EXPECT_EQ(broker.invalidated, (std::vector<int>{0, 1})) << "the failing slot's connection is closed too";
  }
}

TEST(ServiceObservationTest, EpochsMustBeTheSameText) {
  FakeBroker broker;
  broker.answer = [](int slot, const Json& request) {
    Json reply = observationReply(slot, request);
    if (slot == 2) {
      // Changes only the case of the letters, so 0b7c2f6e becomes 0B7C2F6E and the UUID keeps its
      // value. The run must still fail, because epochs are compared as text and not as parsed
      // UUIDs.
      std::string upper = kEpoch;
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      reply["epoch"] = upper;
    }
    return replyWith(reply);
  };
  expectBrokerError([] { client::serviceObservation(); }, V2BrokerErrorCode::bindingDrift);
}

TEST(ServiceObservationTest, TransportEndsAndReplySizes) {
  struct Case {
    const char* name;
    std::function<BrokerControlOutcome(int, const Json&)> answer;
    std::optional<V2BrokerErrorCode> error;
  };
  // Builds a reply whose JSON text is exactly `size` bytes. The member is first added empty, so
  // that `base` already counts its name, quotes and comma; each 'p' then adds one byte. With a
  // base of 400, a size of 8192 takes 7792 letters. The size must not be below the base, since the
  // subtraction is unsigned.
  const auto padded = [](std::size_t size) {
    return [size](int slot, const Json& request) {
      Json reply = observationReply(slot, request);
      reply["pad"] = "";
      const std::size_t base = reply.dump().size();
      reply["pad"] = std::string(size - base, 'p');
      return replyWith(reply);
    };
  };
  // A time-out means the service is unavailable, but a broken connection or a reply that is empty,
  // too long or no object counts as bindingDrift. No error given means the run must succeed: 8192
  // bytes is the longest reply taken, and 8193 is refused.
  const std::vector<Case> cases = {
      {"no answer from slot 2",
       [](int slot, const Json& request) {
         return slot == 2 ? BrokerControlOutcome{BrokerCallEnd::timedOut, {}, {}} : replyWith(observationReply(slot, request));
       },
       V2BrokerErrorCode::productionUnavailable},
      {"connection broke", [](int, const Json&) { return BrokerControlOutcome{BrokerCallEnd::transportFailure, {}, "gone"}; },
       V2BrokerErrorCode::bindingDrift},
      {"empty reply", [](int, const Json&) { return replyBytes(""); }, V2BrokerErrorCode::bindingDrift},
      {"8192 bytes", padded(8192), std::nullopt},
      {"8193 bytes", padded(8193), V2BrokerErrorCode::bindingDrift},
      {"not an object", [](int, const Json&) { return replyBytes("[]"); }, V2BrokerErrorCode::bindingDrift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.answer = c.answer;
    if (c.error) {
      expectBrokerError([] { client::serviceObservation(); }, *c.error);
    } else {
      EXPECT_NO_THROW(client::serviceObservation());
    }
  }
  // Text that is no JSON at all is a different case from "[]", which parses but is no object: the
  // parser's own exception reaches the caller and is not turned into a broker error.
  FakeBroker broker;
  broker.answer = [](int, const Json&) { return replyBytes("{oops"); };
  EXPECT_THROW(client::serviceObservation(), Json::parse_error);
}

TEST(ServiceObservationTest, AConnectionRefusalPassesThrough) {
  FakeBroker broker;
  // The connector's error must come out with its own code, not folded into a general
  // unavailability, so a caller can tell an untrusted peer from a service that is down.
  broker.refuseConnectionAt = 0;
  broker.answer = [](int slot, const Json& request) { return replyWith(observationReply(slot, request)); };
  expectBrokerError([] { client::serviceObservation(); }, V2BrokerErrorCode::untrustedPeer);
}

// ---------------------------------------------------------------------------
// Execution cycle

struct CycleBroker : FakeBroker {
  // Runs last on each execution cycle reply, after it is fully built, so a test can alter, erase
  // or replace anything in it. Observation replies don't pass through it. The default does
  // nothing, which keeps the call valid when a test sets no change.
  std::function<void(int slot, const Json& request, Json& reply)> change = [](int, const Json&, Json&) {};
  // The number of the prepare pass, counted from 1, in which the slots first report that they have
  // stopped.
  int preparePassesUntilStopped = 1;
  int prepares = 0;

  CycleBroker() {
    answer = [this](int slot, const Json& request) {
      // The command observes the service before it opens a cycle, so this fake has to answer both
      // kinds of request.
      if (request["schema"] == "morve_service_observation_v1") return replyWith(observationReply(slot, request));
      Json reply{{"schema", "morve_execution_cycle_v1"}, {"token", request["token"]}, {"slot", slot}};
      const std::string action = request["action"];
      if (action == "assess") {
        reply.update(Json{{"epoch", kEpoch}, {"eligible", true}, {"mediaWriteAuthorized", false}});
      } else if (action == "prepare") {
        ++prepares;
        // A pass is four prepares, one per slot. With the count set to 2 the test is prepares > 4,
        // so the first four replies say false and the fifth to eighth say true. With the default
        // of 1 it is prepares > 0, true from the first reply on.
        reply.update(Json{{"epoch", kEpoch}, {"mediaWriteAuthorized", false},
                          {"stopped", prepares > 4 * (preparePassesUntilStopped - 1)}});
      } else if (action == "complete") {
        reply.update(Json{{"epoch", kNewEpoch}, {"previousEpoch", kEpoch}, {"stopped", true},
                          {"cycleInitialized", true}, {"mediaWriteAuthorized", false}});
      } else {
        // The release reply replaces the common one instead of adding to it, because it carries no
        // slot. Any action other than the three above is answered this way.
        reply = Json{{"schema", "morve_execution_cycle_v1"}, {"token", request["token"]}, {"released", true}};
      }
      change(slot, request, reply);
      return replyWith(reply);
    };
  }

  // Leaves out the observation requests that come before each cycle, so the tests compare only the
  // cycle's own steps, written like "3:complete".
  std::vector<std::string> cycleActions() const {
    std::vector<std::string> list;
    for (const Seen& s : seen) {
      if (s.request["schema"] == "morve_execution_cycle_v1") list.push_back(std::to_string(s.slot) + ":" + s.request["action"].get<std::string>());
    }
    return list;
  }
};

TEST(ExecutionCycleTest, OpensANewCycleAndPrintsItsProof) {
  CycleBroker broker;
  // Two passes show that the client asks again while slots are still stopping, and doesn't take a
  // first answer of false as a failure.
  broker.preparePassesUntilStopped = 2;
  ::testing::internal::CaptureStdout();
  client::initializeExecutionCycle();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The whole line is compared, so member order, spacing and the closing newline are part of what
  // the command promises its reader. The members come in alphabetical order without blanks.
  EXPECT_EQ(printed, R"({"cycleInitialized":true,"epoch":")" + kNewEpoch +
                         R"(","mediaWriteAuthorized":false,"previousEpoch":")" + kEpoch +
                         R"(","schema":"morve_execution_cycle_v1","slots":4,"stopped":true})" + "\n");
  // Each phase visits all four slots before the next one begins, and a pass that found slots not
  // yet stopped is repeated in full. Completion goes to slot 3 alone, and since it is the last
  // entry, a successful run sends no release.
  EXPECT_EQ(broker.cycleActions(),
            (std::vector<std::string>{"0:assess", "1:assess", "2:assess", "3:assess", "0:prepare", "1:prepare",
                                      "2:prepare", "3:prepare", "0:prepare", "1:prepare", "2:prepare", "3:prepare",
                                      "3:complete"}));
  // The completing request names the epoch being left; the new one is known only from its reply.
  // Four members leave room for nothing beyond schema, token, action and epoch.
  const Json& request = broker.seen.back().request;
  EXPECT_EQ(request.size(), 4u);
  EXPECT_EQ(request["epoch"], kEpoch);
}

TEST(ExecutionCycleTest, EveryUncompletedRunReleasesTheLatch) {
  struct Case {
    const char* name;
    std::function<void(int, const Json&, Json&)> change;
    V2BrokerErrorCode error;
  };
  // The code tells what went wrong: outOfOrder for a slot that answers properly but may not go on,
  // invalidRequest for a flag that is absent, bindingDrift for a malformed epoch, and
  // productionUnavailable for a reply with a foreign token or slot.
  const std::vector<Case> cases = {
      {"assess not eligible", [](int slot, const Json& q, Json& r) { if (slot == 1 && q["action"] == "assess") r["eligible"] = false; },
       V2BrokerErrorCode::outOfOrder},
      {"assess authorizes media writes",
       [](int slot, const Json& q, Json& r) { if (slot == 0 && q["action"] == "assess") r["mediaWriteAuthorized"] = true; },
       V2BrokerErrorCode::outOfOrder},
      {"prepare without stopped", [](int slot, const Json& q, Json& r) { if (slot == 2 && q["action"] == "prepare") r.erase("stopped"); },
       V2BrokerErrorCode::invalidRequest},
      {"complete epoch not a UUID", [](int, const Json& q, Json& r) { if (q["action"] == "complete") r["epoch"] = "new"; },
       V2BrokerErrorCode::bindingDrift},
      {"another token", [](int slot, const Json& q, Json& r) { if (slot == 3 && q["action"] == "prepare") r["token"] = "x"; },
       V2BrokerErrorCode::productionUnavailable},
      {"another slot", [](int slot, const Json& q, Json& r) { if (slot == 3 && q["action"] == "assess") r["slot"] = 2; },
       V2BrokerErrorCode::productionUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleBroker broker;
    broker.change = c.change;
    expectBrokerError([] { client::initializeExecutionCycle(); }, c.error);
    // The release goes to slot 0 whichever slot failed, and it is the last request of the run.
    EXPECT_EQ(broker.cycleActions().back(), "0:release");
    // The count is eight even when slot 1 already fails its assessment, so all four cycle
    // connections are made before the first assess is sent.
    EXPECT_EQ(broker.invalidated.size(), 8u) << "four observation and four cycle connections, all closed";
  }
}

TEST(ExecutionCycleTest, AReleaseReplyNeedsNoSlot) {
  CycleBroker broker;
  broker.change = [](int slot, const Json& q, Json& r) {
    if (slot == 0 && q["action"] == "assess") r["eligible"] = false;
  };
  // The error that reaches the caller is the one that ended the cycle. Had the release reply been
  // held to the slot check, its lack of a slot could have hidden outOfOrder behind another code.
  expectBrokerError([] { client::initializeExecutionCycle(); }, V2BrokerErrorCode::outOfOrder);
  EXPECT_FALSE(broker.seen.back().request.contains("slot"));
}

TEST(ExecutionCycleTest, AnUntrustedSlotStopsTheRunAndReleases) {
  CycleBroker broker;
  // The copy is needed because `answer` is replaced just below: calling the member from inside its
  // own replacement would recurse without end.
  const auto answer = broker.answer;
  int observed = 0;
  broker.answer = [&](int slot, const Json& request) {
    // Refusal is switched on only while the fourth observation is being answered. The observation
    // thus completes, and the second round of connections gets slots 0 and 1 and fails at slot 2.
    if (request["schema"] == "morve_service_observation_v1" && ++observed == 4) broker.refuseConnectionAt = 2;
    return answer(slot, request);
  };
  expectBrokerError([] { client::initializeExecutionCycle(); }, V2BrokerErrorCode::untrustedPeer);
  // No assess was sent, as not all four connections could be made, yet the release still goes out
  // on slot 0.
  EXPECT_EQ(broker.cycleActions(), (std::vector<std::string>{"0:release"}));
}

TEST(ExecutionCycleTest, ReplySizeBound) {
  for (const std::size_t size : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(size);
    CycleBroker broker;
    broker.change = [size](int, const Json& q, Json& r) {
      if (q["action"] != "assess") return;
      r["pad"] = "";
      // Brings the reply to exactly `size` bytes: the empty member set on the line before is
      // already part of the measured length, so only the letters are still to be added. Replies to
      // other actions stay short, which ties a failure to the assessment.
      r["pad"] = std::string(size - r.dump().size(), 'p');
    };
    ::testing::internal::CaptureStdout();
    if (size == 8192) {
      EXPECT_NO_THROW(client::initializeExecutionCycle());
    } else {
      // The bound is the same as for an observation, but the code is not: there an overlong reply
      // is bindingDrift, here it is productionUnavailable.
      expectBrokerError([] { client::initializeExecutionCycle(); }, V2BrokerErrorCode::productionUnavailable);
    }
    ::testing::internal::GetCapturedStdout();
  }
}

// ---------------------------------------------------------------------------
// Installer maintenance

const std::string kTransaction = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kChallenge = "6e5d4c3b-2a1f-4e0d-9c8b-7a6f5e4d3c2b";
const std::string kContext(64, 'c');

Json maintenanceReply(int slot, const Json& request) {
  // Echoes the three values that bind the reply to its request. The uid is that of the process
  // running the client, since the fake answers within it; under `asUser` a test started by root
  // already sees 501 there.
  Json reply{{"schema", "morve_installer_maintenance_v1"},
             {"accepted", true},
             {"transaction", request["transaction"]},
             {"context", request["context"]},
             {"challenge", request["challenge"]},
             {"slot", slot},
             {"epoch", kEpoch},
             {"ready", true},
             {"uid", getuid() == 0 ? 501 : getuid()},
             {"auditSession", 100007},
             {"protocolVersion", 1},
             {"serviceIdentity", "Quenlow"},
             {"clientIdentity", V2BrokerConstants::appID},
             {"physicalEffects", false},
             {"reason", "READY"}};
  // A handshake request has no such member and its reply must not gain one; the echo belongs to
  // the observing form alone.
  if (request.contains("observation")) reply["observation"] = "readOnly";
  return reply;
}

// The client's real uid must be the reply's and not 0: root runs these as
// user 501 through a forked child.
int asUser(const std::function<int()>& work) {
  // Without root the work runs in this very process. With root it runs in a forked child, where a
  // failed EXPECT or a changed variable would be lost to the parent, so the work must report by
  // its return value, with 0 for success.
  if (getuid() != 0) return work();
  const pid_t child = fork();
  if (child == 0) {
    // 90 marks a user switch that failed and 91, below, a child that ended by a signal, so the
    // work's own results should keep clear of both.
    if (setresuid(501, 501, 501) != 0) _exit(90);
    // _exit and not exit: the child must not run the parent's exit handlers or write out its
    // copies of the parent's unflushed output.
    _exit(work());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

TEST(InstallerMaintenanceTest, HandshakeAndObservationPrintTheirDocuments) {
  // Each check returns a number of its own, so the verdict names the failed one even when it comes
  // from a child process: 5, for example, means that slot 3's state was not reported as busy.
  const int verdict = asUser([] {
    FakeBroker broker;
    broker.answer = [](int slot, const Json& request) {
      Json reply = maintenanceReply(slot, request);
      // Slot 3 is busy only when observed. Ready, accepted and reason change together, because a
      // reply in which they disagree is refused. The handshake before it sees four ready slots and
      // can pass.
      if (slot == 3 && request.contains("observation")) {
        reply["ready"] = false;
        reply["accepted"] = false;
        reply["reason"] = "BUSY";
      }
      return replyWith(reply);
    };
    ::testing::internal::CaptureStdout();
    client::installerMaintenance(kTransaction, kContext, kChallenge, false);
    const Json proof = Json::parse(::testing::internal::GetCapturedStdout());
    if (proof["schema"] != "morve_installer_maintenance_proof_v1" || proof.contains("slotStates")) return 1;
    if (proof["uid"] != getuid() || proof["auditSession"] != 100007 || proof["epoch"] != kEpoch) return 2;
    if (broker.seen[0].request.contains("observation")) return 3;
    ::testing::internal::CaptureStdout();
    client::installerMaintenance(kTransaction, kContext, kChallenge, true);
    const Json observed = Json::parse(::testing::internal::GetCapturedStdout());
    if (observed["schema"] != "morve_installer_maintenance_observation_v1") return 4;
    // A busy slot is a result for an observation and not a failure: it is listed with its reason,
    // where a handshake would have ended with an error.
    if (observed["slotStates"][3] != Json{{"slot", 3}, {"ready", false}, {"reason", "BUSY"}}) return 5;
    if (broker.seen.back().request["observation"] != "readOnly") return 6;
    return 0;
  });
  EXPECT_EQ(verdict, 0);
}

TEST(InstallerMaintenanceTest, MalformedArgumentsAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string transaction;
    std::string context;
    std::string challenge;
  };
  std::string upper = kContext;
  upper[0] = 'C';
  // The context must be 64 characters in lower case: one capital letter, 63 or 65 characters are
  // each enough to refuse it. The other two rows spoil one UUID at a time and keep the rest valid,
  // so each row fails for one reason only.
  const std::vector<Case> cases = {{kTransaction, upper, kChallenge},
                                   {kTransaction, std::string(63, 'c'), kChallenge},
                                   {kTransaction, std::string(65, 'c'), kChallenge},
                                   {"not-a-uuid", kContext, kChallenge},
                                   {kTransaction, kContext, "not-a-uuid"}};
  for (const Case& c : cases) {
    FakeBroker broker;
    ::testing::internal::CaptureStderr();
    expectBrokerError([&] { client::installerMaintenance(c.transaction, c.context, c.challenge, false); },
                      V2BrokerErrorCode::invalidRequest);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "INSTALLER_CONTROL_REASON=invalidRequest\n");
    // The fake is installed just to prove this: the arguments are checked before a slot is
    // contacted.
    EXPECT_EQ(broker.connections, 0);
  }
}

TEST(InstallerMaintenanceTest, RefusalsWriteTheirReasonLines) {
  struct Case {
    const char* name;
    Json reply;
    std::string lines;
  };
  // A well-formed reason from the broker gets a line of its own, followed by a line for the code
  // the command ends with. So outOfOrder gives two different lines and productionUnavailable the
  // same line twice. A reason with a hyphen or of 81 characters is not repeated, and only the
  // second line remains.
  const std::vector<Case> cases = {
      {"not ready", Json{{"accepted", false}, {"reason", "productionUnavailable"}},
       "INSTALLER_CONTROL_REASON=productionUnavailable\nINSTALLER_CONTROL_REASON=productionUnavailable\n"},
      {"lease mismatch", Json{{"accepted", false}, {"reason", "outOfOrder"}},
       "INSTALLER_CONTROL_REASON=outOfOrder\nINSTALLER_CONTROL_REASON=productionUnavailable\n"},
      {"reason with a hyphen", Json{{"accepted", false}, {"reason", "out-of-order"}},
       "INSTALLER_CONTROL_REASON=productionUnavailable\n"},
      {"reason too long", Json{{"accepted", false}, {"reason", std::string(81, 'r')}},
       "INSTALLER_CONTROL_REASON=productionUnavailable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.answer = [&](int, const Json&) { return replyWith(c.reply); };
    ::testing::internal::CaptureStderr();
    expectBrokerError([] { client::installerMaintenance(kTransaction, kContext, kChallenge, false); },
                      V2BrokerErrorCode::productionUnavailable);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
  }
}

TEST(InstallerMaintenanceTest, RepliesMustAgreeAndMatchExactly) {
  struct Case {
    const char* name;
    bool observing;
    std::function<void(int slot, Json&)> change;
    std::optional<V2BrokerErrorCode> error;
  };
  // Rows that change one slot show that the slots must agree with each other; rows that change all
  // of them, as with uid 0, show that agreement alone is not enough. An observation takes only a
  // real boolean for `ready`, while a handshake also accepts the number 1. No error given means
  // the run must pass.
  const std::vector<Case> cases = {
      {"observation ready as a number", true, [](int s, Json& r) { if (s == 1) r["ready"] = 1; }, V2BrokerErrorCode::bindingDrift},
      {"handshake ready as a number", false, [](int s, Json& r) { if (s == 1) r["ready"] = 1; }, std::nullopt},
      {"handshake not ready", false, [](int s, Json& r) { if (s == 1) r["ready"] = false; }, V2BrokerErrorCode::productionUnavailable},
      {"slot 2 other epoch", false, [](int s, Json& r) { if (s == 2) r["epoch"] = kNewEpoch; }, V2BrokerErrorCode::bindingDrift},
      {"slot 2 other audit session", true, [](int s, Json& r) { if (s == 2) r["auditSession"] = 100008; }, V2BrokerErrorCode::bindingDrift},
      {"slot 2 other uid", false, [](int s, Json& r) { if (s == 2) r["uid"] = 502; }, V2BrokerErrorCode::bindingDrift},
      {"uid 0", false, [](int, Json& r) { r["uid"] = 0; }, V2BrokerErrorCode::bindingDrift},
      {"audit session 0", false, [](int, Json& r) { r["auditSession"] = 0; }, V2BrokerErrorCode::bindingDrift},
      {"reason not matching readiness", true, [](int s, Json& r) { if (s == 0) r["reason"] = "BUSY"; }, V2BrokerErrorCode::bindingDrift},
      {"accepted unlike ready", true, [](int s, Json& r) { if (s == 0) r["accepted"] = false; }, V2BrokerErrorCode::bindingDrift},
      {"observation refused", true, [](int, Json& r) { r = Json{{"accepted", false}, {"reason", "outOfOrder"}}; }, V2BrokerErrorCode::bindingDrift},
      {"physical effects", false, [](int, Json& r) { r["physicalEffects"] = true; }, V2BrokerErrorCode::bindingDrift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int verdict = asUser([&] {
      FakeBroker broker;
      broker.answer = [&](int slot, const Json& request) {
        Json reply = maintenanceReply(slot, request);
        c.change(slot, reply);
        return replyWith(reply);
      };
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      // The outcome is kept in a variable so that both captures end on either path. GoogleTest
      // allows one capture of a stream at a time, and one left open would abort the next row when
      // the rows run in this process.
      int result = 0;
      try {
        client::installerMaintenance(kTransaction, kContext, kChallenge, c.observing);
        result = c.error ? 1 : 0;
      } catch (const V2BrokerError& error) {
        // An expected error gives 0 and any other code 2. For a row that should pass, the empty
        // optional equals no code, so an error there also gives 2; 1 means that an expected error
        // never came.
        result = c.error == error.code() ? 0 : 2;
      }
      ::testing::internal::GetCapturedStdout();
      ::testing::internal::GetCapturedStderr();
      return result;
    });
    EXPECT_EQ(verdict, 0);
  }
}

TEST(InstallerMaintenanceTest, ATransactionIsSentAsGivenAndMustComeBackSo) {
  std::string upper = kTransaction;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const int verdict = asUser([&] {
    FakeBroker broker;
    broker.answer = [&](int slot, const Json& request) {
      Json reply = maintenanceReply(slot, request);
      // The fake returns the lower-case form although the upper-case one was sent. Both name the
      // same UUID, but the echo is compared as text, so the client must report bindingDrift. It
      // must also not have changed the case before sending, which the last check reads from the
      // request.
      reply["transaction"] = kTransaction;
      return replyWith(reply);
    };
    ::testing::internal::CaptureStderr();
    try {
      client::installerMaintenance(upper, kContext, kChallenge, false);
      return 1;
    } catch (const V2BrokerError& error) {
      ::testing::internal::GetCapturedStderr();
      if (error.code() != V2BrokerErrorCode::bindingDrift) return 2;
    }
    return broker.seen[0].request["transaction"] == upper ? 0 : 3;
  });
  EXPECT_EQ(verdict, 0);
}

// ---------------------------------------------------------------------------
// Retirement and recovery

// A process list of its own, so that product programs other tests start
// meanwhile cannot make these runs busy.
class QuietProcessList {
 public:
  // The process list root is one setting for the whole process, like the connector. The destructor
  // puts it back to the default, so two of these should nest and not overlap.
  QuietProcessList() { client::setProcessListRoot(folder_.path().string()); }
  ~QuietProcessList() { client::setProcessListRoot({}); }
  const std::filesystem::path& path() const { return folder_.path(); }

  // Imitates the layout of /proc: a folder named after the pid with a link "exe" to the program.
  // The target need not exist, as creating a link doesn't check it. A pid can be added once; a
  // second link of the same name throws.
  void add(int pid, const std::string& executable) {
    std::filesystem::create_directories(folder_.path() / std::to_string(pid));
    std::filesystem::create_symlink(executable, folder_.path() / std::to_string(pid) / "exe");
  }

 private:
  morve::testing::TemporaryFolder folder_;
};

// A fake whose process list starts empty, so the busy check passes and the command reaches the
// slots. Replies repeat the schema of the request, which lets one fake serve retirement and
// recovery alike.
struct RetirementBroker : FakeBroker {
  QuietProcessList processes;
  std::function<void(int slot, const Json& request, Json& reply)> change = [](int, const Json&, Json&) {};
  RetirementBroker() {
    answer = [this](int slot, const Json& request) {
      Json reply{{"schema", request["schema"]}, {"accepted", true}, {"token", request["token"]}, {"slot", slot},
                 {"ready", true}, {"epoch", kEpoch}, {"physicalEffects", false}};
      // Set on the last request of a recovery only. The running epoch then becomes the previous
      // one and a new one takes its place; a client that finds both equal must treat the recovery
      // as failed.
      if (request.value("complete", false)) {
        reply["recovered"] = true;
        reply["previousEpoch"] = kEpoch;
        reply["epoch"] = kNewEpoch;
      }
      if (request.value("unregister", false)) reply["unregistered"] = true;
      change(slot, request, reply);
      return replyWith(reply);
    };
  }
};

TEST(ServiceRetirementTest, RetirementLatchesAllSlotsAndPrintsItsLine) {
  RetirementBroker broker;
  ::testing::internal::CaptureStdout();
  client::prepareServiceRetirement(false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // The token is made anew for each run, so the test takes it from the first request and expects
  // it in the later ones and in the printed line.
  const std::string token = broker.seen[0].request["token"];
  EXPECT_EQ(printed, R"({"canUnregister":true,"epoch":")" + kEpoch +
                         R"(","physicalEffects":false,"schema":"morve_service_retirement_v1","slots":4,"token":")" +
                         token + R"(","unregistered":true})" + "\n");
  ASSERT_EQ(broker.seen.size(), 5u) << "no release after success";
  for (std::size_t i = 0; i < 4; ++i) {
    // Comparing the whole object also refuses extra members: these requests latch the slot and
    // must not carry `unregister` yet.
    EXPECT_EQ(broker.seen[i].request,
              (Json{{"schema", "morve_service_retirement_v1"}, {"token", token}, {"cancel", false}}));
  }
  // The last slot, once all four are latched ready, has the broker retire
  // its own unit.
  EXPECT_EQ(broker.seen[4].slot, 3);
  EXPECT_EQ(broker.seen[4].request, (Json{{"schema", "morve_service_retirement_v1"},
                                          {"token", token},
                                          {"cancel", false},
                                          {"unregister", true}}));
}

TEST(ServiceRetirementTest, RecoveryCompletesOnTheLastSlot) {
  RetirementBroker broker;
  ::testing::internal::CaptureStdout();
  client::prepareServiceRetirement(true);
  const Json printed = Json::parse(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(printed["schema"], "morve_service_recovery_v1");
  EXPECT_EQ(printed["epoch"], kNewEpoch);
  EXPECT_EQ(printed["previousEpoch"], kEpoch);
  EXPECT_EQ(printed["recovered"], true);
  ASSERT_EQ(broker.seen.size(), 5u);
  EXPECT_EQ(broker.seen[0].request["epoch"], "");
  // The epoch that slot 0 reported is put into the request to slot 1, which ties the later slots
  // to the one found first.
  EXPECT_EQ(broker.seen[1].request["epoch"], kEpoch);
  EXPECT_EQ(broker.seen[4].slot, 3);
  EXPECT_EQ(broker.seen[4].request["complete"], true);
}

TEST(ServiceRetirementTest, FailuresReleaseTheLatchOnTheLastConnection) {
  struct Case {
    const char* name;
    bool recovery;
    std::function<void(int, const Json&, Json&)> change;
    int releasedAt;
  };
  // The last column is the slot whose connection was in use when the run failed. A failure on the
  // closing request, for unregistering or completing, therefore counts as slot 3, where that
  // request is sent.
  const std::vector<Case> cases = {
      {"slot 2 busy", false, [](int s, const Json&, Json& r) { if (s == 2) r["ready"] = false; }, 2},
      {"slot 1 other epoch", false, [](int s, const Json&, Json& r) { if (s == 1) r["epoch"] = kNewEpoch; }, 1},
      {"token not echoed", false, [](int s, const Json&, Json& r) { if (s == 0) r["token"] = "x"; }, 0},
      {"the broker's unit still registered", false,
       [](int, const Json& q, Json& r) { if (q.value("unregister", false)) r["unregistered"] = false; }, 3},
      {"recovery repeats the old epoch", true,
       [](int, const Json& q, Json& r) { if (q.value("complete", false)) r["epoch"] = kEpoch; }, 3},
      {"recovery with another previous epoch", true,
       [](int, const Json& q, Json& r) { if (q.value("complete", false)) r["previousEpoch"] = kNewEpoch; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetirementBroker broker;
    broker.change = c.change;
    expectBrokerError([&] { client::prepareServiceRetirement(c.recovery); }, V2BrokerErrorCode::productionUnavailable);
    const Seen& last = broker.seen.back();
    // Slots are connected to one after the other, and the cancel goes out on the newest
    // connection; an execution cycle, by contrast, releases on slot 0. If slot 2 is busy, the
    // cancel is sent to slot 2 and three connections are closed, those of slots 0, 1 and 2.
    EXPECT_EQ(last.slot, c.releasedAt);
    EXPECT_EQ(last.request["cancel"], true);
    EXPECT_EQ(broker.invalidated.size(), static_cast<std::size_t>(c.releasedAt + 1));
  }
}

// Right after a lost client the daemon may not have sealed what it left:
// a recovery waits, saying so, while a slot still holds its operation, and
// recovers once the slot is ready.
TEST(ServiceRetirementTest, RecoveryWaitsForASlotStillEndingItsOperation) {
  RetirementBroker broker;
  // Two refusals should give exactly two waiting lines, one for each try that found the slot not
  // ready; the third try succeeds.
  int refusals = 2;
  broker.change = [&](int slot, const Json& request, Json& reply) {
    // A cancel is answered normally and uses up no refusal, so the count covers only the tries to
    // latch the slot.
    if (slot == 1 && !request.value("cancel", false) && refusals > 0) {
      --refusals;
      reply["ready"] = false;
    }
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  client::prepareServiceRetirement(true);
  const std::string waited = ::testing::internal::GetCapturedStderr();
  const Json printed = Json::parse(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(printed["recovered"], true);
  EXPECT_EQ(refusals, 0);
  const std::string line = "SERVICE_RECOVERY_WAITING for the daemon to end the operation of slot 1\n";
  EXPECT_EQ(waited, line + line);
  // A retirement never waits: a slot not ready refuses it.
  RetirementBroker retiring;
  // This fake was made after `broker`, so the connector and the process list now belong to it, and
  // the command never reaches the earlier one. It is also destroyed first, in reverse order of
  // declaration.
  retiring.change = [](int slot, const Json&, Json& reply) { if (slot == 1) reply["ready"] = false; };
  expectBrokerError([&] { client::prepareServiceRetirement(false); }, V2BrokerErrorCode::productionUnavailable);
}

// A carrier of the lost operation that still runs is waited for, and the
// recovery goes on once it has ended.
TEST(ServiceRetirementTest, RecoveryWaitsForALostOperationsCarrierToEnd) {
  RetirementBroker broker;
  // No such process runs; the entry in the test's own list is all the command sees, and it takes
  // the removal of that entry for the end of the process.
  broker.processes.add(4242, "/opt/x.app/Contents/Library/Helpers/Drisk");
  std::atomic<bool> carrierEnded{false};
  std::thread carrier([&] {
    // The delay lets the recovery find the entry at least once and write its waiting line before
    // the entry disappears.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::filesystem::remove_all(broker.processes.path() / "4242");
    carrierEnded = true;
  });
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  client::prepareServiceRetirement(true);
  const std::string waited = ::testing::internal::GetCapturedStderr();
  const Json printed = Json::parse(::testing::internal::GetCapturedStdout());
  // The thread uses the folder and the flag of this test, so it has to end before they go out of
  // scope.
  carrier.join();
  EXPECT_TRUE(carrierEnded);
  EXPECT_EQ(printed["recovered"], true);
  EXPECT_NE(waited.find("SERVICE_RECOVERY_WAITING for the end of pid 4242 ("), std::string::npos) << waited;
}

TEST(ServiceRetirementTest, ARunningRuntimeClientMakesItBusyBeforeAnyConnection) {
  morve::testing::TemporaryFolder folder;
  const std::string program = (folder.path() / "Corvath").string();
  // A copy under this name makes /proc show a running program of the product, because the check
  // goes by the file a process runs. The plain fake is used since it leaves the real process list
  // in place.
  std::filesystem::copy_file("/bin/sleep", program);
  ChildProcess other = ChildProcess::spawn(program, {.arguments = {"Corvath", "30"}});
  FakeBroker broker;
  // Recovery is refused here just like retirement. It waits for a carrier such as Drisk to end,
  // but not for another runtime client.
  for (const bool recovery : {false, true}) {
    expectBrokerError([&] { client::prepareServiceRetirement(recovery); }, V2BrokerErrorCode::productionUnavailable);
  }
  EXPECT_EQ(broker.connections, 0);
  other.stop(std::chrono::milliseconds(0), std::chrono::seconds(1));
}

TEST(ServiceRetirementTest, BusyProgramsAreToldByTheFileTheyRun) {
  struct Case {
    std::string executable;
    bool busy;
  };
  // The last part of the path decides, and it must match as a whole: CorvathTool is not Corvath,
  // and the folder does not matter. Linux adds " (deleted)" to the link of a program whose file
  // was removed while it runs; such a process still counts.
  const std::vector<Case> cases = {
      {"/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app/Contents/MacOS/Corvath", true},
      {"/opt/x.app/Contents/Library/Helpers/Falvane", true},
      {"/opt/x.app/Contents/Library/Helpers/Drisk", true},
      {"/opt/x.app/Contents/Helpers/Tessmoor", true},
      {"/usr/libexec/Sabrette", true},
      {"/tmp/Corvath (deleted)", true},
      {"/usr/bin/CorvathTool", false},
      {"/usr/bin/sleep", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    QuietProcessList processes;
    processes.add(4242, c.executable);
    EXPECT_EQ(client::productProcessBusy(), c.busy);
  }
  // Two of the three entries point to a product program and must still be passed over: the test's
  // own pid and "self", which is no number. The third has a countable pid but runs an ordinary
  // program.
  QuietProcessList processes;
  processes.add(getpid(), "/opt/x.app/Contents/MacOS/Corvath");
  std::filesystem::create_directories(processes.path() / "self");
  std::filesystem::create_symlink("/opt/Corvath", processes.path() / "self" / "exe");
  processes.add(77, "/usr/bin/true");
  EXPECT_FALSE(client::productProcessBusy()) << "its own process and names that are no pid do not count";
}

// Below a system root, only the product installed there counts: the
// programs of another root (another test's or the demonstration's, with a
// daemon of their own) or of the system's own installation do not.
TEST(ServiceRetirementTest, BelowASystemRootOnlyItsOwnProgramsAreBusy) {
  const morve::testing::ScopedEnvironmentVariable root("MORVE_SYSROOT", std::string("/tmp/root-a"));
  const std::string runtime = "/opt/QEL DCP Morve v2/QEL DCP Morve v2.app/Contents/Helpers/MorveRuntime.app";
  struct Case {
    std::string executable;
    bool busy;
  };
  // The root must match as a whole folder: /tmp/root-ab begins with the same characters as
  // /tmp/root-a but is another root. The path without any root belongs to the system's own
  // installation and doesn't count either.
  const std::vector<Case> cases = {
      {"/tmp/root-a" + runtime + "/Contents/MacOS/Corvath", true},
      {"/tmp/root-a/opt/x.app/Contents/Library/Helpers/Falvane (deleted)", true},
      {"/tmp/root-b" + runtime + "/Contents/MacOS/Corvath", false},
      {"/tmp/root-ab" + runtime + "/Contents/MacOS/Corvath", false},
      {runtime + "/Contents/MacOS/Corvath", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    QuietProcessList processes;
    processes.add(4242, c.executable);
    EXPECT_EQ(client::productProcessBusy(), c.busy);
  }
}

// ---------------------------------------------------------------------------
// Causes: every run that ends as productionUnavailable keeps what really
// happened (a time-out, a transport failure, a refusal and its reason, a
// busy program) in the error's detail, which the client prints as its cause
// line.

std::string causeOf(const std::function<void()>& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // This value and the bracketed error name below begin with a parenthesis, which no expected
  // cause does. A run that passes or fails with another code therefore shows up as a mismatch that
  // says what happened instead.
  std::string cause = "(no failure)";
  try {
    run();
  } catch (const V2BrokerError& error) {
    cause = error.code() == V2BrokerErrorCode::productionUnavailable ? error.detail()
                                                                      : "(" + std::string(error.name()) + ")";
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  return cause;
}

TEST(UnavailableCauseTest, EveryServiceCommandKeepsItsCause) {
  const BrokerControlOutcome timedOut{BrokerCallEnd::timedOut, {}, {}};
  const BrokerControlOutcome broken{BrokerCallEnd::transportFailure, {}, "peer closed"};
  struct Case {
    const char* name;
    std::function<std::string()> cause;
    std::string expected;
  };
  // Each row builds its fake inside its own function, so it exists only while that row runs. Made
  // side by side, the fakes would replace each other's connector and process list.
  const std::vector<Case> cases = {
      {"observation: a slot does not answer",
       [&] {
         FakeBroker broker;
         broker.answer = [&](int slot, const Json& request) {
           return slot == 2 ? timedOut : replyWith(observationReply(slot, request));
         };
         return causeOf([] { client::serviceObservation(); });
       },
       "service observation, slot 2: no reply within its time limit"},
      {"execution cycle: a slot's transport fails",
       [&] {
         CycleBroker broker;
         const auto cycle = broker.answer;
         broker.answer = [&, cycle](int slot, const Json& request) {
           // The observation requests that come first have no action, so it is read with a
           // default; they go on to the normal answers, and the failure hits only the prepare of
           // slot 1.
           return request.value("action", "") == "prepare" && slot == 1 ? broken : cycle(slot, request);
         };
         return causeOf([] { client::initializeExecutionCycle(); });
       },
       "execution cycle prepare, slot 1: transport failure: peer closed"},
      {"execution cycle: a reply over its bound",
       [&] {
         CycleBroker broker;
         broker.change = [](int, const Json& q, Json& r) {
           if (q["action"] == "assess") r["pad"] = std::string(9000, 'p');
         };
         return causeOf([] { client::initializeExecutionCycle(); });
       },
       "execution cycle assess, slot 0: a reply of "},
      {"installer maintenance: a refusal and its reason",
       [&] {
         FakeBroker broker;
         broker.answer = [](int, const Json&) {
           return replyWith(Json{{"accepted", false}, {"reason", "outOfOrder\nFORGED"}});
         };
         return causeOf([] { client::installerMaintenance(kTransaction, kContext, kChallenge, false); });
       },
       "installer maintenance, slot 0: refused: outOfOrder\\u000aFORGED"},
      {"retirement: a slot not ready",
       [&] {
         RetirementBroker broker;
         broker.change = [](int slot, const Json&, Json& r) {
           if (slot == 2) r["ready"] = false;
         };
         return causeOf([] { client::prepareServiceRetirement(false); });
       },
       "service retirement, slot 2: not ready"},
      {"retirement: a refused request",
       [&] {
         RetirementBroker broker;
         broker.change = [](int slot, const Json&, Json& r) {
           // Replaces the whole reply with a refusal. A recovery waits for a slot that says it is
           // not ready, but a refused request ends it at once, with the broker's reason as the
           // cause.
           if (slot == 1) r = Json{{"accepted", false}, {"reason", "outOfOrder"}};
         };
         return causeOf([] { client::prepareServiceRetirement(true); });
       },
       "service recovery: refused: outOfOrder"},
      {"retirement: a program of the product still runs",
       [&] {
         RetirementBroker broker;
         broker.processes.add(4242, "/opt/x.app/Contents/Library/Helpers/Falvane");
         return causeOf([] { client::prepareServiceRetirement(false); });
       },
       "a program of the product still runs: pid 4242 (/opt/x.app/Contents/Library/Helpers/Falvane)"},
      {"retirement: no process list",
       [&] {
         FakeBroker broker;
         // Set by hand, because a RetirementBroker would bring a readable list of its own. It has
         // to be reset before the row returns, or later rows would look for their processes in a
         // folder that does not exist.
         client::setProcessListRoot("/nonexistent-process-list");
         const std::string cause = causeOf([] { client::prepareServiceRetirement(false); });
         client::setProcessListRoot({});
         return cause;
       },
       "process list: opendir /nonexistent-process-list: No such file or directory"},
      {"cancel probe: no reply",
       [&] {
         FakeBroker broker;
         broker.stepAnswer = [](const Json&) { return BrokerStepOutcome{BrokerCallEnd::timedOut, {}, {}}; };
         return causeOf([] { client::signedCancelProbe(); });
       },
       "cancel probe: no reply within its time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cause = c.cause();
    // Only the beginning is compared, since some causes go on with details the table leaves out,
    // such as the length of the overlong reply.
    EXPECT_TRUE(cause.starts_with(c.expected)) << cause;
  }
}

// ---------------------------------------------------------------------------
// Handshake and cancel probe

Json boundReply(const Json& request) {
  std::string reason = "CONTROL_PLANE_ONLY";
  // A label in the request must come back in the reason together with its evidence digest, as
  // LABEL_BOUND=<hex>:<digest>. The digest is read only in that case, so the tests further down
  // can pass a request that has nothing but the label member.
  if (!request["volumeLabelHex"].get<std::string>().empty()) {
    reason = "CONTROL_PLANE_ONLY_LABEL_BOUND=" + request["volumeLabelHex"].get<std::string>() + ":" +
             request["volumeLabelCapacityEvidenceSHA256"].get<std::string>();
  }
  return Json{{"accepted", true},        {"reason", reason},     {"phase", "BIND"},
              {"sessionID", "s-1"},      {"sequence", 1},        {"journalDigest", std::string(64, 'd')},
              {"trustClass", "PRODUCTION_TRUST"}, {"physicalAuthority", false}, {"productionComplete", false},
              {"ready", false}};
}

TEST(HandshakeTest, BindsTheSyntheticStepUnderThePinnedProfile) {
  FakeBroker broker;
  broker.stepAnswer = [](const Json& request) { return BrokerStepOutcome{BrokerCallEnd::replied, boundReply(request), {}}; };
  ::testing::internal::CaptureStdout();
  client::handshake(false, false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const Json& request = broker.seen[0].request;
  EXPECT_EQ(broker.seen[0].slot, 0);
  EXPECT_EQ(request["profileDigest"], kProfile7FeatureDigest);
  EXPECT_EQ(request["volumeLabelHex"], "");
  // The first step cannot name a session: the broker opens it and returns its id in the reply, and
  // a reply without one is a failure.
  EXPECT_FALSE(request.contains("sessionID"));
  EXPECT_EQ(request["phase"], "BIND");
  // The operation's UUID is made for the run, so the expected line takes it from the request that
  // the fake saw.
  EXPECT_EQ(printed, "v2_signed_xpc=PASS operation=" + request["operationUUID"].get<std::string>() +
                         " phase=BIND physical=false complete=false ready=false\n");
  EXPECT_EQ(broker.invalidated, (std::vector<int>{0}));
}

TEST(HandshakeTest, LabelHandshakeNeedsTheLabelEcho) {
  FakeBroker broker;
  broker.stepAnswer = [](const Json& request) { return BrokerStepOutcome{BrokerCallEnd::replied, boundReply(request), {}}; };
  ::testing::internal::CaptureStdout();
  client::handshake(true, false);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  const Json& request = broker.seen[0].request;
  EXPECT_EQ(request["volumeLabelHex"], "4d4f5256455f54455354");
  EXPECT_EQ(request["volumeLabelCapacityEvidenceSHA256"], kVolumeLabelCapacityEvidenceDigest);
  EXPECT_TRUE(printed.starts_with("v2_signed_label_bind=PASS operation="));

  // The same accepted binding, but with a reason that does not repeat the label. Acceptance alone
  // is not enough, and since nothing may be printed, the pass line has to come after this check.
  broker.stepAnswer = [](const Json& request) {
    Json reply = boundReply(request);
    reply["reason"] = "CONTROL_PLANE_ONLY";
    return BrokerStepOutcome{BrokerCallEnd::replied, reply, {}};
  };
  ::testing::internal::CaptureStdout();
  expectBrokerError([] { client::handshake(true, false); }, V2BrokerErrorCode::bindingDrift);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(HandshakeTest, LifecycleHoldKeepsTheConnectionAfterItsPassLine) {
  FakeBroker broker;
  broker.stepAnswer = [](const Json& request) { return BrokerStepOutcome{BrokerCallEnd::replied, boundReply(request), {}}; };
  ::testing::internal::CaptureStdout();
  // The hold is real time, so this test takes about eight seconds. A steady clock keeps a change
  // of the system time from spoiling the measurement.
  const auto start = std::chrono::steady_clock::now();
  client::handshake(false, true);
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("v2_signed_xpc=PASS operation="));
  EXPECT_GE(held, std::chrono::milliseconds(7900));
  EXPECT_EQ(broker.invalidated, (std::vector<int>{0})) << "closed once, after the hold";
}

TEST(HandshakeTest, AnythingButAControlPlaneBindingFails) {
  struct Case {
    const char* name;
    BrokerStepOutcome outcome;
    std::string errorLine;
  };
  Json refused = boundReply(Json{{"volumeLabelHex", ""}});
  refused["accepted"] = false;
  refused["reason"] = "productionUnavailable";
  Json physical = boundReply(Json{{"volumeLabelHex", ""}});
  physical["ready"] = true;
  Json noSession = boundReply(Json{{"volumeLabelHex", ""}});
  noSession.erase("sessionID");
  // All rows end with the same code, and the error line tells them apart: a refusal gives the
  // broker's reason and a broken connection its message, while a time-out and an accepted reply
  // with unfit contents write nothing. None may print a pass line.
  const std::vector<Case> cases = {
      {"refusal", {BrokerCallEnd::replied, refused, {}}, "V2_SIGNED_XPC_BROKER_REJECT productionUnavailable\n"},
      {"transport", {BrokerCallEnd::transportFailure, Json(), "connection closed"}, "V2_SIGNED_XPC_TRANSPORT_ERROR connection closed\n"},
      {"timeout", {BrokerCallEnd::timedOut, Json(), {}}, ""},
      {"ready", {BrokerCallEnd::replied, physical, {}}, ""},
      {"no session", {BrokerCallEnd::replied, noSession, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.stepAnswer = [&](const Json&) { return c.outcome; };
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    expectBrokerError([] { client::handshake(false, false); }, V2BrokerErrorCode::productionUnavailable);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errorLine);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
}

TEST(CancelProbeTest, PassesOnlyOnTheExactRefusal) {
  struct Case {
    BrokerStepOutcome outcome;
    bool passes;
  };
  // The probe passes when the broker was reached and turned the cancellation down with exactly
  // outOfOrder. Another reason, an acceptance with that same reason, or no reply at all is a
  // failure.
  const std::vector<Case> cases = {
      {{BrokerCallEnd::replied, Json{{"accepted", false}, {"reason", "outOfOrder"}}, {}}, true},
      {{BrokerCallEnd::replied, Json{{"accepted", false}, {"reason", "invalidRequest"}}, {}}, false},
      {{BrokerCallEnd::replied, Json{{"accepted", true}, {"reason", "outOfOrder"}}, {}}, false},
      {{BrokerCallEnd::transportFailure, Json(), "gone"}, false},
      {{BrokerCallEnd::timedOut, Json(), {}}, false},
  };
  for (const Case& c : cases) {
    FakeBroker broker;
    broker.stepAnswer = [&](const Json&) { return c.outcome; };
    ::testing::internal::CaptureStdout();
    if (c.passes) {
      EXPECT_NO_THROW(client::signedCancelProbe());
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "V2_CANCEL_XPC_SELECTOR=PASS physical=false\n");
      const Json& request = broker.seen[0].request;
      EXPECT_EQ(request.size(), 2u);
      // The operation and the session need identifiers of their own; one UUID used for both would
      // fail here. With two members in all, the request holds nothing else.
      EXPECT_NE(request["operationUUID"], request["brokerSession"]);
    } else {
      expectBrokerError([] { client::signedCancelProbe(); }, V2BrokerErrorCode::productionUnavailable);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
  }
}

}  // namespace
}  // namespace morve
