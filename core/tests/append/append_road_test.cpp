// The append dispatcher driven through its phases by stand-in consumer
// processes that print guest-form transcripts: over an owned image file
// (no privileges) and over a captured loop-device stick (root).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/append/append_cancel_gate.h"
#include "core/append/append_dispatcher.h"
#include "core/append/append_recovery.h"
#include "core/model/append_phase.h"
#include "core/model/entry_names.h"
#include "core/native/native.h"
#include "core/native/testing/captured_stick.h"
#include "core/tests/append/append_test_support.h"
#include "platform/clock.h"
#include "platform/durable_file.h"
#include "platform/log.h"
#include "platform/testing/privileged.h"
#include "platform/testing/temporary_folder.h"

namespace morve {
namespace {

namespace fs = std::filesystem;
using namespace append_test;
using Code = AppendDispatchErrorCode;
using testing::CapturedStick;
using testing::TemporaryFolder;

[[maybe_unused]] const auto* const kStandIn = ::testing::AddGlobalTestEnvironment(new StandInConsumer);

constexpr std::uint64_t kOwnedBytes = 1u << 20;
constexpr std::uint64_t kStickBytes = 64ull << 20;

template <typename F>
std::optional<Code> errorOf(F&& call) {
  try {
    call();
  } catch (const AppendDispatchError& error) {
    return error.code();
  }
  return std::nullopt;
}

Json readJson(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::string readFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string phaseNameOf(int phase) { return std::string(append_phase::kPhases.at(static_cast<std::size_t>(phase)).id); }

// The VERIFIER's lines with the tree block and digest of another payload's
// tree: a listing sealed by its own digest that does not describe the
// promised tree.
void sealAnotherTree(std::vector<std::string>& list, const PhaseTranscripts& t) {
  SourcePlan other = t.plan;
  other.entries[1].size += 1;
  const std::string document = verifiedTreeDocument(other, t.filesystemUuid);
  const auto begin = std::find(list.begin(), list.end(), append_events::eventLine(append_events::kVerifiedTreeBegin));
  const auto end = std::find(list.begin(), list.end(), append_events::eventLine(append_events::kVerifiedTreeEnd));
  list.erase(begin + 1, end);
  list.insert(std::find(list.begin(), list.end(), append_events::eventLine(append_events::kVerifiedTreeEnd)),
              base64Encode(asBytes(document)));
  for (std::string& line : list) {
    if (line.rfind("NATIVE_APPEND_EVENT VERIFIED_TREE_SHA256=", 0) == 0) {
      line = append_events::verifiedTreeDigestLine(sha256Hex(document));
    }
  }
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The names and details of the trace's rows whose event is one of `names`,
// oldest first: the steps of a road, without the retirements' own events.
std::vector<std::pair<std::string, Json>> timingSteps(const AppendDispatcher& dispatcher,
                                                      const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, Json>> steps;
  const Json trace = dispatcher.timingSnapshot();
  for (const Json& row : trace.at("events")) {
    const std::string event = row.at("event");
    if (contains(names, event)) steps.emplace_back(event, row.at("detail"));
  }
  return steps;
}

const std::vector<std::string> kRoadSteps = {"cancel_received",
                                             "cancel_marker_published",
                                             "cancel_marker_not_published",
                                             "master_close_start",
                                             "host_return_window_created",
                                             "master_close_end",
                                             "host_return_observation_start",
                                             "host_return_end",
                                             "native_receipt_sealed"};

V2HostReturnSample releasedSample(const AppendDispatchBinding& binding) {
  return {.operation = *Uuid::parse(binding.operationId),
          .targetDigest = binding.targetIdentity,
          .generation = binding.generation,
          .topologyDigest = std::string(64, 'e'),
          .writerSealed = true,
          .verifierSealed = true,
          .exactCarriersExited = true,
          .targetFDsClosed = true,
          .daReleased = true,
          .taskOwnedProcessesGone = true,
          .authorityQuiescent = true,
          .sourceStable = true};
}

// Feeds samples 5 s apart until the canonical minute completes.
void completeCanonicalWindow(AppendDispatcher& dispatcher) {
  const double start = uptimeSeconds();
  for (int tick = 0; tick <= 12; ++tick) dispatcher.observeReturn(releasedSample(dispatcher.binding()), start + 5.0 * tick);
}

// ---------------------------------------------------------------------------
// An owned image file

class AppendOwnedRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path image = folder_.path() / "image";
    file_ = UniqueFd(::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid());
    ASSERT_EQ(::ftruncate(file_.get(), kOwnedBytes), 0);
    fs::create_directory(receipts());
  }

  std::shared_ptr<AppendDispatcher> start() {
    binding_ = bindingFor(kOwnedBytes);
    auto dispatcher = AppendDispatcher::takeOwned(binding_, file_.get());
    dispatcher->sourceReference(asBytes(plan_.manifest(binding_)));
    return dispatcher;
  }

  PhaseTranscripts transcripts() const { return PhaseTranscripts{binding_, plan_}; }

  void pass(AppendDispatcher& dispatcher, int fromPhase, int toPhase) {
    for (int phase = fromPhase; phase < toPhase; ++phase) {
      SCOPED_TRACE("phase " + std::to_string(phase));
      runPhase(dispatcher, folder_.path(), phase, transcripts().text(phase));
      ASSERT_TRUE(dispatcher.snapshot().consumers.back().accepted) << transcripts().text(phase);
    }
  }

  fs::path receipts() const { return folder_.path() / "receipts"; }
  fs::path receiptPath() const { return receipts() / (binding_.operationId + "-receipt.json"); }
  fs::path reportPath() const { return receipts() / (binding_.operationId + "-report.json"); }

  void seal(AppendDispatcher& dispatcher) {
    dispatcher.persistReceipt(binding_, Uuid::random().lowercase(), receiptPath(), reportPath());
  }

  TemporaryFolder folder_;
  UniqueFd file_;
  SourcePlan plan_;
  AppendDispatchBinding binding_;
};

TEST_F(AppendOwnedRoad, TheSourceReferenceMustNameOnePlainRoot) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    Code expected;
  };
  const auto root = [](const char* name) {
    return [name](Json& m) { m["source_roots"][0]["destination_root"] = name; };
  };
  const std::vector<Case> cases = {
      {"the folder itself", root("."), Code::binding},
      {"its parent", root(".."), Code::binding},
      {"the file system's own folder", root("lost+found"), Code::binding},
      {"a path of two names", root("SHOW_A/reels"), Code::binding},
      {"an empty name", root(""), Code::binding},
      {"a name with a line feed", root("SHOW\nA"), Code::binding},
      {"two roots", [](Json& m) { m["source_roots"].push_back(m["source_roots"][0]); }, Code::binding},
      {"another operation", [](Json& m) { m["operation_uuid"] = Uuid::random().lowercase(); }, Code::binding},
      {"another manifest", [](Json& m) { m["manifest_sha256"] = std::string(64, 'f'); }, Code::binding},
      {"no entries list", [](Json& m) { m["included"] = Json::object(); }, Code::binding},
  };
  for (const Case& c : cases) {
    binding_ = bindingFor(kOwnedBytes);
    auto dispatcher = AppendDispatcher::takeOwned(binding_, file_.get());
    Json manifest = Json::parse(plan_.manifest(binding_));
    c.change(manifest);
    EXPECT_EQ(errorOf([&] { dispatcher->sourceReference(asBytes(manifest.dump())); }), c.expected) << c.what;
    EXPECT_TRUE(dispatcher->snapshot().sourceDCP.empty()) << c.what;
    dispatcher->closeMaster();
  }
  binding_ = bindingFor(kOwnedBytes);
  auto dispatcher = AppendDispatcher::takeOwned(binding_, file_.get());
  EXPECT_EQ(errorOf([&] { dispatcher->sourceReference(asBytes(std::string("{\"operation_uuid\":"))); }), Code::format);
  dispatcher->sourceReference(asBytes(plan_.manifest(binding_, 3)));
  EXPECT_EQ(dispatcher->snapshot().sourceDCP.at("integrityMethod"), "PREHASH_REFERENCE");
  dispatcher->sourceReference(asBytes(plan_.manifest(binding_, 4)));
  EXPECT_EQ(dispatcher->snapshot().sourceDCP.at("integrityMethod"), "COPY_STREAM_SHA256");
  EXPECT_EQ(dispatcher->snapshot().staging.at("path"), ".morve-append-" + binding_.operationId);
  dispatcher->closeMaster();
}

TEST_F(AppendOwnedRoad, PhasesAreEnrolledOnlyInTheirOrder) {
  auto dispatcher = start();
  Consumer consumer(folder_.path(), "");
  EXPECT_EQ(errorOf([&] { dispatcher->enroll(binding_, 1, consumer.pid(), Uuid::random().lowercase()); }), Code::order);
  EXPECT_EQ(errorOf([&] { dispatcher->enroll(binding_, 0, 1, Uuid::random().lowercase()); }), Code::order);
  EXPECT_EQ(errorOf([&] { dispatcher->enroll(binding_, 0, consumer.pid(), "not-a-uuid"); }), Code::order);
  AppendDispatchBinding other = binding_;
  other.capacity += 1;
  EXPECT_EQ(errorOf([&] { dispatcher->enroll(other, 0, consumer.pid(), Uuid::random().lowercase()); }), Code::order);
  EXPECT_TRUE(dispatcher->snapshot().consumers.empty());
  // CLEANUP is lent only after a failure: the refused lend leaves the
  // consumer recorded until its exit is seen.
  EXPECT_EQ(errorOf([&] { dispatcher->enroll(binding_, 5, consumer.pid(), Uuid::random().lowercase()); }), Code::order);
  EXPECT_EQ(dispatcher->snapshot().consumers.size(), 1u);
  consumer.collect();
  dispatcher->failedTransport({});
  const AppendDispatchReport report = dispatcher->snapshot();
  EXPECT_TRUE(report.consumers[0].closedAt);
  EXPECT_TRUE(report.consumers[0].noAuthorityPeerExited);
  EXPECT_TRUE(contains(report.diagnostics, "CONSUMER_GRANT_REFUSED_EXACT_EXIT_OBSERVED"));
  EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
  dispatcher->closeMaster();
}

TEST_F(AppendOwnedRoad, ASuccessfulAppendSealsAReceiptAndAReportOnce) {
  auto dispatcher = start();
  pass(*dispatcher, 0, 5);
  EXPECT_TRUE(dispatcher->verifiedTreeForAdmission(4).has_value());
  dispatcher->closeMaster();
  EXPECT_EQ(errorOf([&] { seal(*dispatcher); }), Code::receipt) << "the return is not decided yet";
  dispatcher->ownedReturn(binding_, true);
  seal(*dispatcher);

  const AppendDispatchReport report = dispatcher->snapshot();
  EXPECT_EQ(report.finalResult, "COMPLETE");
  EXPECT_TRUE(report.publicationAccepted());
  EXPECT_EQ(report.bytesWritten, 812u + 40960 + 3 + 5 + 7 + 0 + 99);
  ASSERT_TRUE(report.receipt);
  const Json receipt = readJson(receiptPath());
  EXPECT_EQ(receiptFromJson(receipt), *report.receipt);
  EXPECT_EQ(receipt.at("terminalReason"), "COMPLETE");
  EXPECT_FALSE(receipt.contains("exlockReleased")) << "an owned file holds no disk claim";
  EXPECT_EQ(reportFromJson(readJson(reportPath())), report);
  struct stat status {};
  ASSERT_EQ(::stat(receiptPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::exists(receipts() / (binding_.operationId + "-timing.json")));
  EXPECT_EQ(errorOf([&] { seal(*dispatcher); }), Code::receipt) << "a sealed append is never sealed again";
}

// The wait for a consumer's exit holds no lock: the dispatcher answers
// while the consumer runs on (held by its output, which nobody reads yet),
// and the wait ends on the exit itself once its output is read.
TEST_F(AppendOwnedRoad, TheWaitForAConsumersExitHoldsNoLockAndEndsOnTheExit) {
  auto dispatcher = start();
  // More than a pipe holds: the consumer blocks writing until collected.
  Consumer consumer(folder_.path(), transcripts().text(0) + std::string(1 << 20, '#'));
  const std::string id = Uuid::random().lowercase();
  const int fd = dispatcher->enroll(binding_, 0, consumer.pid(), id);
  ASSERT_TRUE(consumer.lend(fd));
  dispatcher->senderClosed(fd);
  std::atomic<bool> waiting = false;
  std::atomic<bool> ended = false;
  std::exception_ptr failure;
  std::thread waiter([&] {
    waiting = true;
    try {
      dispatcher->awaitConsumerExit(600);
    } catch (...) {
      failure = std::current_exception();
    }
    ended = true;
  });
  while (!waiting) std::this_thread::yield();
  // Each of these takes the dispatcher's lock.
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(dispatcher->snapshot().consumers.size(), 1u);
    dispatcher->timing("still_waiting");
  }
  EXPECT_EQ(::kill(consumer.pid(), 0), 0) << "the consumer still runs";
  EXPECT_FALSE(ended) << "so the wait goes on";
  (void)consumer.collect();
  waiter.join();
  EXPECT_EQ(failure, nullptr) << "the exit ended the wait";
  consumer.reap();
}

// A timing trace that cannot be written leaves the seal standing, and the
// log names the step and errno that refused it.
TEST_F(AppendOwnedRoad, ATimingTraceThatCannotBeWrittenIsLoggedWithItsStepAndErrno) {
  auto dispatcher = start();
  pass(*dispatcher, 0, 5);
  dispatcher->closeMaster();
  dispatcher->ownedReturn(binding_, true);
  const fs::path timing = receipts() / (binding_.operationId + "-timing.json");
  fs::create_directories(timing / "in-the-way");
  LogCapture log;
  seal(*dispatcher);
  EXPECT_EQ(dispatcher->snapshot().finalResult, "COMPLETE");
  const std::vector<std::string> messages = log.messages();
  const auto line = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
    return message.starts_with("APPEND_TIMING_NOT_WRITTEN");
  });
  ASSERT_NE(line, messages.end());
  EXPECT_NE(line->find("operation=" + binding_.operationId), std::string::npos) << *line;
  EXPECT_NE(line->find(binding_.operationId + "-timing.json"), std::string::npos) << *line;
  EXPECT_TRUE(line->find("EISDIR (") != std::string::npos || line->find("ENOTEMPTY (") != std::string::npos ||
              line->find("EEXIST (") != std::string::npos)
      << *line;
}

TEST_F(AppendOwnedRoad, AReceiptOrReportAlreadyOnDiskIsNeverReplaced) {
  auto dispatcher = start();
  dispatcher->failure("TEST_FAILURE");
  dispatcher->closeMaster();
  dispatcher->ownedReturn(binding_, false);
  std::ofstream(reportPath()) << "an earlier report";
  EXPECT_EQ(errorOf([&] { seal(*dispatcher); }), Code::receipt);
  EXPECT_EQ(readFileText(reportPath()), "an earlier report");
  const std::string receipt = readFileText(receiptPath());
  EXPECT_FALSE(receipt.empty()) << "the receipt was written first";
  EXPECT_EQ(dispatcher->snapshot().finalResult, "FAILED_PRE_COMMIT");
  fs::remove(reportPath());
  seal(*dispatcher);
  EXPECT_EQ(readFileText(receiptPath()), receipt) << "the retry wrote the same receipt again, not a second one";
  EXPECT_EQ(dispatcher->snapshot().receipt->terminalReason, "FAILED_PRE_COMMIT");
  EXPECT_EQ(reportFromJson(readJson(reportPath())).receipt, dispatcher->snapshot().receipt);
}

// A table of broken transcripts: each closes its phase not accepted with
// its final result, and the append can still be wound up.
TEST_F(AppendOwnedRoad, BrokenTranscriptsCloseThePhaseNotAccepted) {
  struct Case {
    const char* what;
    int phase;
    std::function<std::string(const PhaseTranscripts&)> transcript;
    std::string diagnostic;
    std::string finalResult;
  };
  const auto edit = [](int phase, std::function<void(std::vector<std::string>&, const PhaseTranscripts&)> change) {
    return [phase, change](const PhaseTranscripts& t) {
      std::vector<std::string> list = t.phase(phase);
      change(list, t);
      return lines(list);
    };
  };
  const auto drop = [&](int phase, std::string line) {
    return edit(phase, [line](std::vector<std::string>& l, const PhaseTranscripts&) {
      l.erase(std::remove(l.begin(), l.end(), line), l.end());
    });
  };
  const auto twice = [&](int phase, std::string line) {
    return edit(phase, [line](std::vector<std::string>& l, const PhaseTranscripts&) {
      l.insert(std::find(l.begin(), l.end(), line), line);
    });
  };
  const auto replace = [&](int phase, std::string line, std::string with) {
    return edit(phase, [line, with](std::vector<std::string>& l, const PhaseTranscripts&) {
      std::replace(l.begin(), l.end(), line, with);
    });
  };
  const std::string e = "NATIVE_APPEND_EVENT ";
  const std::vector<Case> cases = {
      {"inspector without the write-denied proof", 0, drop(0, e + "GUEST_WRITE_DENIED"), "INSPECTOR_FAILED",
       "FAILED_PRE_COMMIT"},
      {"inspector whose pass marker stands only inside a name", 0,
       replace(0, e + "INSPECTION_PASS", e + "NOTE name=SHOW_A/" + e + "INSPECTION_PASS"), "INSPECTOR_FAILED",
       "FAILED_PRE_COMMIT"},
      {"writer whose result stands only inside a name", 1,
       replace(1, e + "RESULT=PASS", "cp: SHOW_A/" + e + "RESULT=PASS"), "WRITER_FAILED", "FAILED_PRE_COMMIT"},
      {"writer stopped as a reader", 1, replace(1, "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=write",
                                                "CARRIER_EVENT VM_STOPPED TARGET_FD_CLOSED ROLE=verify"),
       "WRITER_FAILED", "FAILED_PRE_COMMIT"},
      {"writer with output after its stop line", 1,
       edit(1, [](auto& l, const auto&) { l.push_back("late console output"); }), "WRITER_FAILED",
       "FAILED_PRE_COMMIT"},
      {"writer reporting a failure", 1, edit(1, [e](auto& l, const auto&) { l.insert(l.begin(), e + "FAIL=ENOSPC"); }),
       "WRITER_FAILED", "FAILED_PRE_COMMIT"},
      {"writer reporting a failure, its reason kept", 1,
       edit(1, [e](auto& l, const auto&) { l.insert(l.begin(), e + "FAIL=ENOSPC"); }), "WRITER_GUEST_FAIL=ENOSPC",
       "FAILED_PRE_COMMIT"},
      {"inspector refusing a crafted file system, its reason kept", 0,
       edit(0, [e](auto& l, const auto&) {
         l.insert(l.begin(), {e + "FAIL=FILESYSTEM_FEATURES", e + "RESULT=FAIL"});
       }),
       "INSPECTOR_GUEST_FAIL=FILESYSTEM_FEATURES", "FAILED_PRE_COMMIT"},
      {"inspector whose reason is no word: the failure alone", 0,
       edit(0, [e](auto& l, const auto&) { l.insert(l.begin(), e + "FAIL=bad word INSPECTOR_FAILED"); }),
       "INSPECTOR_FAILED", "FAILED_PRE_COMMIT"},
      {"writer with a copy line for a file outside the source", 1,
       edit(1, [](auto& l, const PhaseTranscripts& t) {
         l.insert(l.begin(), append_events::copyFileLine(lowerHex(asBytes(".morve-append-" + t.binding.operationId + "/x")),
                                                         1, std::string(64, '1')));
       }),
       "COPY_BYTE_RECEIPT_REJECTED_1", "FAILED_PRE_COMMIT"},
      {"writer with an upper-case digest", 1,
       edit(1, [](auto& l, const PhaseTranscripts& t) {
         for (std::string& line : l) {
           if (line.rfind("NATIVE_APPEND_EVENT COPY_FILE", 0) == 0) {
             const std::string digest = t.plan.digestOf(t.plan.entries[1]);
             const auto at = line.find(digest);
             if (at != std::string::npos) line.replace(at, 64, std::string(64, 'A'));
           }
         }
       }),
       "COPY_BYTE_RECEIPT_REJECTED_1", "FAILED_PRE_COMMIT"},
      {"verifier whose digest disagrees with the writer's", 2,
       edit(2, [](auto& l, const PhaseTranscripts& t) {
         for (std::string& line : l) {
           const std::string digest = t.plan.digestOf(t.plan.entries[3]);
           const auto at = line.find(digest);
           if (at != std::string::npos) line.replace(at, 64, std::string(64, '0'));
         }
       }),
       "COPY_BYTE_RECEIPT_REJECTED_2", "FAILED_PRE_COMMIT"},
      {"verifier whose tree row disagrees in size", 2,
       edit(2, [](auto& l, const PhaseTranscripts& t) { sealAnotherTree(l, t); }),
       "VERIFIED_TREE_SEAL_REJECTED", "FAILED_PRE_COMMIT"},
      {"verifier without its tree digest line", 2,
       edit(2, [](auto& l, const PhaseTranscripts&) {
         l.erase(std::remove_if(l.begin(), l.end(), [](const std::string& line) {
                   return line.rfind("NATIVE_APPEND_EVENT VERIFIED_TREE_SHA256=", 0) == 0;
                 }), l.end());
       }),
       "VERIFIED_TREE_SEAL_REJECTED", "FAILED_PRE_COMMIT"},
      {"commit with a repeated marker", 3, twice(3, e + "PUBLISHED_TREE_MATCH"), "PUBLICATION_METADATA_PROOF_REJECTED_3",
       "COMMITTED_CLEANUP_FAILED"},
      {"commit renames out of order", 3,
       edit(3, [](auto& l, const auto&) {
         std::iter_swap(std::find(l.begin(), l.end(), "TXN_EVENT RENAME_ISSUED"),
                        std::find(l.begin(), l.end(), "TXN_EVENT RENAME_VISIBLE"));
       }),
       "PUBLICATION_METADATA_PROOF_REJECTED_3", "COMMITTED_CLEANUP_FAILED"},
      {"commit without durability", 3, drop(3, "TXN_EVENT COMMIT_DURABLE"), "PUBLICATION_METADATA_PROOF_REJECTED_3",
       "UNCERTAIN_COMMIT"},
      {"commit quoting another tree", 3,
       edit(3, [](auto& l, const auto&) {
         for (std::string& line : l) {
           if (line.rfind("NATIVE_APPEND_EVENT VERIFIED_TREE_SHA256=", 0) == 0) {
             line = append_events::verifiedTreeDigestLine(std::string(64, '7'));
           }
         }
       }),
       "PUBLICATION_METADATA_PROOF_REJECTED_3", "COMMITTED_CLEANUP_FAILED"},
      {"final read that re-verified a file", 4,
       edit(4, [](auto& l, const PhaseTranscripts& t) {
         l.insert(l.begin(), append_events::verifyFileLine(".morve-append-x/a", 1, t.plan.digestOf(t.plan.entries[1])));
       }),
       "PUBLICATION_METADATA_PROOF_REJECTED_4", "COMMITTED_CLEANUP_FAILED"},
      {"final read without the write-denied proof", 4, drop(4, e + "GUEST_WRITE_DENIED"), "FINAL_READ_FAILED",
       "COMMITTED_CLEANUP_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dispatcher = start();
    pass(*dispatcher, 0, c.phase);
    runPhase(*dispatcher, folder_.path(), c.phase, c.transcript(transcripts()));
    AppendDispatchReport report = dispatcher->snapshot();
    const AppendConsumerRecord& record = report.consumers.back();
    EXPECT_TRUE(record.closedAt) << "the phase is closed";
    EXPECT_FALSE(record.accepted);
    EXPECT_TRUE(contains(report.diagnostics, c.diagnostic)) << ::testing::PrintToString(report.diagnostics);
    // A guest's reason is kept only as one plain word.
    for (const std::string& diagnostic : report.diagnostics) {
      const auto at = diagnostic.find("_GUEST_FAIL=");
      if (at == std::string::npos) continue;
      EXPECT_EQ(diagnostic.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", at + 12), std::string::npos)
          << diagnostic;
    }
    EXPECT_EQ(report.finalResult, c.finalResult);
    // Wound up: the cleanup phase when nothing was committed, then the
    // close, the return and the seal with the failure's result.
    if (!report.durability && report.commitState == AppendCommitState::preCommit) {
      runPhase(*dispatcher, folder_.path(), 5, transcripts().text(5));
      EXPECT_EQ(dispatcher->snapshot().staging.at("cleanup"), "PASS_OPERATION_STAGE_REMOVED");
    }
    dispatcher->closeMaster();
    dispatcher->ownedReturn(binding_, true);
    seal(*dispatcher);
    EXPECT_EQ(readJson(receiptPath()).at("terminalReason"), c.finalResult);
  }
}

// A commit guest lost part way (its QEMU killed): once its rename was said
// durable the DCP is on the drive, and once it was issued it may be; the
// client's cancel, a later failure and a failed return never turn either
// into a failure before the commit.
TEST_F(AppendOwnedRoad, ACommitCutShortKeepsItsResultThroughCancelFailureAndReturn) {
  struct Case {
    const char* what;
    std::string lastLine;
    std::string afterCommit;
    std::string afterReturn;
  };
  const std::vector<Case> cases = {
      {"cut after the durable rename", "TXN_EVENT COMMIT_DURABLE", "COMMITTED_CLEANUP_FAILED",
       "COMMITTED_RETURN_FAILED"},
      {"cut after the rename was issued", "TXN_EVENT RENAME_ISSUED", "UNCERTAIN_COMMIT", "UNCERTAIN_COMMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dispatcher = start();
    pass(*dispatcher, 0, 3);
    std::vector<std::string> commit = transcripts().phase(3);
    commit.erase(std::find(commit.begin(), commit.end(), c.lastLine) + 1, commit.end());
    runPhase(*dispatcher, folder_.path(), 3, lines(commit));
    EXPECT_EQ(dispatcher->snapshot().finalResult, c.afterCommit);
    dispatcher->cancel();
    EXPECT_EQ(dispatcher->snapshot().finalResult, c.afterCommit) << "after the client's cancel";
    dispatcher->failure("APP_OWNER_LOST_STAGING_REQUIRES_INSPECTION");
    EXPECT_EQ(dispatcher->snapshot().finalResult, c.afterCommit) << "after a later failure";
    dispatcher->closeMaster();
    dispatcher->ownedReturn(binding_, false);
    EXPECT_EQ(dispatcher->snapshot().finalResult, c.afterReturn) << "after a failed return";
    seal(*dispatcher);
    EXPECT_EQ(readJson(receiptPath()).at("terminalReason"), c.afterReturn);
  }
}

// The cleanup after a writer cut short: a journal its guest replayed is on
// the report only when the cleanup itself was accepted.
TEST_F(AppendOwnedRoad, ACleanupThatReplayedTheJournalSaysSoOnlyWhenAccepted) {
  struct Case {
    const char* what;
    bool replayed;
    bool failedAfter;
    std::string cleanup;
    std::optional<std::string> journal;
  };
  const std::vector<Case> cases = {
      {"nothing to replay", false, false, "PASS_OPERATION_STAGE_REMOVED", std::nullopt},
      {"replayed, then the stage removed", true, false, "PASS_OPERATION_STAGE_REMOVED", "REPLAYED_BY_CLEANUP"},
      {"replayed, then refused", true, true, "FAILED_RETAIN_FOR_RECOVERY", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dispatcher = start();
    pass(*dispatcher, 0, 1);
    runPhase(*dispatcher, folder_.path(), 1, lines({"NATIVE_APPEND_EVENT FAIL=COPY", "NATIVE_APPEND_EVENT RESULT=FAIL"}));
    std::vector<std::string> cleanup = transcripts().phase(5);
    if (c.replayed) cleanup.insert(cleanup.begin(), append_events::eventLine(append_events::kJournalReplayed));
    if (c.failedAfter) cleanup.insert(cleanup.begin() + 1, "NATIVE_APPEND_EVENT FAIL=OLD_TREE_CHANGED");
    runPhase(*dispatcher, folder_.path(), 5, lines(cleanup));
    const AppendDispatchReport report = dispatcher->snapshot();
    EXPECT_EQ(report.staging.at("cleanup"), c.cleanup);
    const auto journal = report.staging.find("journal");
    EXPECT_EQ(journal == report.staging.end() ? std::nullopt : std::optional(journal->second), c.journal);
    EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
  }
}

// An attempt whose writer ran and whose stage nobody proved removed seals
// its stage as retained for recovery; the next append onto the same drive
// finds it, brings it back with one CLEANUP before its inspector, still
// seals COMPLETE only with its five phases, and then nothing is left to
// bring back.
TEST_F(AppendOwnedRoad, AStageLeftByAnEarlierAttemptIsBroughtBackByTheNextAppendFirst) {
  const std::string drive(64, '7');
  auto earlier = start();
  earlier->noteDrive(drive);
  const std::string earlierOperation = binding_.operationId;
  pass(*earlier, 0, 1);
  runPhase(*earlier, folder_.path(), 1, lines({"NATIVE_APPEND_EVENT FAIL=COPY", "NATIVE_APPEND_EVENT RESULT=FAIL"}));
  earlier->closeMaster();
  earlier->ownedReturn(binding_, true);
  seal(*earlier);
  EXPECT_EQ(earlier->snapshot().staging.at("cleanup"), "FAILED_RETAIN_FOR_RECOVERY");
  const std::string filesystem = transcripts().filesystemUuid;
  EXPECT_EQ(earlier->snapshot().staging.at("filesystemUUID"), filesystem) << "recorded when the inspector admitted it";
  const AppendEarlierStage stage{.operation = earlierOperation, .filesystem = filesystem};
  EXPECT_EQ(appendStagesToRecover(receipts(), drive), std::vector<AppendEarlierStage>{stage});
  EXPECT_EQ(appendStagesToRecover(receipts(), std::string(64, 'f')), std::vector<AppendEarlierStage>{})
      << "another serial";
  EXPECT_EQ(appendStagesToRecover(receipts(), ""), std::vector<AppendEarlierStage>{}) << "no drive named";

  auto next = start();
  next->noteDrive(drive);
  EXPECT_EQ(next->recoveryForAdmission(5), std::nullopt) << "nothing to recover was named";
  next->recoverEarlier({stage});
  EXPECT_EQ(next->recoveryForAdmission(5),
            std::optional(std::vector<std::string>{".morve-append-" + earlierOperation + " filesystem=" + filesystem}));
  EXPECT_EQ(next->recoveryForAdmission(0), std::nullopt);
  std::vector<std::string> recovery = transcripts().phase(5);
  recovery.insert(recovery.begin(), append_events::eventLine(append_events::kJournalReplayed));
  runPhase(*next, folder_.path(), 5, lines(recovery));
  AppendDispatchReport report = next->snapshot();
  EXPECT_EQ(report.staging.at("recovery"), "PASS_EARLIER_STAGES_REMOVED");
  EXPECT_EQ(report.staging.at("recoveryJournal"), "REPLAYED_BY_CLEANUP");
  EXPECT_EQ(report.staging.at("recoveryOf"), earlierOperation);
  EXPECT_FALSE(report.staging.contains("cleanup")) << "the append's own stage is untouched by the words";
  EXPECT_EQ(next->recoveryForAdmission(5), std::nullopt) << "recovered once";
  pass(*next, 0, 5);
  next->closeMaster();
  next->ownedReturn(binding_, true);
  seal(*next);
  report = next->snapshot();
  EXPECT_EQ(report.finalResult, "COMPLETE");
  EXPECT_EQ(report.consumers.size(), 6u);
  EXPECT_EQ(appendStagesToRecover(receipts(), drive), std::vector<AppendEarlierStage>{stage})
      << "brought back from one drive, still listed for a copy of it";
}

TEST_F(AppendOwnedRoad, ARecoveryIsNamedOnlyBeforeAnyPhaseAndAFailedOneFailsTheAppend) {
  const std::string filesystem = Uuid::random().lowercase();
  const AppendEarlierStage other{.operation = Uuid::random().lowercase(), .filesystem = filesystem};
  auto dispatcher = start();
  using Stages = std::vector<AppendEarlierStage>;
  for (const Stages& stages :
       {Stages{}, Stages{{.operation = "not-a-uuid", .filesystem = filesystem}},
        Stages{{.operation = binding_.operationId, .filesystem = filesystem}},
        Stages{{.operation = other.operation, .filesystem = ""}},
        Stages{{.operation = other.operation, .filesystem = Uuid::random().uppercase()}}}) {
    EXPECT_EQ(errorOf([&] { dispatcher->recoverEarlier(stages); }), Code::binding);
  }
  pass(*dispatcher, 0, 1);
  EXPECT_EQ(errorOf([&] { dispatcher->recoverEarlier({other}); }), Code::binding) << "after a phase";

  auto failing = start();
  failing->recoverEarlier({other});
  std::vector<std::string> refused = transcripts().phase(5);
  refused.insert(refused.begin(), "NATIVE_APPEND_EVENT FAIL=OLD_TREE_CHANGED");
  runPhase(*failing, folder_.path(), 5, lines(refused));
  const AppendDispatchReport report = failing->snapshot();
  EXPECT_EQ(report.staging.at("recovery"), "FAILED_RETAIN_FOR_RECOVERY");
  EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
  EXPECT_EQ(errorOf([&] { runPhase(*failing, folder_.path(), 0, transcripts().text(0)); }), Code::order)
      << "no inspector after a failed recovery";
}

// A journal replay that finished an earlier attempt's commit leaves its
// DCP on the drive, and a stage the drive never held leaves nothing to
// remove; the recovery's report names such attempts only when the cleanup
// said so for a stage it was bringing back, and was accepted.
TEST_F(AppendOwnedRoad, ARecoveryNamesTheEarlierCommitsItsJournalReplayFinished) {
  const std::string earlier = Uuid::random().lowercase();
  const std::string other = Uuid::random().lowercase();
  const auto kept = [](const std::string& operation, const std::string& field) {
    return "NATIVE_APPEND_EVENT EARLIER_COMMIT_KEPT .morve-append-" + operation + " " + field;
  };
  const std::string dcp = pathHexField("Feature_FTR_F_EN-XX_51_2K_20261228_SMPTE_OV");
  const auto notFound = [](const std::string& operation) {
    return "NATIVE_APPEND_EVENT EARLIER_STAGE_NOT_FOUND .morve-append-" + operation;
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::optional<std::string> named;
    std::optional<std::string> notFound;
  };
  const std::vector<Case> cases = {
      {"the earlier commit finished by the replay", {kept(earlier, dcp)}, earlier, std::nullopt},
      {"no commit finished", {}, std::nullopt, std::nullopt},
      {"the earlier stage not on the drive", {notFound(earlier)}, std::nullopt, earlier},
      {"a stage this recovery does not bring back", {kept(other, dcp), notFound(other)}, std::nullopt, std::nullopt},
      {"a folder name out of form", {kept(earlier, "path_hex=zz")}, std::nullopt, std::nullopt},
      {"refused after the replay",
       {kept(earlier, dcp), notFound(earlier), "NATIVE_APPEND_EVENT FAIL=OLD_TREE_CHANGED"},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto dispatcher = start();
    dispatcher->recoverEarlier({{.operation = earlier, .filesystem = transcripts().filesystemUuid}});
    std::vector<std::string> recovery = transcripts().phase(5);
    recovery.insert(recovery.begin(), c.lines.begin(), c.lines.end());
    recovery.insert(recovery.begin(), append_events::eventLine(append_events::kJournalReplayed));
    runPhase(*dispatcher, folder_.path(), 5, lines(recovery));
    const AppendDispatchReport report = dispatcher->snapshot();
    const auto value = [&](const char* key) {
      const auto found = report.staging.find(key);
      return found == report.staging.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(value("recoveryKeptCommits"), c.named);
    EXPECT_EQ(value("recoveryStagesNotFound"), c.notFound);
  }
}

TEST_F(AppendOwnedRoad, ARetirementThatCannotJudgeStillClosesThePhase) {
  auto dispatcher = start();
  // A formatting line closes the phase as not accepted: format.
  std::vector<std::string> inspector = transcripts().phase(0);
  inspector.insert(inspector.begin(), "NATIVE_APPEND_EVENT FORMAT_START device=vda");
  Consumer consumer(folder_.path(), lines(inspector));
  const std::string id = Uuid::random().lowercase();
  const int fd = dispatcher->enroll(binding_, 0, consumer.pid(), id);
  ASSERT_TRUE(consumer.lend(fd));
  dispatcher->senderClosed(fd);
  const Bytes collected = consumer.collect();
  EXPECT_EQ(errorOf([&] { dispatcher->retire(binding_, id, collected, true); }), Code::format);
  AppendDispatchReport report = dispatcher->snapshot();
  EXPECT_TRUE(report.consumers[0].closedAt);
  EXPECT_TRUE(contains(report.diagnostics, "RETIREMENT_REFUSED_FORMAT"));
  EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
  // A marker that names a file is no formatting: a file called
  // PARTITION_READY travels hex-encoded, and a raw mention inside a line
  // counts for nothing.
  EXPECT_FALSE(AppendTranscriptText(asBytes(std::string("ls: SHOW_A/PARTITION_READY\n"))).showsFormatting());
  EXPECT_TRUE(AppendTranscriptText(asBytes(std::string("ALPHA_EVENT PARTITION_READY\n"))).showsFormatting());
  // A retirement under another consumer identifier closes the phase too,
  // once its consumer has gone; a second retirement finds nothing open.
  Consumer cleanup(folder_.path(), transcripts().text(5));
  const std::string cleanupId = Uuid::random().lowercase();
  const int cleanupFd = dispatcher->enroll(binding_, 5, cleanup.pid(), cleanupId);
  ASSERT_TRUE(cleanup.lend(cleanupFd));
  dispatcher->senderClosed(cleanupFd);
  const Bytes cleanupTranscript = cleanup.collect();
  EXPECT_EQ(errorOf([&] { dispatcher->retire(binding_, Uuid::random().lowercase(), cleanupTranscript, true); }),
            Code::binding);
  report = dispatcher->snapshot();
  EXPECT_TRUE(report.consumers[1].closedAt);
  EXPECT_FALSE(report.consumers[1].accepted);
  EXPECT_TRUE(contains(report.diagnostics, "RETIREMENT_REFUSED_BINDING"));
  EXPECT_EQ(errorOf([&] { dispatcher->retire(binding_, cleanupId, cleanupTranscript, true); }), Code::binding);
  dispatcher->closeMaster();
  EXPECT_EQ(dispatcher->snapshot().cleanup, "NATIVE_OWNERS_CLOSED") << "the target can be given back";
}

// The trace names each step of a cancelled append over an owned image in
// the order it happened: the cancel, whether its marker reached the active
// writer (once, however often that is said), the close and the seal. An
// owned image has no host return, so no return window is created.
TEST_F(AppendOwnedRoad, TheTimingTraceNamesTheCancelItsMarkerTheCloseAndTheSeal) {
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "marker published" : "marker not published");
    auto dispatcher = start();
    pass(*dispatcher, 0, 1);
    Consumer consumer(folder_.path(), transcripts().cancelledWriter());
    const std::string id = Uuid::random().lowercase();
    const int fd = dispatcher->enroll(binding_, 1, consumer.pid(), id);
    dispatcher->cancel();
    dispatcher->cancelPublication(published);
    dispatcher->cancelPublication(!published);
    ASSERT_TRUE(consumer.lend(fd));
    dispatcher->senderClosed(fd);
    const Bytes collected = consumer.collect();
    dispatcher->awaitConsumerExit();
    consumer.reap();
    errorOf([&] { dispatcher->retire(binding_, id, collected, true); });
    dispatcher->closeMaster();
    dispatcher->ownedReturn(binding_, false);
    seal(*dispatcher);
    const Json none = Json::object();
    EXPECT_EQ(timingSteps(*dispatcher, kRoadSteps),
              (std::vector<std::pair<std::string, Json>>{
                  {"cancel_received", none},
                  {published ? "cancel_marker_published" : "cancel_marker_not_published", none},
                  {"master_close_start", none},
                  {"master_close_end", none},
                  {"native_receipt_sealed", none}}));
    EXPECT_EQ(readJson(receipts() / (binding_.operationId + "-timing.json")).at("events").back().at("event"),
              "native_receipt_sealed")
        << "the timing file is written after the seal's own event";
  }
}

// ---------------------------------------------------------------------------
// A captured stick: a real loop device described as the USB stick sdb

class AppendCapturedRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) MORVE_SKIP_PRIVILEGED() << "needs root to attach and claim a loop device";
    binding_ = bindingFor(kStickBytes);
    std::string whyNot;
    stick_ = CapturedStick::create(kStickBytes, binding_.operationId, binding_.targetIdentity, binding_.generation,
                                   whyNot);
    if (!stick_) MORVE_SKIP_PRIVILEGED() << "no loop device: " << whyNot;
    fs::create_directory(receipts());
  }

  void TearDown() override {
    if (dispatcher_ && dispatcher_->ownsTarget()) {
      try {
        dispatcher_->closeMaster();
      } catch (const AppendDispatchError&) {
      }
    }
    dispatcher_.reset();
    stick_.reset();
  }

  AppendDispatcher& start() {
    dispatcher_ = AppendDispatcher::takePhysical(binding_, stick_->live(), stick_->claim(), stick_->fdBinding(),
                                                 stick_->claimBinding());
    EXPECT_EQ(stick_->live(), nullptr);
    EXPECT_EQ(stick_->claim(), nullptr);
    dispatcher_->sourceReference(asBytes(plan_.manifest(binding_)));
    return *dispatcher_;
  }

  PhaseTranscripts transcripts() const { return PhaseTranscripts{binding_, plan_}; }
  void pass(int fromPhase, int toPhase) {
    for (int phase = fromPhase; phase < toPhase; ++phase) {
      runPhase(*dispatcher_, folder_.path(), phase, transcripts().text(phase));
      ASSERT_TRUE(dispatcher_->snapshot().consumers.back().accepted) << "phase " << phase;
    }
  }

  fs::path receipts() const { return folder_.path() / "receipts"; }
  fs::path receiptPath() const { return receipts() / (binding_.operationId + "-receipt.json"); }
  fs::path reportPath() const { return receipts() / (binding_.operationId + "-report.json"); }
  void seal() { dispatcher_->persistReceipt(binding_, Uuid::random().lowercase(), receiptPath(), reportPath()); }

  int exclusiveOpenError() const { return stick_->exclusiveOpenError(); }

  // This process and its children (the consumers) with a descriptor on the
  // loop device. The host's own probes (udev opens a released disk for a
  // moment) are not ours to count.
  std::vector<std::string> holders() const {
    std::vector<std::string> found;
    for (const auto& process : fs::directory_iterator("/proc")) {
      const std::string pid = process.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::stoi(pid) != ::getpid() && parentOf(pid) != ::getpid()) continue;
      std::error_code error;
      for (const auto& fd : fs::directory_iterator(process.path() / "fd", error)) {
        struct stat status {};
        if (::stat(fd.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode) && status.st_rdev == stick_->loop().device()) {
          found.push_back(pid);
        }
      }
    }
    return found;
  }

  static pid_t parentOf(const std::string& pid) {
    const std::string stat = readFileText("/proc/" + pid + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  }

  TemporaryFolder folder_;
  SourcePlan plan_;
  AppendDispatchBinding binding_;
  std::unique_ptr<CapturedStick> stick_;
  std::shared_ptr<AppendDispatcher> dispatcher_;
};

TEST_F(AppendCapturedRoad, ASuccessSealsTheCompleteResultWithItsHostReturnProof) {
  AppendDispatcher& dispatcher = start();
  EXPECT_EQ(exclusiveOpenError(), EBUSY);
  pass(0, 5);
  EXPECT_EQ(exclusiveOpenError(), EBUSY) << "the claim holds through every phase";
  dispatcher.closeMaster();
  EXPECT_EQ(exclusiveOpenError(), 0) << "the claim is given back";
  EXPECT_TRUE(holders().empty()) << "no process holds the loop device: " << ::testing::PrintToString(holders());
  const double now = uptimeSeconds();
  dispatcher.observeReturn(releasedSample(binding_), now);
  AppendDispatchReport report = dispatcher.snapshot();
  EXPECT_EQ(report.hostReturn, "PASS_NATIVE_POST_RELEASE");
  ASSERT_TRUE(report.hostReturnProof);
  EXPECT_TRUE(report.hostReturnAccepted());
  EXPECT_EQ(report.hostReturnProof->observationUptimeSeconds, now);
  EXPECT_EQ(errorOf([&] { dispatcher.observeReturn(releasedSample(binding_), now + 1); }), Code::order);
  seal();
  report = dispatcher.snapshot();
  EXPECT_EQ(report.finalResult, "COMPLETE");
  const AppendDispatchReceipt receipt = receiptFromJson(readJson(receiptPath()));
  EXPECT_EQ(receipt.terminalReason, "COMPLETE");
  EXPECT_EQ(receipt.hostReturnResult, "PASS_NATIVE_POST_RELEASE");
  EXPECT_TRUE(receipt.writerClosed && receipt.verifierClosed && receipt.allBorrowersClosed && receipt.masterClosed);
  EXPECT_EQ(receipt.exlockReleased, true);
  EXPECT_EQ(receipt.daClaimReleased, true);
  ASSERT_TRUE(receipt.hostReturnProof);
  EXPECT_TRUE(receipt.hostReturnProof->validFor(binding_));
  EXPECT_TRUE(reportFromJson(readJson(reportPath())).hostReturnAccepted());
}

// An append that first brought the drive back from an earlier one that did
// not finish runs its own five phases as ever: the bring-back is none of
// them, and the append returns the drive at once like any other success.
TEST_F(AppendCapturedRoad, ASuccessAfterABringBackStillReturnsAtOnce) {
  AppendDispatcher& dispatcher = start();
  const AppendEarlierStage earlier{.operation = Uuid::random().lowercase(), .filesystem = transcripts().filesystemUuid};
  dispatcher.recoverEarlier({earlier});
  runPhase(dispatcher, folder_.path(), 5, lines(transcripts().phase(5)));
  ASSERT_EQ(dispatcher.snapshot().staging.at("recovery"), "PASS_EARLIER_STAGES_REMOVED");
  pass(0, 5);
  dispatcher.closeMaster();
  dispatcher.observeReturn(releasedSample(binding_), uptimeSeconds());
  AppendDispatchReport report = dispatcher.snapshot();
  EXPECT_EQ(report.hostReturn, "PASS_NATIVE_POST_RELEASE") << "no minute's window after a bring-back";
  EXPECT_TRUE(report.allFivePhasesAccepted());
  EXPECT_TRUE(report.hostReturnAccepted());
  seal();
  report = dispatcher.snapshot();
  EXPECT_EQ(report.finalResult, "COMPLETE");
  EXPECT_EQ(report.consumers.size(), 6u);
  EXPECT_TRUE(reportFromJson(readJson(reportPath())).hostReturnAccepted());

  // A CLEANUP consumer that is no accepted bring-back before the five is a
  // sixth consumer still: no immediate return.
  AppendDispatchReport unproven = report;
  unproven.staging.erase("recovery");
  EXPECT_FALSE(unproven.allFivePhasesAccepted());
  EXPECT_FALSE(unproven.canUseImmediateHostReturn());
  AppendDispatchReport refused = report;
  refused.consumers.front().accepted = false;
  EXPECT_FALSE(refused.allFivePhasesAccepted());
  AppendDispatchReport last = report;
  std::rotate(last.consumers.begin(), last.consumers.begin() + 1, last.consumers.end());
  EXPECT_FALSE(last.allFivePhasesAccepted()) << "a CLEANUP after the five";
}

// A stick pulled out before the commit: the close still gives everything
// back, the return is failed at once (no window waits for a drive that is
// gone), and the receipt is sealed with the drive as it was.
TEST_F(AppendCapturedRoad, AStickPulledOutClosesWithItsReturnFailedAndSealsAtOnce) {
  AppendDispatcher& dispatcher = start();
  pass(0, 2);
  stick_->pullOut();
  dispatcher.closeMaster();
  EXPECT_EQ(exclusiveOpenError(), 0) << "the claim is given back";
  AppendDispatchReport report = dispatcher.snapshot();
  EXPECT_EQ(report.cleanup, AppendDispatcher::cleanupClosed);
  EXPECT_EQ(report.hostReturn, "FAILED");
  EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
  EXPECT_NE(std::find(report.diagnostics.begin(), report.diagnostics.end(), "HOST_RETURN_TARGET_VANISHED"),
            report.diagnostics.end());
  EXPECT_EQ(errorOf([&] { dispatcher.observeReturn(releasedSample(binding_), uptimeSeconds()); }), Code::order)
      << "nothing is left to observe";
  seal();
  const AppendDispatchReceipt receipt = receiptFromJson(readJson(receiptPath()));
  EXPECT_EQ(receipt.terminalReason, "FAILED_PRE_COMMIT");
  EXPECT_EQ(receipt.hostReturnResult, "FAILED");
  EXPECT_TRUE(receipt.allBorrowersClosed && receipt.masterClosed);
  EXPECT_EQ(receipt.exlockReleased, true);
  EXPECT_EQ(receipt.daClaimReleased, true);
}

// On the immediate path the trace shows the return window created inside
// the close, the observation and its end with the basis it rested on, then
// the seal.
TEST_F(AppendCapturedRoad, TheTimingTraceNamesTheCloseTheImmediateReturnAndTheSeal) {
  AppendDispatcher& dispatcher = start();
  pass(0, 5);
  dispatcher.closeMaster();
  dispatcher.observeReturn(releasedSample(binding_), uptimeSeconds());
  seal();
  ASSERT_EQ(dispatcher.snapshot().finalResult, "COMPLETE");
  const Json none = Json::object();
  EXPECT_EQ(timingSteps(dispatcher, kRoadSteps),
            (std::vector<std::pair<std::string, Json>>{
                {"master_close_start", none},
                {"host_return_window_created", none},
                {"master_close_end", none},
                {"host_return_observation_start", none},
                {"host_return_end", Json{{"basis", "NATIVE_OWNER_CLOSE_AND_FRESH_POST_RELEASE_OBSERVATION"}}},
                {"native_receipt_sealed", none}}));
}

// A cancel at each phase: the evidence, then (before the commit) no commit
// ever, one cleanup or the writer's own proved removal, and the seal with
// the failure; at COMMIT and after, the commit runs on.
class AppendCapturedCancel : public AppendCapturedRoad, public ::testing::WithParamInterface<int> {};

TEST_P(AppendCapturedCancel, CancelAtEachPhase) {
  const int phase = GetParam();
  AppendDispatcher& dispatcher = start();
  pass(0, phase);
  const PhaseTranscripts t = transcripts();
  Consumer consumer(folder_.path(), phase == 1   ? t.cancelledWriter()
                                    : phase == 2 ? t.cancelledReader("VERIFIER")
                                                 : t.text(phase));
  const std::string id = Uuid::random().lowercase();
  const int fd = dispatcher.enroll(binding_, phase, consumer.pid(), id);
  dispatcher.cancel();
  dispatcher.cancelPublication(true);
  ASSERT_TRUE(consumer.lend(fd));
  dispatcher.senderClosed(fd);
  const Bytes collected = consumer.collect();
  dispatcher.awaitConsumerExit();
  consumer.reap();
  dispatcher.retire(binding_, id, collected, true);
  AppendDispatchReport report = dispatcher.snapshot();
  const bool deliverable = phase == 1 || phase == 2;
  EXPECT_EQ(report.cancellationEvidence.at("requestPhase"), deliverable ? phaseNameOf(phase) : "NO_ACTIVE_CONSUMER");
  EXPECT_EQ(report.cancellationEvidence.at("delivery"), deliverable ? "PUBLISHED" : "NO_ACTIVE_CONSUMER");
  EXPECT_EQ(report.cancellationEvidence.at("acknowledgement"), deliverable ? "GUEST_ACKNOWLEDGED" : "NOT_REQUIRED");
  EXPECT_TRUE(report.cancelRequested);

  // The runtime client's gate reads the same facts from the status reply.
  const Json status{{"accepted", true}, {"report", toJson(report)}, {"transport", {{"state", "PHASE_RETIRED"}}}};
  const Json context{{"key", {{"operationId", binding_.operationId}, {"attemptId", binding_.attemptId}}},
                     {"target",
                      {{"stableDigest", binding_.targetIdentity},
                       {"generation", binding_.generation},
                       {"capacity", binding_.capacity},
                       {"logicalSector", binding_.logicalSector}}}};
  const auto skip = [&] {
    return AppendPrecommitCancelGate::skipStagedVerifier(status, context, binding_.sourceDigest,
                                                         binding_.profileDigest, binding_.filesystem);
  };
  if (phase == 0) {
    EXPECT_THROW(skip(), AppendCancelGateError) << "no writer proven closed";
  } else {
    EXPECT_EQ(skip(), phase < 3) << "after the commit began nothing may be left out";
  }
  if (phase > 0) {
    EXPECT_EQ(AppendPrecommitCancelGate::sameWriterCleanupComplete(status, context, binding_.sourceDigest,
                                                                   binding_.profileDigest, binding_.filesystem),
              phase == 1);
  }

  if (phase < 3) {
    EXPECT_EQ(report.finalResult, "FAILED_PRE_COMMIT");
    EXPECT_TRUE(contains(report.diagnostics, "CANCEL_REQUESTED"));
    // The gate is closed: no commit after the cancel.
    Consumer commit(folder_.path(), t.text(3));
    EXPECT_EQ(errorOf([&] { dispatcher.enroll(binding_, 3, commit.pid(), Uuid::random().lowercase()); }), Code::order);
    commit.collect();
    dispatcher.failedTransport({});
    if (phase == 1) {
      EXPECT_EQ(dispatcher.snapshot().staging.at("cleanupMethod"), "SAME_WRITER_MOUNT") << "the writer removed its staging";
    } else {
      runPhase(dispatcher, folder_.path(), 5, t.text(5));
      EXPECT_EQ(dispatcher.snapshot().staging.at("cleanup"), "PASS_OPERATION_STAGE_REMOVED");
      Consumer second(folder_.path(), t.text(5));
      EXPECT_EQ(errorOf([&] { dispatcher.enroll(binding_, 5, second.pid(), Uuid::random().lowercase()); }),
                Code::order)
          << "one cleanup only";
      second.collect();
      dispatcher.failedTransport({});
    }
  } else {
    EXPECT_EQ(report.finalResult, "RUNNING") << "a cancel after the commit began lets it run on";
    EXPECT_TRUE(contains(report.diagnostics, phase == 3 ? "CANCEL_PENDING_DURABILITY" : "CANCEL_REQUESTED"));
    pass(phase + 1, 5);
  }
  dispatcher.closeMaster();
  EXPECT_TRUE(holders().empty());
  completeCanonicalWindow(dispatcher);
  EXPECT_EQ(dispatcher.snapshot().hostReturn, "PASS_CANONICAL_60S") << "a cancelled append waits the whole minute";
  seal();
  // One observation start for the thirteen samples; the canonical end has no basis.
  const Json none = Json::object();
  std::vector<std::pair<std::string, Json>> steps = {{"cancel_received", none}};
  if (deliverable) steps.emplace_back("cancel_marker_published", none);
  for (const char* step : {"master_close_start", "host_return_window_created", "master_close_end",
                           "host_return_observation_start", "host_return_end", "native_receipt_sealed"}) {
    steps.emplace_back(step, none);
  }
  EXPECT_EQ(timingSteps(dispatcher, kRoadSteps), steps);
  const AppendDispatchReceipt receipt = receiptFromJson(readJson(receiptPath()));
  EXPECT_EQ(receipt.terminalReason, phase < 3 ? "FAILED_PRE_COMMIT" : "COMPLETE");
  EXPECT_FALSE(receipt.hostReturnProof);
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, AppendCapturedCancel, ::testing::Values(0, 1, 2, 3, 4));

TEST_F(AppendCapturedRoad, ACancelAfterTheImmediateReturnReopensTheCanonicalWindow) {
  AppendDispatcher& dispatcher = start();
  pass(0, 5);
  dispatcher.closeMaster();
  dispatcher.observeReturn(releasedSample(binding_), uptimeSeconds());
  dispatcher.cancel();
  AppendDispatchReport report = dispatcher.snapshot();
  EXPECT_EQ(report.hostReturn, "ATTEMPTED");
  EXPECT_FALSE(report.hostReturnProof);
  EXPECT_TRUE(contains(report.diagnostics, "CANCEL_AFTER_NATIVE_CLOSE"));
  const double start = uptimeSeconds() + 1;
  dispatcher.observeReturn(releasedSample(binding_), start);
  EXPECT_THROW(dispatcher.observeReturn(releasedSample(binding_), start + 6), V2HostReturnWindowError)
      << "a gap of more than 5 s fails the window";
  report = dispatcher.snapshot();
  EXPECT_EQ(report.hostReturn, "FAILED");
  EXPECT_TRUE(contains(report.diagnostics, "HOST_RETURN_OBSERVATION_REJECTED"));
  EXPECT_EQ(report.finalResult, "COMMITTED_RETURN_FAILED");
  seal();
  EXPECT_EQ(receiptFromJson(readJson(receiptPath())).terminalReason, "COMMITTED_RETURN_FAILED");
}

}  // namespace
}  // namespace morve
