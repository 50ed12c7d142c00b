// The writer carrier's source borrow against a stand-in source reader: the
// reader's process and signature are checked before anything is sent, and
// only a read-only descriptor with exactly the expected binding is taken.
// Both sides run as an ordinary user from the installed bundle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "carrier/testing/carrier_runs.h"
#include "carrier/testing/source_borrow_peer.h"
#include "platform/clock.h"
#include "platform/testing/privileged.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace carrier_testing;
using namespace std::chrono_literals;

// Sixty-four lower-case characters, handed both to the reader and to the access record so that the
// two agree unless a test changes one of them.
const std::string kIdentity(64, '4');
const std::string kGeneration(64, '5');
const std::string kOperation = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// A borrow needs the steps in order: reader() starts the lending process, readerSocket() waits
// until it listens, access() names its socket and pid, and borrow() runs the client on that record
// and returns what it printed.
class SourceBorrowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "the borrow runs as another user: needs root";
    source_ = bundle_.root() / "tmp/source.img";
    // The temporary stream closes at the end of the statement, so all 1 << 20 = 1048576 bytes are
    // written before anyone opens the file. access() states the same number as the capacity.
    std::ofstream(source_) << std::string(1 << 20, 'S');
    // The reader's own file: it may open it read-write too (and must not lend it so).
    ASSERT_EQ(::chown(source_.c_str(), kCarrierUser, kCarrierUser), 0);
    ::chmod(source_.c_str(), 0644);
  }

  // The access record the control folder would hold.
  Json access(const std::string& socket, pid_t reader, const std::string& identity = kIdentity) const {
    return Json{{"borrowSocket", socket},     {"sourceIdentity", identity}, {"sourceGeneration", kGeneration},
                {"readerPID", reader},        {"capacity", 1 << 20},        {"rdev", 0},
                {"scope", "OWNED_FILE"},      {"ownedPath", source_.string()}};
  }

  // Only standard output comes back, not the exit status, so the tests tell outcomes apart by the
  // exact line printed.
  std::string borrow(const Json& record) {
    LaunchOptions options;
    options.login.reset();
    const CarrierRun run = runCarrier({bundle_.helper("Falvane").string(), record.dump(), kOperation,
                                       std::string(64, 'c'), std::string(64, 'd')},
                                      bundle_.environment(), options);
    return run.out;
  }

  // The reader's socket once it listens.
  std::string readerSocket() const {
    // After 20 seconds without a socket the result is an empty string, which callers must check
    // before building a record from it.
    const std::uint64_t deadline = uptimeMilliseconds() + 20000;
    while (uptimeMilliseconds() < deadline) {
      for (const auto& entry : fs::directory_iterator(bundle_.root() / "tmp")) {
        // The folder may exist before the socket in it does, so both are required.
        if (entry.path().filename().string().starts_with("morve-source-borrow-") && fs::exists(entry.path() / "s")) {
          return (entry.path() / "s").string();
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  std::unique_ptr<LaunchedCarrier> reader(const std::string& identity, const char* mode) {
    // A reader killed before it cleaned up leaves its folder behind.
    for (const auto& entry : fs::directory_iterator(bundle_.root() / "tmp")) {
      // readerSocket() takes the first matching folder it meets, so a leftover one could send the
      // client to a socket nobody serves.
      if (entry.path().filename().string().starts_with("morve-source-borrow-")) fs::remove_all(entry.path());
    }
    LaunchOptions options;
    options.login.reset();
    // Returned while still running, because the access record needs its pid. The test then waits
    // for it or kills it.
    return std::make_unique<LaunchedCarrier>(
        std::vector<std::string>{bundle_.sourceReader().string(), std::to_string(kCarrierUser), "Falvane",
                                 identity, kGeneration, source_.string(), mode},
        bundle_.environment(), options);
  }

  RuntimeBundle bundle_{{{"Falvane", MORVE_TEST_BORROW_CLIENT}}, {.sourceReader = MORVE_TEST_HATHEL_PEER}};
  fs::path source_;
};

TEST_F(SourceBorrowTest, TheSignedReaderLendsOneReadOnlySource) {
  auto served = reader(kIdentity, "ro");
  const std::string socket = readerSocket();
  ASSERT_FALSE(socket.empty());
  EXPECT_EQ(borrow(access(socket, served->pid())), "BORROWED mode=0 size=1048576\n");
  // A reader that has lent once ends by itself, so this waits without a kill.
  EXPECT_EQ(served->wait().out, "RESULT lent\n");
}

TEST_F(SourceBorrowTest, RefusesAReaderThatIsNotTheOneNamedOrLendsTheWrongDescriptor) {
  {
    auto served = reader(kIdentity, "ro");
    const std::string socket = readerSocket();
    ASSERT_FALSE(socket.empty());
    // The socket is the right one and only the pid is off.
    EXPECT_EQ(borrow(access(socket, served->pid() + 100000)), "FAILED signature\n") << "another pid";
    served->kill(SIGKILL);
  }
  {
    auto served = reader(kIdentity, "rw");
    const std::string socket = readerSocket();
    ASSERT_FALSE(socket.empty());
    EXPECT_EQ(borrow(access(socket, served->pid())), "FAILED fd\n") << "a read-write source";
    served->kill(SIGKILL);
  }
  {
    // The same upper-case value goes to the reader and to the record, so the refusal comes from
    // its form and not from a mismatch.
    const std::string upper(64, 'A');
    auto served = reader(upper, "ro");
    const std::string socket = readerSocket();
    ASSERT_FALSE(socket.empty());
    EXPECT_EQ(borrow(access(socket, served->pid(), upper)), "FAILED fd\n") << "an identity of another form";
    served->kill(SIGKILL);
  }
  {
    // Listening at the right place with the right pid, but not the reader.
    SourceBorrowPeer impostor(bundle_.root() / "tmp");
    const VerifiedCodeManifest manifest =
        VerifiedCodeManifest::load(bundle_.root() / "var/lib/morve/code-manifest.json",
                                   loadCodeVerifyingKey(bundle_.root() / "usr/share/morve/code-verifying-key.json"));
    const UniqueFd source(::open(source_.c_str(), O_RDONLY | O_CLOEXEC));
    // borrow() blocks until the client ends, so the impostor has to serve from a second thread.
    std::thread serving([&] {
      impostor.serveOne(kCarrierUser, bundle_.helper("Falvane"), "Falvane", manifest,
                        {.sourceIdentity = kIdentity, .sourceGeneration = kGeneration, .rdev = 0,
                         .capacity = 1 << 20, .device = false},
                        source.get());
    });
    // The impostor lives in this test process, so the pid in the record is truthful and the
    // refusal must rest on something else. An EXPECT lets the test go on to the join.
    EXPECT_EQ(borrow(access(impostor.socketPath(), ::getpid())), "FAILED signature\n") << "an impostor";
    // The thread uses the impostor, manifest and descriptor by reference, so it must finish before
    // they go out of scope.
    serving.join();
  }
  const std::string prefix = (bundle_.root() / "tmp/morve-source-borrow-").string();
  // Padded to exactly 104 bytes: a prefix of 40 gets 64 more. The prefix must not be longer than
  // 104, or the unsigned subtraction wraps.
  const std::string longPath = prefix + std::string(104 - prefix.size(), 'x');
  EXPECT_EQ(borrow(access(longPath, 1)), "FAILED fd\n") << "a socket path of 104 bytes";
  EXPECT_EQ(borrow(access("/run/elsewhere/s", 1)), "FAILED fd\n") << "outside the borrow folder";
  Json noCapacity = access(prefix + "x/s", 1);
  noCapacity["capacity"] = 0;
  EXPECT_EQ(borrow(noCapacity), "FAILED fd\n");
  Json widePid = access(prefix + "x/s", 1);
  // 2^32 does not fit a 32-bit pid and would become 0 if cut to its low 32 bits.
  widePid["readerPID"] = 4294967296ll;
  EXPECT_EQ(borrow(widePid), "FAILED fd\n");
}

}  // namespace
}  // namespace morve
