// The source reader's session over an owned image file, as the preparation
// runner meets it: its start-up line, its request stream read strictly a
// byte at a time, its replies, its borrow socket's private folder and the
// socket's end with the run. Runs as whatever user runs the tests.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/testing/process_resources.h"
#include "platform/testing/temporary_system_root.h"
#include "platform/testing/test_files.h"
#include "platform/unique_fd.h"
#include "source-reader/tests/hathel_process.h"

namespace morve::hathel {
namespace {

namespace fs = std::filesystem;
using testing::HathelProcess;

class SourceSession : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.makeFolders("/tmp", 01777);
    program_ = root_ / (std::string(kApplicationBundleLocation) + "/Contents/Helpers/" +
                        std::string(kSourceReaderInHelpers));
    morve::testing::copyProgram(MORVE_TEST_HATHEL, program_);
    image_ = root_ / "image.img";
    std::ofstream(image_) << std::string(1 << 16, 'S');
    socket_ = (root_ / "tmp/morve-source-borrow-t1/s").string();
  }

  Json config() const {
    return Json{{"scope", "OWNED_FILE"},      {"source", image_.string()},
                {"borrowSocket", socket_},    {"stableIdentity", std::string(64, 'a')},
                {"generation", std::string(64, 'b')}};
  }

  std::unique_ptr<HathelProcess> start(const Json& configuration, std::vector<std::string> extra = {}) {
    const fs::path file = root_ / "config.json";
    std::ofstream(file, std::ios::trunc) << configuration.dump();
    std::vector<std::string> arguments = {program_.string(), file.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return std::make_unique<HathelProcess>(std::vector<std::string>{}, arguments,
                                           std::vector<std::string>{"MORVE_SYSROOT=" + root_.path().string()});
  }

  // A borrower connected to the reader's socket (invalid when it could not).
  UniqueFd borrower() const {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) client.reset();
    return client;
  }

  // Waits until the reader has closed `client`, then releases it: all it
  // logged to its end.
  static std::string afterTheBorrower(HathelProcess& reader, const UniqueFd& client) {
    char byte = 0;
    while (::read(client.get(), &byte, 1) > 0) {
    }
    reader.send("{\"action\":\"release\"}\n");
    EXPECT_EQ(reader.line(), "{\"masterClosed\":true,\"state\":\"SOURCE_CLOSED\"}");
    EXPECT_EQ(reader.wait(), 0);
    return reader.errorText();
  }

  // A started reader, its start-up line read.
  std::unique_ptr<HathelProcess> started(const Json& configuration) {
    auto reader = start(configuration);
    const Json first = reader->json();
    EXPECT_EQ(first.value("state", ""), "SOURCE_CAPTURED_READONLY") << first.dump();
    return reader;
  }

  morve::testing::TemporarySystemRoot root_;
  fs::path program_;
  fs::path image_;
  std::string socket_;
};

TEST_F(SourceSession, StartsWithOneLineOfTheCapturedImageAndEndsWithItsInput) {
  auto reader = start(config());
  const std::optional<std::string> first = reader->line();
  ASSERT_TRUE(first);
  std::string escaped;
  for (const char c : socket_) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  EXPECT_EQ(*first, "{\"borrowSocket\":\"" + escaped + "\",\"capacity\":65536,\"kernelReadOnly\":true,\"pid\":" +
                        std::to_string(reader->pid()) + ",\"rdev\":0,\"state\":\"SOURCE_CAPTURED_READONLY\"}");
  struct stat socketStatus {}, folderStatus {};
  ASSERT_EQ(::lstat(socket_.c_str(), &socketStatus), 0);
  EXPECT_TRUE(S_ISSOCK(socketStatus.st_mode));
  EXPECT_EQ(socketStatus.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(fs::path(socket_).parent_path().c_str(), &folderStatus), 0);
  EXPECT_EQ(folderStatus.st_mode & 07777, 0700u);

  reader->send("{\"action\":\"status\"}\n{\"action\":\"status\"}\n");
  EXPECT_EQ(reader->line(), "{\"kernelReadOnly\":true,\"masterAlive\":true,\"state\":\"SOURCE_AVAILABLE\"}");
  EXPECT_EQ(reader->line(), "{\"kernelReadOnly\":true,\"masterAlive\":true,\"state\":\"SOURCE_AVAILABLE\"}");
  reader->closeInput();
  EXPECT_EQ(reader->line(), std::nullopt);
  EXPECT_EQ(reader->wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
  EXPECT_FALSE(fs::exists(fs::path(socket_).parent_path()));
}

TEST_F(SourceSession, ReleaseClosesTheSourceAndALaterBorrowerCannotConnect) {
  auto reader = started(config());
  reader->send("{\"action\":\"release\"}\n");
  EXPECT_EQ(reader->line(), "{\"masterClosed\":true,\"state\":\"SOURCE_CLOSED\"}");
  EXPECT_EQ(reader->wait(), 0);
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_.data(), socket_.size());
  EXPECT_NE(::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(client);
}

// A borrower refused at the socket leaves a trace: the reader's log names
// the refusal (here root, which is never lent the source).
TEST_F(SourceSession, ARefusedBorrowerLeavesTheRefusalInTheLog) {
  auto reader = started(config());
  const UniqueFd client = borrower();
  ASSERT_TRUE(client.valid());
  // The reader closes the connection once it has refused it.
  const std::string errors = afterTheBorrower(*reader, client);
  EXPECT_NE(errors.find("BORROW_REFUSED rejected(\"BORROW_UID\")"), std::string::npos) << errors;
}

// A borrower the reader cannot take in for want of a descriptor leaves the
// accept's errno in the log, said once however often it is tried; once a
// descriptor is free again the same borrower is taken in (and refused), and
// the log says how many accepts failed before. Those are few for the time
// the reader went without: it pauses between tries rather than spinning
// (a spinning loop makes thousands in the hold below; the bound is one try
// per 10 ms of the whole run, so a slower machine only makes fewer).
TEST_F(SourceSession, AnAcceptThatFailsIsLoggedOnceWithItsErrno) {
  auto reader = started(config());
  rlimit before{};
  ASSERT_EQ(::prlimit(reader->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const std::uint64_t heldFrom = uptimeMilliseconds();
  ASSERT_TRUE(morve::testing::leaveFreeDescriptors(reader->pid(), 0));

  const UniqueFd client = borrower();
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(reader->errorsUntil("BORROW_ACCEPT_FAILED accept4: EMFILE (Too many open files)\n"))
      << reader->errorText();
  // Long enough for a spinning loop to show; nothing waits on it being so.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::prlimit(reader->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  const std::string errors = afterTheBorrower(*reader, client);
  const std::uint64_t heldFor = uptimeMilliseconds() - heldFrom;
  const std::size_t first = errors.find("BORROW_ACCEPT_FAILED");
  EXPECT_EQ(errors.find("BORROW_ACCEPT_FAILED", first + 1), std::string::npos) << errors;
  EXPECT_NE(errors.find("BORROW_REFUSED rejected(\"BORROW_UID\")", first), std::string::npos) << errors;

  const std::string resumed = "BORROW_ACCEPT_RESUMED after ";
  const std::size_t at = errors.find(resumed, first);
  ASSERT_NE(at, std::string::npos) << errors;
  EXPECT_EQ(errors.find(resumed, at + 1), std::string::npos) << errors;
  const std::uint64_t failedAccepts = std::stoull(errors.substr(at + resumed.size()));
  EXPECT_GE(failedAccepts, 1u);
  EXPECT_LE(failedAccepts, 1 + heldFor / 10) << "held " << heldFor << " ms\n" << errors;
}

// What the runner writes is read strictly: a line whole, in UTF-8, within
// 65536 bytes; anything else ends the session with status 2.
TEST_F(SourceSession, TheRequestStreamIsReadByWholeBoundedUtf8Lines) {
  const std::string status = "{\"action\":\"status\",\"pad\":\"";
  const std::string longest = status + std::string(65536 - status.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), 65536u);
  const struct {
    const char* what;
    std::string input;
    const char* expected;  // the last line
    int exitStatus;
  } cases[] = {
      {"a request of exactly 65536 bytes", longest + "\n",
       "{\"kernelReadOnly\":true,\"masterAlive\":true,\"state\":\"SOURCE_AVAILABLE\"}", 0},
      {"65537 bytes", longest + "x\n", "{\"diagnostic\":\"rejected(\\\"RPC_BOUND\\\")\",\"state\":\"DEFER_OR_REJECT\"}", 2},
      {"input ending inside a line", "{\"action\":\"status\"}",
       "{\"diagnostic\":\"rejected(\\\"RPC_PARTIAL_EOF\\\")\",\"state\":\"DEFER_OR_REJECT\"}", 2},
      {"bad UTF-8", "{\"action\":\"st\xc3\x28tus\"}\n",
       "{\"diagnostic\":\"rejected(\\\"RPC_UTF8\\\")\",\"state\":\"DEFER_OR_REJECT\"}", 2},
      {"an empty line", "\n", "{\"diagnostic\":\"rejected(\\\"RPC_OBJECT\\\")\",\"state\":\"DEFER_OR_REJECT\"}", 2},
      {"an array", "[1]\n", "{\"diagnostic\":\"rejected(\\\"RPC_OBJECT\\\")\",\"state\":\"DEFER_OR_REJECT\"}", 2},
      {"an unknown action", "{\"action\":\"format\"}\n",
       "{\"diagnostic\":\"rejected(\\\"RPC_ACTION\\\")\",\"state\":\"SOURCE_UNAVAILABLE\"}", 0},
      {"no action", "{}\n", "{\"diagnostic\":\"rejected(\\\"RPC_ACTION\\\")\",\"state\":\"SOURCE_UNAVAILABLE\"}", 0},
      {"a preparation member of another name", "{\"action\":\"inspect\",\"preparation\":{\"memory\":1}}\n",
       "{\"diagnostic\":\"rejected(\\\"PREPARATION_KEY\\\")\",\"state\":\"SOURCE_UNAVAILABLE\"}", 0},
      // The machine cannot be made without its guest: the session ends as
      // after any failed action.
      {"an inspection without a kernel", "{\"action\":\"inspect\",\"preparation\":\"ignored\"}\n",
       "{\"diagnostic\":\"rejected(\\\"INSPECTION_GUEST_MISSING\\\")\",\"state\":\"SOURCE_UNAVAILABLE\"}", 0},
  };
  for (const auto& c : cases) {
    auto reader = started(config());
    reader->send(c.input);
    reader->closeInput();
    std::optional<std::string> last;
    while (const std::optional<std::string> next = reader->line()) last = next;
    EXPECT_EQ(last, std::optional<std::string>(c.expected)) << c.what;
    EXPECT_EQ(reader->wait(), c.exitStatus) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_))) << c.what;
  }
}

TEST_F(SourceSession, AnActionAfterAFailedOneIsNeverServed) {
  auto reader = started(config());
  reader->send("{\"action\":\"format\"}\n{\"action\":\"status\"}\n");
  EXPECT_EQ(reader->line(), "{\"diagnostic\":\"rejected(\\\"RPC_ACTION\\\")\",\"state\":\"SOURCE_UNAVAILABLE\"}");
  EXPECT_EQ(reader->line(), std::nullopt);
  EXPECT_EQ(reader->wait(), 0);
}

TEST_F(SourceSession, AnImageThatChangedSinceCaptureIsReportedAndTheSessionEnds) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* code;
  } cases[] = {
      {"grown", [](const fs::path& image) { std::ofstream(image, std::ios::app) << "more"; },
       "SOURCE_REMOVED_OR_REPLACED"},
      {"replaced by a file of the same size",
       [](const fs::path& image) {
         fs::rename(image, image.string() + ".old");
         std::ofstream(image) << std::string(1 << 16, 'T');
       },
       "SOURCE_REMOVED_OR_REPLACED"},
      {"touched only", [](const fs::path& image) { fs::last_write_time(image, fs::file_time_type::clock::now()); },
       nullptr},
  };
  for (const auto& c : cases) {
    std::ofstream(image_, std::ios::trunc) << std::string(1 << 16, 'S');
    auto reader = started(config());
    c.change(image_);
    reader->send("{\"action\":\"status\"}\n");
    const Json reply = reader->json();
    if (c.code == nullptr) {
      EXPECT_EQ(reply.value("state", ""), "SOURCE_AVAILABLE") << c.what;
    } else {
      EXPECT_EQ(reply.value("diagnostic", ""), std::string("rejected(\"") + c.code + "\")") << c.what;
    }
    reader->closeInput();
    EXPECT_EQ(reader->wait(), 0) << c.what;
  }
}

TEST_F(SourceSession, StartUpRefusalsLeaveNothingBehind) {
  const fs::path link = root_ / "link.img";
  fs::create_symlink(image_, link);
  const std::string prefix = (root_ / "tmp/morve-source-borrow-").string();
  struct Case {
    const char* what;
    std::function<Json()> configuration;
    const char* diagnostic;
  };
  const std::vector<Case> cases = {
      {"no scope", [&] { Json c = config(); c.erase("scope"); return c; }, "rejected(\"SCOPE\")"},
      {"a scope of neither kind", [&] { Json c = config(); c["scope"] = "PHYSICAL"; return c; }, "rejected(\"SCOPE\")"},
      {"no image", [&] { Json c = config(); c.erase("source"); return c; }, "rejected(\"CONFIG_source\")"},
      {"no socket", [&] { Json c = config(); c.erase("borrowSocket"); return c; },
       "rejected(\"BORROW_SOCKET_SCOPE\")"},
      {"a socket that is no text", [&] { Json c = config(); c["borrowSocket"] = 7; return c; },
       "rejected(\"BORROW_SOCKET_SCOPE\")"},
      {"a device path", [&] { Json c = config(); c["source"] = "/dev/sdb"; return c; },
       "rejected(\"OWNED_FILE_NO_DEVICE\")"},
      {"a symbolic link", [&] { Json c = config(); c["source"] = link.string(); return c; },
       "rejected(\"OWNED_SOURCE_REGULAR_FILE\")"},
      {"a socket path of 104 bytes",
       [&] { Json c = config(); c["borrowSocket"] = prefix + "f/" + std::string(104 - prefix.size() - 2, 's'); return c; },
       "rejected(\"BORROW_SOCKET_SCOPE\")"},
      {"a socket path outside the prefix", [&] { Json c = config(); c["borrowSocket"] = (root_ / "tmp/s").string(); return c; },
       "rejected(\"BORROW_SOCKET_SCOPE\")"},
      {"a socket path two folders deep",
       [&] { Json c = config(); c["borrowSocket"] = prefix + "a/b/s"; return c; }, "rejected(\"BORROW_SOCKET_SCOPE\")"},
  };
  for (const Case& c : cases) {
    auto reader = start(c.configuration());
    const Json line = reader->json();
    EXPECT_EQ(line.value("state", ""), "DEFER_OR_REJECT") << c.what;
    EXPECT_EQ(line.value("diagnostic", ""), c.diagnostic) << c.what;
    EXPECT_EQ(reader->wait(), 2) << c.what;
  }
  for (const auto& entry : fs::directory_iterator(root_ / "tmp")) ADD_FAILURE() << "left behind: " << entry.path();

  auto noArgument = std::make_unique<HathelProcess>(std::vector<std::string>{},
                                                    std::vector<std::string>{program_.string()},
                                                    std::vector<std::string>{});
  EXPECT_EQ(noArgument->line(), "{\"diagnostic\":\"rejected(\\\"ARGUMENTS\\\")\",\"state\":\"DEFER_OR_REJECT\"}");
  EXPECT_EQ(noArgument->wait(), 2);
  auto twoArguments = start(config(), {"more"});
  EXPECT_EQ(twoArguments->line(), "{\"diagnostic\":\"rejected(\\\"ARGUMENTS\\\")\",\"state\":\"DEFER_OR_REJECT\"}");
  EXPECT_EQ(twoArguments->wait(), 2);
  for (const std::string& text : {std::string("not json"), std::string("[1,2]")}) {
    const fs::path file = root_ / "config.json";
    std::ofstream(file, std::ios::trunc) << text;
    HathelProcess reader({}, {program_.string(), file.string()}, {"MORVE_SYSROOT=" + root_.path().string()});
    EXPECT_EQ(reader.json().value("state", ""), "DEFER_OR_REJECT") << text;
    EXPECT_EQ(reader.wait(), 2) << text;
  }
}

// An image's identity and generation are only what a borrower must name:
// a configuration that names neither, or names them as no text, starts (a
// borrower naming none then matches it). Nor does the start read the
// inspection's settings.
TEST_F(SourceSession, StartsWithoutAnIdentityOrGenerationToName) {
  const std::vector<std::function<void(Json&)>> changes = {
      [](Json& c) { c.erase("stableIdentity"); },
      [](Json& c) { c.erase("generation"); },
      [](Json& c) {
        c.erase("stableIdentity");
        c.erase("generation");
      },
      [](Json& c) {
        c["stableIdentity"] = 7;
        c["generation"] = nullptr;
      },
      [](Json& c) { c["kernel"] = 5; },
  };
  for (std::size_t index = 0; index < changes.size(); ++index) {
    Json configuration = config();
    changes[index](configuration);
    auto reader = start(configuration);
    const Json line = reader->json();
    EXPECT_EQ(line.value("state", ""), "SOURCE_CAPTURED_READONLY") << configuration.dump();
    reader->closeInput();
    EXPECT_EQ(reader->wait(), 0) << configuration.dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_))) << index;
  }
}

// A run killed before it cleaned up leaves its socket; the next run with the
// same path starts. A live reader's socket, or a file that is no socket,
// stays, and the second run is refused.
TEST_F(SourceSession, ALeftoverSocketDoesNotFailTheNextRunButALiveOneDoes) {
  {
    auto killed = started(config());
    ::kill(killed->pid(), SIGKILL);
    killed->wait();
  }
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket_)));
  auto next = started(config());
  auto rival = start(config());
  EXPECT_EQ(rival->json().value("diagnostic", ""), "rejected(\"BORROW_LISTEN\")");
  EXPECT_EQ(rival->wait(), 2);
  next->closeInput();
  EXPECT_EQ(next->wait(), 0);

  fs::create_directories(fs::path(socket_).parent_path());
  fs::permissions(fs::path(socket_).parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(socket_) << "a file";
  auto refused = start(config());
  EXPECT_EQ(refused->json().value("diagnostic", ""), "rejected(\"BORROW_LISTEN\")");
  EXPECT_EQ(refused->wait(), 2);
  fs::remove(socket_);
  fs::permissions(fs::path(socket_).parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  auto open = start(config());
  EXPECT_EQ(open->json().value("diagnostic", ""), "rejected(\"BORROW_SOCKET_SCOPE\")") << "a folder others may enter";
  EXPECT_EQ(open->wait(), 2);
}

}  // namespace
}  // namespace morve::hathel
