// What the append dispatcher's tests share: a small DCP source reference,
// the guest-form transcripts each phase prints when it passes (built from
// the grammar the guest side uses), and stand-in phase consumers: this test
// program started again as a process that takes the lent descriptor over a
// socket, prints a given transcript and exits, as a carrier's guest run
// would.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/append/append_dispatcher.h"
#include "core/append/append_durable.h"
#include "core/model/append_events.h"
#include "core/model/append_phase.h"
#include "core/model/entry_names.h"
#include "core/native/testing/descriptor_peer.h"
#include "platform/canonical_json.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "platform/xpc_record.h"

namespace morve::append_test {

namespace ev = append_events;

inline constexpr const char* kStandInVariable = "MORVE_APPEND_STAND_IN_TRANSCRIPT";
// Consumer places the child's end of the socket at this number and StandInConsumer receives on it,
// so both sides have to use the same constant.
inline constexpr int kDescriptorSocket = 3;

// The operation and attempt ids are fresh on each call, so a test keeps one binding and builds its
// manifest, transcripts and dispatcher from that one. The digests are fixed 64-character fillers,
// not hashes of anything.
inline AppendDispatchBinding bindingFor(std::uint64_t capacity) {
  return {.operationId = Uuid::random().lowercase(),
          .attemptId = Uuid::random().lowercase(),
          .targetIdentity = std::string(64, 'a'),
          .generation = std::string(64, 'b'),
          .sourceDigest = std::string(64, 'c'),
          .profileDigest = std::string(64, 'd'),
          .capacity = capacity,
          .logicalSector = 512,
          .filesystem = "EXT3"};
}

// One entry of the source reference.
struct SourceEntry {
  std::string path;  // relative to the root; "" for the root itself
  bool directory = false;
  // Stays 0 for a directory: entryJson leaves the size out there, and the tree document prints
  // 4096 instead.
  std::uint64_t size = 0;
};

// A DCP of a few files whose names look like markers: they travel only
// hex-encoded, so they must neither forge nor break a verdict.
struct SourcePlan {
  std::string root = "SHOW_A";
  // The order matters: inode numbers and the copy and verify lines follow it. The files add up to
  // 41886 bytes, one of them is empty, and the last name holds UTF-8 bytes outside ASCII.
  std::vector<SourceEntry> entries = {
      {"", true, 0},
      {"ASSETMAP.xml", false, 812},
      {"reels", true, 0},
      {"reels/picture.mxf", false, 40960},
      {"RESULT=PASS", false, 3},
      {"PARTITION_READY", false, 5},
      {"reels/GUEST_WRITE_DENIED", false, 7},
      {"FREE_BLOCKS=1", false, 0},
      {"Bande-annonce \xc3\xa9t\xc3\xa9.xml", false, 99},
  };

  // The root's empty path gives "SHOW_A" without a trailing slash; "reels/picture.mxf" gives
  // "SHOW_A/reels/picture.mxf".
  std::string pathOf(const SourceEntry& entry) const { return entry.path.empty() ? root : root + "/" + entry.path; }

  std::vector<Json> entryJson() const {
    std::vector<Json> list;
    for (const SourceEntry& entry : entries) {
      Json item{{"path", pathOf(entry)}, {"type", entry.directory ? "directory" : "regular_file"}};
      if (!entry.directory) item["size_bytes"] = entry.size;
      list.push_back(item);
    }
    return list;
  }

  // The manifest digest is copied from the binding, not computed over the text returned here, so
  // changing the entries does not change it.
  std::string manifest(const AppendDispatchBinding& binding, int schemaVersion = 4) const {
    Json document{{"operation_uuid", binding.operationId},
                  {"manifest_sha256", binding.sourceDigest},
                  {"schema_version", schemaVersion},
                  {"source_roots", Json::array({Json{{"destination_root", root}}})},
                  {"included", Json{{"entries", entryJson()}}}};
    return document.dump();
  }

  // Files of the plan have no contents, so the hash of the path stands for the content digest. It
  // differs from entry to entry and comes out the same in the copy lines and the verify lines.
  std::string digestOf(const SourceEntry& entry) const { return sha256Hex(pathOf(entry)); }
};

// The verified tree document the VERIFIER of `plan` prints.
inline std::string verifiedTreeDocument(const SourcePlan& plan, const std::string& filesystemUuid) {
  std::vector<std::string> rows;
  // Counted in plan order, before the rows are sorted, so a number belongs to its entry and not to
  // its place in the document: the nine default entries get 11 to 19.
  std::uint64_t inode = 11;
  const std::string time = "2026-12-18 10:00:00.123456789 +0000";
  for (const SourceEntry& entry : plan.entries) {
    const std::string relative = entry.path.empty() ? "." : entry.path;
    const std::string kind = entry.directory ? "D" : "F";
    // The root becomes "M|2e|D|11|4096|0|0|755|2|", then the time and a "-" where other rows
    // repeat the time. ASSETMAP.xml has F, 12, 812, 0, 0, 644 and 1 after its hex name.
    rows.push_back("M|" + lowerHex(asBytes(relative)) + "|" + kind + "|" + std::to_string(inode++) + "|" +
                   std::to_string(entry.directory ? 4096 : entry.size) + "|0|0|" + (entry.directory ? "755" : "644") +
                   "|" + (entry.directory ? "2" : "1") + "|" + time + "|" + (entry.path.empty() ? "-" : time));
  }
  // Sorts whole rows, separators included. As "|" sorts after every hex digit, the row of "reels"
  // lands behind those of the files inside it. The tree digest covers this order.
  std::sort(rows.begin(), rows.end());
  std::string document = std::string(ev::kVerifiedTreeHeader) + "\n" + std::string(ev::kVerifiedTreeUuidPrefix) +
                         filesystemUuid + "\n";
  for (const std::string& row : rows) document += row + "\n";
  return document;
}

inline std::string lines(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& line : list) text += line + "\n";
  return text;
}

// The passing transcript of each phase, line by line; tests break them.
struct PhaseTranscripts {
  // Both are held by reference: they have to outlive this object, and a later change to either
  // shows in the next transcript built.
  const AppendDispatchBinding& binding;
  const SourcePlan& plan;
  // Goes into the opening lines of each phase and into the tree document, so another value also
  // changes treeDigest.
  std::string filesystemUuid = "5e1c0a7d-2b3f-4c8e-9d1a-0f2e3d4c5b6a";

  // The staged path leaves out the plan's root name: the operation id is followed directly by,
  // say, "reels/picture.mxf".
  std::string staged(const SourceEntry& entry) const {
    return std::string(ev::kStagingPrefix) + binding.operationId + "/" + entry.path;
  }
  std::string treeDocument() const { return verifiedTreeDocument(plan, filesystemUuid); }
  // Computed anew from the plan and the UUID on each call. Phases 2, 3 and 4 therefore print the
  // same digest as long as neither changes in between.
  std::string treeDigest() const { return sha256Hex(treeDocument()); }

  // The index has to be a valid position in kPhases. The default case takes any other number, but
  // the lookups after the switch use the index unchecked.
  std::vector<std::string> phase(int index) const {
    const std::string e = std::string(ev::kLinePrefix);
    std::vector<std::string> out = {"[    1.234] virtio_blk virtio1: [vda] 131072 512-byte logical blocks",
                                    "NATIVE_APPEND_TIMING phase=" + std::to_string(index) + " boot_ms=1200",
                                    ev::filesystemUuidLine(filesystemUuid)};
    const auto event = [&](std::string_view word) { out.push_back(ev::eventLine(word)); };
    switch (index) {
      case 0:
        event(ev::kGuestWriteDenied);
        event(ev::kOldManifestIdentical);
        break;
      case 1: {
        // A progress line carries the total before its file and the completion line the total
        // after it: 0 and 812 for ASSETMAP.xml, then 812 and 41772 for the picture. The empty file
        // leaves the total at 41787.
        std::uint64_t copied = 0;
        for (const SourceEntry& entry : plan.entries) {
          if (entry.directory) continue;
          const std::string hex = lowerHex(asBytes(staged(entry)));
          out.push_back(e + "COPY_PROGRESS total_copied_bytes=" + std::to_string(copied));
          out.push_back(ev::copyFileLine(hex, entry.size, plan.digestOf(entry)));
          copied += entry.size;
          out.push_back(ev::fileCompleteLine(hex, copied));
          out.push_back("TXN_EVENT FILE_FLUSHED bytes=" + std::to_string(entry.size));
        }
        out.push_back("TXN_EVENT STAGING_DURABLE");
        break;
      }
      case 2: {
        event(ev::kGuestWriteDenied);
        event(ev::kOldManifestIdentical);
        for (const SourceEntry& entry : plan.entries) {
          if (entry.directory) continue;
          // This helper is given the plain staged path, while the copy helpers of phase 1 are
          // given it already in hex.
          out.push_back(ev::verifyFileLine(staged(entry), entry.size, plan.digestOf(entry)));
        }
        event(ev::kVerifiedTreeBegin);
        const std::string encoded = base64Encode(asBytes(treeDocument()));
        // Cuts the base64 text into lines of 76 characters, the last one shorter: 200 characters
        // give lines of 76, 76 and 48.
        for (std::size_t at = 0; at < encoded.size(); at += 76) out.push_back(encoded.substr(at, 76));
        event(ev::kVerifiedTreeEnd);
        // The digest is that of the decoded document, not of the base64 lines above.
        out.push_back(ev::verifiedTreeDigestLine(treeDigest()));
        break;
      }
      case 3:
        out.push_back(ev::verifiedTreeDigestLine(treeDigest()));
        event(ev::kVerifiedStageTreeMatch);
        // These five follow the course of a rename: it is visible before it is durable, and it
        // counts as durable only once the parent directory is synced.
        out.push_back(ev::transactionLine(ev::kTxnPreCommit));
        out.push_back(ev::transactionLine(ev::kTxnRenameIssued));
        out.push_back(ev::transactionLine(ev::kTxnRenameVisible));
        out.push_back(ev::transactionLine(ev::kTxnParentFsyncPending));
        out.push_back(ev::transactionLine(ev::kTxnCommitDurable));
        event(ev::kPublishedTreeMatch);
        event(ev::kStagingAbsent);
        event(ev::kOldManifestIdentical);
        event(ev::kCleanUnmountFsckPass);
        event(ev::kCommitPostwriteHealthPass);
        break;
      case 4:
        event(ev::kGuestWriteDenied);
        out.push_back(ev::verifiedTreeDigestLine(treeDigest()));
        event(ev::kPublishedTreeMatch);
        event(ev::kStagingAbsent);
        event(ev::kOldManifestIdentical);
        break;
      default:
        event(ev::kOldManifestIdentical);
        break;
    }
    // Each passing phase closes alike: its own pass marker, the general result, a timing line, and
    // the stop line with the phase's carrier mode as the very last.
    event(append_phase::kPhases[static_cast<std::size_t>(index)].passMarker);
    event(ev::kResultPass);
    out.push_back("CARRIER_TIMING phase=" + std::to_string(index) + " vm_ms=9000");
    out.push_back(ev::stopLine(append_phase::carrierMode(append_phase::kPhases[static_cast<std::size_t>(index)])));
    return out;
  }

  std::string text(int index) const { return lines(phase(index)); }

  // The WRITER cancelled before the commit that removed its own staging.
  std::string cancelledWriter() const {
    // Holds no pass marker and no passing result. The acknowledgement comes before the failure
    // line, and the cleaned line only after the stage is reported absent and the unmount and check
    // have passed.
    return lines({ev::eventLine(ev::kOldManifestIdentical), "TXN_EVENT STAGING_CREATED",
                  ev::cancelAckLine(binding.operationId, "WRITER"), ev::eventLine(ev::kFailCancelPreCommit),
                  ev::eventLine(ev::kOldManifestIdentical), ev::eventLine(ev::kCancelStageAbsent),
                  ev::eventLine(ev::kOldManifestIdentical), ev::eventLine(ev::kCleanUnmountFsckPass),
                  ev::cancelStageCleanedLine(binding.operationId), ev::stopLine(ev::kRoleWrite)});
  }

  // A read-only phase that stopped at the cancel.
  std::string cancelledReader(const std::string& phase) const {
    // Unlike the writer's, this one says nothing about the stage being removed. The given phase
    // name appears only in the acknowledgement.
    return lines({ev::eventLine(ev::kGuestWriteDenied), ev::cancelAckLine(binding.operationId, phase),
                  ev::eventLine(ev::kFailCancelPreCommit), ev::stopLine(ev::kRoleVerify)});
  }
};

// ---------------------------------------------------------------------------
// Stand-in consumers

// In the started copy: takes one descriptor from descriptor 3, closes it,
// prints the transcript file named by the variable and exits.
class StandInConsumer : public ::testing::Environment {
 public:
  // Without the variable this returns at once and the tests run as usual. With it, every path ends
  // in _exit, so the copy runs no test; the codes 3 to 6 tell which step failed.
  void SetUp() override {
    const char* transcript = std::getenv(kStandInVariable);
    if (transcript == nullptr) return;
    // On a stream socket a descriptor has to travel with at least one byte of data; the byte's
    // value is not looked at.
    char byte = 0;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{&byte, 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Blocks until the descriptor is lent. If the other end is closed first, recvmsg returns 0 and
    // the copy exits with 3, having printed nothing.
    if (::recvmsg(kDescriptorSocket, &message, MSG_CMSG_CLOEXEC) != 1) ::_exit(3);
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) ::_exit(4);
    int target = -1;
    std::memcpy(&target, CMSG_DATA(header), sizeof target);
    // Shows that the number received is an open descriptor in this process.
    struct stat status {};
    if (::fstat(target, &status) != 0) ::_exit(5);
    ::close(target);
    std::ifstream in(transcript, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t written = 0;
    // A pipe may take less than it is offered, and a full one blocks the writer until collect
    // reads from it.
    while (written < text.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
      if (n <= 0) ::_exit(6);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
};

// A running stand-in consumer, waiting for its descriptor.
class Consumer {
 public:
  Consumer(const std::filesystem::path& folder, const std::string& transcript) {
    // Numbers the transcript files, so that several consumers sharing a folder do not overwrite
    // each other's.
    static int counter = 0;
    const std::filesystem::path file = folder / ("transcript-" + std::to_string(++counter));
    // The temporary stream is flushed and closed at the end of this statement, before the child
    // that reads the file is started.
    std::ofstream(file, std::ios::binary) << transcript;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    socket_ = UniqueFd(pair[0]);
    const UniqueFd theirs(pair[1]);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    output_ = UniqueFd(pipeFds[0]);
    // The parent's copy closes when the constructor ends. Were it kept open, collect would never
    // see the end of the output.
    const UniqueFd writeEnd(pipeFds[1]);
    SpawnRequest request;
    request.arguments = {"append-stand-in"};
    request.environment = {std::string(kStandInVariable) + "=" + file.string()};
    request.descriptors = {{kDescriptorSocket, theirs.get()}, {STDOUT_FILENO, writeEnd.get()}};
    request.killWhenParentDies = true;
    process_.emplace(ChildProcess::spawn("/proc/self/exe", request));
  }

  pid_t pid() const { return process_->pid(); }

  bool lend(int descriptor) { return testing::sendDescriptor(socket_.get(), descriptor, 'R'); }
  // Reads what it prints to its end (without a descriptor it prints
  // nothing and exits).
  Bytes collect() {
    // A child still waiting for a descriptor sees its socket end and exits; otherwise the read
    // below would wait on it forever. A descriptor already sent can still be received.
    socket_.reset();
    Bytes bytes;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }
  void reap() {
    if (process_) process_->wait();
  }
  ~Consumer() {
    // Covers a test that leaves early, as when an assertion in runPhase returns before reap: the
    // child is killed and waited for, so no zombie stays behind.
    if (process_ && !process_->status()) {
      process_->signal(SIGKILL);
      process_->wait();
    }
  }

 private:
  UniqueFd socket_;
  UniqueFd output_;
  std::optional<ChildProcess> process_;
};

// One phase whole, as the root transport runs it: enrol, lend, report the
// broker's copy closed, collect, await the exit, retire.
inline void runPhase(AppendDispatcher& dispatcher, const std::filesystem::path& folder, int phase,
                     const std::string& transcript, std::string* consumerIdOut = nullptr) {
  Consumer consumer(folder, transcript);
  const std::string consumerId = Uuid::random().lowercase();
  // Handed out before enrolment, so the caller has the id even when a later step fails.
  if (consumerIdOut != nullptr) *consumerIdOut = consumerId;
  const int descriptor = dispatcher.enroll(dispatcher.binding(), phase, consumer.pid(), consumerId);
  // A failed assertion returns from this function only; the calling test goes on unless it checks
  // for the failure.
  ASSERT_TRUE(consumer.lend(descriptor));
  dispatcher.senderClosed(descriptor);
  // Has to come before awaiting the exit: a consumer whose transcript exceeds the pipe's capacity
  // cannot exit until someone reads it.
  const Bytes collected = consumer.collect();
  dispatcher.awaitConsumerExit();
  // Reaped only after the dispatcher has seen the exit: until then the kernel keeps the pid
  // reserved, so it cannot pass to another process.
  consumer.reap();
  dispatcher.retire(dispatcher.binding(), consumerId, collected, true);
}

}  // namespace morve::append_test
