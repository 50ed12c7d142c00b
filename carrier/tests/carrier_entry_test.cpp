// The installed carrier programs refusing what they must refuse, each run as
// the launcher starts them: the failure line, status 79, nothing on standard
// output. Then the broker's replies the rendezvous must not take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "carrier/carrier_rendezvous.h"
#include "carrier/testing/carrier_runs.h"
#include "platform/testing/privileged.h"
#include "platform/testing/test_files.h"
#include "platform/uuid.h"

namespace morve {
namespace {

using namespace carrier_testing;
namespace fs = std::filesystem;

// Checks refusals at two levels. The fixture tests start the bundled programs as separate
// processes: argument lists are built around an identity, runCarrier launches them, and the exit
// status, output and failure word are compared with what the row expects. The later tests stay in
// this process and hand JSON replies straight to CarrierRendezvous, or put a scripted broker link
// behind its connector. Rows mostly differ from an acceptable input in one respect, so the failure
// word shows which check stopped the run. The connector outlives the call that sets it, so the
// test that installs one must clear it again.
class CarrierEntryTest : public ::testing::Test {
 protected:
  // The test process itself has to be root, because most rows run as the session user while others
  // keep root through stayRoot.
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "the refusals need a session user and a root run: needs root";
  }

  // Puts the program path first, then the kind, the identity pairs and the extra arguments.
  // Leaving out `more` gives slot 1; passing an explicit {} gives no slot at all, which is how the
  // peer probe row loses its slot.
  std::vector<std::string> line(const std::string& program, const std::string& kind, const CarrierIdentity& identity,
                                const std::vector<std::string>& more = {"--s4-slot", "1"}) const {
    std::vector<std::string> arguments = {bundle_.helper(program).string(), kind};
    for (const std::string& part : identityPairs(identity)) arguments.push_back(part);
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  // Draws new UUIDs on each call, so no two rows share an operation or a session. The other fields
  // keep their defaults, which the foreign user, group and login rows then change one at a time.
  CarrierIdentity identity(const std::string& mode = "verify") const {
    CarrierIdentity identity{.operation = Uuid::random().lowercase(), .session = Uuid::random().lowercase()};
    identity.mode = mode;
    return identity;
  }

  // googletest builds a new fixture object for each test, so a test that alters its bundle does so
  // on its own object.
  RuntimeBundle bundle_;
};

TEST_F(CarrierEntryTest, EveryRefusalEndsInItsFailureLineAndStatus79) {
  // A file the append phase must not have inherited.
  const std::string forbidden = (bundle_.root() / "forbidden").string();
  // Stays open for the whole test. O_CLOEXEC keeps it from slipping into the other launches by
  // plain inheritance; only the row whose options list it is meant to pass it on.
  const UniqueFd held(::open(forbidden.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(held.valid());
  struct stat status {};
  // Device and inode number together identify the open file whatever its path, and these two
  // numbers are what the append arguments forbid.
  ASSERT_EQ(::fstat(held.get(), &status), 0);
  // Shared by the rows with and without the forbidden file, so that the inherited descriptor is
  // what decides between "fd" and "rendezvous". The socket path names a consumer that this test
  // does not start.
  const std::vector<std::string> appendMore = {
      "--payload-share", "/p", "--control-share", "/c", "--test-socket",
      (bundle_.root() / "tmp/v2-user-carrier-append-none/c").string(), "--test-nonce", Uuid::random().lowercase(),
      "--test-delay-ms", "0", "--test-forbid-dev", std::to_string(status.st_dev), "--test-forbid-ino",
      std::to_string(status.st_ino), "--test-image-path", "/img"};

  // Three identities, each wrong in a single field. All must end in the same word, "session", so a
  // check that skipped one of the fields would show up as a different error.
  CarrierIdentity foreignUser = identity();
  foreignUser.uid = 1234;
  CarrierIdentity foreignGroup = identity();
  foreignGroup.gid = 1234;
  CarrierIdentity foreignSession = identity();
  foreignSession.asid = "1";

  // `error` is the word expected after V2_USER_CARRIER_FAILED. `options` has a default so that
  // ordinary rows can leave it out.
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string error;
    LaunchOptions options = {};
  };
  LaunchOptions asRoot;
  asRoot.stayRoot = true;
  LaunchOptions holding;
  // Holds only the descriptor's number; `held` remains the owner and has to outlive every launch
  // that uses these options.
  holding.inherited = {held.get()};
  // The same program outside a runtime application bundle.
  const fs::path loose = bundle_.root() / "opt/loose/Drisk";
  // The bytes are those of the bundled Drisk, so its place on disk is what the last row tests.
  // Mode 0755 on the folder then lets a user other than root reach the copy.
  testing::copyProgram(bundle_.helper("Drisk").string(), loose);
  ::chmod(loose.parent_path().c_str(), 0755);
  std::vector<std::string> outside = line("Drisk", "--v2-carrier", identity());
  // Only the program path is replaced; the arguments behind it stay those of a well-formed verify
  // run.
  outside[0] = loose.string();
  // The word tells how far a run got. A missing slot ends as "arguments", while slot 4 is present
  // but out of range and ends as "invalid". The rows that end in "rendezvous" matter as
  // counterparts: they show that the same kind of command line gets past the earlier checks when
  // nothing else is wrong.
  const std::vector<Case> cases = {
      {"no kind", {bundle_.helper("Drisk").string()}, "arguments"},
      {"a test kind", line("Falvane", "--test-only-file-backed-vz", identity("write"), appendMore), "arguments"},
      {"a verifier build asked to write", line("Drisk", "--v2-carrier", identity("write")), "arguments"},
      {"a peer probe without its slot", line("Falvane", "--v2-peer-probe", identity(), {}), "arguments"},
      {"slot 4", line("Falvane", "--v2-carrier", identity(), {"--s4-slot", "4"}), "invalid"},
      {"root", line("Falvane", "--v2-carrier", identity()), "root", asRoot},
      {"root in a peer probe", line("Falvane", "--v2-peer-probe", identity()), "root", asRoot},
      {"another user", line("Drisk", "--v2-carrier", foreignUser), "session"},
      {"another group", line("Drisk", "--v2-carrier", foreignGroup), "session"},
      {"another login session", line("Drisk", "--v2-carrier", foreignSession), "session"},
      {"a forbidden open file", line("Falvane", "--append-captured-vz", identity("write"), appendMore), "fd",
       holding},
      // Without the forbidden file the same phase passes its identity check
      // and fails only where its consumer socket is missing.
      {"the same phase without it", line("Falvane", "--append-captured-vz", identity("write"), appendMore),
       "rendezvous"},
      // The identity check passes; no broker daemon listens here.
      {"no broker", line("Drisk", "--v2-carrier", identity()), "rendezvous"},
      // Its broker cannot be pinned without the bundle it belongs to.
      {"a carrier outside its bundle", outside, "signature"},
  };
  // The checks in the loop are non-fatal, so one failing row does not hide the results of those
  // after it.
  for (const Case& c : cases) {
    const CarrierRun run = runCarrier(c.arguments, bundle_.environment(), c.options);
    EXPECT_EQ(run.status, 79) << c.what << ": " << run.err;
    // The newline in the searched text makes the word match to its end, so a longer word starting
    // with "fd" would not pass for "fd". Searching instead of comparing leaves room for other
    // lines on standard error.
    EXPECT_NE(run.err.find("V2_USER_CARRIER_FAILED " + c.error + "\n"), std::string::npos) << c.what << ": "
                                                                                            << run.err;
    EXPECT_EQ(run.out, "") << c.what;
  }
}

// A daemon file in the bundle that is not the signed one is never trusted.
TEST_F(CarrierEntryTest, ABundleWhoseDaemonIsNotTheSignedOneIsRefusedAsSignature) {
  // Append mode keeps the daemon's content and adds seven bytes, so the file is present but its
  // bytes differ. The unnamed stream closes at the end of the statement, which puts the change on
  // disk before the launch.
  std::ofstream(bundle_.daemon(), std::ios::app) << "changed";
  std::vector<std::string> arguments = {bundle_.helper("Drisk").string(), "--v2-carrier"};
  CarrierIdentity identity{.operation = Uuid::random().lowercase(), .session = Uuid::random().lowercase()};
  identity.mode = "verify";
  for (const std::string& part : identityPairs(identity)) arguments.push_back(part);
  // The order is the one line() uses, but with slot 0 in place of its default 1.
  arguments.insert(arguments.end(), {"--s4-slot", "0"});
  const CarrierRun run = runCarrier(arguments, bundle_.environment());
  EXPECT_EQ(run.status, 79) << run.err;
  // The "no broker" row above runs the same program and kind in an unchanged bundle and ends in
  // "rendezvous"; the changed daemon turns that into "signature".
  EXPECT_NE(run.err.find("V2_USER_CARRIER_FAILED signature\n"), std::string::npos) << run.err;
}

// Inequality alone would still hold if the two programs were installed under each other's names.
// The marker text inside each file ties the name to its build.
TEST_F(CarrierEntryTest, TheTwoBuildsAreDifferentFiles) {
  EXPECT_NE(testing::fileText(bundle_.helper("Falvane")), testing::fileText(bundle_.helper("Drisk")));
  EXPECT_NE(testing::fileText(bundle_.helper("Falvane")).find("MORVE_CARRIER_BUILD=Falvane"), std::string::npos);
  EXPECT_NE(testing::fileText(bundle_.helper("Drisk")).find("MORVE_CARRIER_BUILD=Drisk"), std::string::npos);
}

// The broker's reply to a registration, as the carrier checks it.
TEST(CarrierRendezvousReply, OnlyTheContractsAcceptedReplyIsTaken) {
  // Stands for the registration that was sent; a reply has to repeat both of its UUIDs.
  const Json record = {{"operation_uuid", "123e4567-e89b-42d3-a456-426614174000"},
                       {"broker_session_uuid", "9f1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a10"}};
  Json roots = Json::object();
  roots["dcp_0000"] = "/srv/a";
  // The baseline that must be taken. The rows below alter one key of it each, so a refusal can be
  // put down to that key.
  const Json accepted = {{"accepted", true},
                         {"physical_authority", false},
                         {"reason", "CARRIER_BOUND_NO_FD_AUTHORITY"},
                         {"operation_uuid", record.at("operation_uuid")},
                         {"broker_session_uuid", record.at("broker_session_uuid")},
                         {"payload_tag", "morve_payload"},
                         {"source_share_digest", std::string(64, '3')},
                         {"payload_roots", roots},
                         {"control_path", "/srv/control"},
                         {"rendezvous_nonce", "0f6e3d2c-1b2a-4938-8a7b-6c5d4e3f2a1b"}};
  Json many = Json::object();
  // Gives the keys dcp_1000 to dcp_1063, 64 in all. None of them equals dcp_9999, so adding that
  // one makes exactly 65.
  for (int i = 0; i < 64; ++i) many["dcp_" + std::to_string(1000 + i)] = "/srv";
  Json tooMany = many;
  tooMany["dcp_9999"] = "/srv";
  // Works on a copy, leaving the baseline intact for the next row. A discarded value means "remove
  // the key"; null could not serve for that, since it is a JSON value that would leave the key in
  // place.
  auto changed = [&](const char* key, const Json& value) {
    Json reply = accepted;
    if (value.is_discarded()) {
      reply.erase(key);
    } else {
      reply[key] = value;
    }
    return reply;
  };
  const Json absent = Json(Json::value_t::discarded);
  struct Case {
    const char* what;
    Json reply;
    bool taken;
  };
  // The rows sit on both sides of each limit: 0 and 64 roots pass and 65 do not, and digests of 63
  // and 65 characters fail around the accepted 64. Types count too, so the text "true" is not the
  // boolean, and a missing physical_authority is not read as false. The upper-case UUID shows that
  // the operation is compared as text.
  const std::vector<Case> cases = {
      {"the accepted reply", accepted, true},
      {"64 roots", changed("payload_roots", many), true},
      {"not accepted", changed("accepted", false), false},
      {"accepted as text", changed("accepted", "true"), false},
      {"no physical authority key", changed("physical_authority", absent), false},
      {"physical authority", changed("physical_authority", true), false},
      {"the operation in upper case", changed("operation_uuid", "123E4567-E89B-42D3-A456-426614174000"), false},
      {"another session", changed("broker_session_uuid", "9f1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a11"), false},
      {"another tag", changed("payload_tag", "morve_control"), false},
      {"a digest of 63 bytes", changed("source_share_digest", std::string(63, '3')), false},
      {"a digest of 65 bytes", changed("source_share_digest", std::string(65, '3')), false},
      {"no roots (a lent source's plan, which the machine's share judges)", changed("payload_roots", Json::object()),
       true},
      {"65 roots", changed("payload_roots", tooMany), false},
      {"a root path that is no text", changed("payload_roots", Json{{"dcp_0000", 3}}), false},
      {"no control path", changed("control_path", absent), false},
      {"a nonce that is no UUID", changed("rendezvous_nonce", "nonce"), false},
      {"no nonce", changed("rendezvous_nonce", absent), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CarrierRendezvous::registrationReplyAccepted(c.reply, record), c.taken) << c.what;
  }

  // A probe answer carries no payload tag, roots, control path or nonce, and has a reason of its
  // own.
  const Json probeAnswer = {{"accepted", true},
                            {"reason", "SIGNED_USER_PEER_BOUND_NO_AUTHORITY"},
                            {"physical_authority", false},
                            {"operation_uuid", record.at("operation_uuid")},
                            {"broker_session_uuid", record.at("broker_session_uuid")}};
  EXPECT_TRUE(CarrierRendezvous::probeReplyAccepted(probeAnswer, record));
  // All else being equal, the registration's reason must fail here, so that one kind of reply
  // cannot stand in for the other.
  Json registrationReason = probeAnswer;
  registrationReason["reason"] = "CARRIER_BOUND_NO_FD_AUTHORITY";
  EXPECT_FALSE(CarrierRendezvous::probeReplyAccepted(registrationReason, record));
  Json authority = probeAnswer;
  authority["physical_authority"] = true;
  EXPECT_FALSE(CarrierRendezvous::probeReplyAccepted(authority, record));
}

// The peer probe through a broker link that answers as told: one question,
// the connection invalidated on every way out.
TEST(CarrierPeerProbe, AcceptsOnlyTheProbeAnswerAndAlwaysLetsTheConnectionGo) {
  struct Link : CarrierBrokerLink {
    Json answer;
    // Points at a flag in the test's loop, because the link is handed over as a unique_ptr and may
    // be destroyed before the flag is read.
    bool* invalidated;
    // Checks the question, then answers it. The two UUIDs are copied from the request because they
    // are random and the table of answers cannot know them.
    Json call(std::string_view method, const Json& record, std::span<const int> descriptors,
              std::chrono::milliseconds) override {
      EXPECT_EQ(method, "probeCarrier");
      EXPECT_TRUE(descriptors.empty());
      EXPECT_FALSE(record.contains("role"));
      // A null answer plays the broker that fails to reply: the call ends in an exception instead
      // of a refusal.
      if (answer.is_null()) throw CarrierError(CarrierErrorCode::rendezvous);
      Json reply = answer;
      reply["operation_uuid"] = record.at("operation_uuid");
      reply["broker_session_uuid"] = record.at("broker_session_uuid");
      return reply;
    }
    bool peerGone() override { return false; }
    void invalidate() override { *invalidated = true; }
  };
  CarrierOptions options;
  options.binding.operationUUID = Uuid::random();
  options.binding.brokerSessionUUID = Uuid::random();
  options.binding.targetDigest = options.binding.targetGeneration = std::string(64, 'e');
  options.binding.profileDigest = options.binding.manifestDigest = std::string(64, 'e');
  // Covers an accepted answer, a refusal and a call that throws; the flag must be set after all
  // three.
  for (const auto& [answer, passes] : std::vector<std::pair<Json, bool>>{
           {Json{{"accepted", true}, {"reason", "SIGNED_USER_PEER_BOUND_NO_AUTHORITY"}, {"physical_authority", false}},
            true},
           {Json{{"accepted", false}, {"reason", "untrustedPeer"}, {"physical_authority", false}}, false},
           {Json(), false}}) {
    bool invalidated = false;
    setCarrierBrokerConnector([&] {
      auto link = std::make_unique<Link>();
      link->answer = answer;
      link->invalidated = &invalidated;
      return link;
    });
    if (passes) {
      EXPECT_NO_THROW(CarrierRendezvous::probe(options));
    } else {
      EXPECT_THROW(CarrierRendezvous::probe(options), CarrierError);
    }
    EXPECT_TRUE(invalidated);
  }
  // The last connector captured loop variables by reference, and those are gone by now. Clearing
  // it keeps later code in this process from calling into them.
  setCarrierBrokerConnector({});
}

}  // namespace
}  // namespace morve
