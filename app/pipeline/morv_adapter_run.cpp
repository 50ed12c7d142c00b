/*
 * Starts the runtime client on a signed configuration, follows what it prints and turns its end
 * into one outcome. Two reader threads cut the client's pipes into bounded lines; each standard
 * output line is parsed for its operation, reported through the callbacks and folded into flags
 * that are judged only after the client has exited and both readers have ended. Around that run,
 * one step proves the runtime bundle first and another translates the outcome, a null or stored
 * exception, into a terminal for the serial queue. Cancelling goes a separate way, through a
 * marker file in the work folder.
 */
#include "app/pipeline/morv_adapter_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "app/system/roro_error.h"
#include "app/system/runtime_contract.h"
#include "core/protocol/cancel_request.h"
#include "core/protocol/client_result_line.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

// POSIX has the program declare this itself; runSignedAlpha copies it entry by entry for the
// client.
extern char** environ;

namespace morve::app {

namespace {

namespace line = ClientResultLine;

// The match is exact and case-sensitive. An unknown word gives nothing, so such a line fires no
// stage callback but its other keys still count.
std::optional<RoroMorvStage> stageOfWord(std::string_view word) {
  static const std::map<std::string_view, RoroMorvStage> stages = {
      {"PREPARING", RoroMorvStage::preparing},         {"FORMATTING", RoroMorvStage::formatting},
      {"COPYING", RoroMorvStage::copying},             {"VERIFYING", RoroMorvStage::verifying},
      {"HOST_RETURNING", RoroMorvStage::hostReturning}, {"CANCELLING", RoroMorvStage::cancelling},
  };
  const auto found = stages.find(word);
  if (found == stages.end()) return std::nullopt;
  return found->second;
}

// Blocks until every write end of the pipe is closed. An interrupted read is retried; any other
// error ends the loop like end of file, and finish() then hands over a last line without a line
// feed.
void readAll(int fd, RoroMorvLineReader& reader) {
  std::array<std::uint8_t, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    reader.feed(ByteView(buffer.data(), static_cast<std::size_t>(got)));
  }
  reader.finish();
}

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

PipeEnds makePipe() {
  int ends[2];
  // Close-on-exec keeps these ends out of unrelated programs the process starts; a stray copy of a
  // write end would hold back the end of file that readAll waits for.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

RoroMorvClientLineEffects parseClientResultLine(std::string_view text, const Uuid& operation) {
  RoroMorvClientLineEffects effects;
  const auto fields = line::Fields::of(text);
  if (!fields || !fields->ofOperation(operation.lowercase())) return effects;
  if (const std::string* stage = fields->find(line::kStageKey)) effects.stage = stageOfWord(*stage);
  if (const std::string* stage = fields->find(line::kProgressKey)) {
    const auto completed = fields->number(line::kCompletedKey);
    const auto total = fields->number(line::kTotalKey);
    const bool copying = *stage == "COPYING";
    // A sample needs both numbers, a total above zero and no more completed than total: 5 of 4
    // gives no sample, 4 of 4 does. A refused sample leaves the rest of the line in force.
    if ((copying || *stage == "VERIFYING") && completed && total && *total != 0 && *total >= *completed) {
      RoroMorvProgress sample;
      sample.stage = copying ? RoroMorvStage::copying : RoroMorvStage::verifying;
      sample.completedBytes = *completed;
      sample.totalBytes = *total;
      effects.progress = sample;
    }
  }
  effects.cancelRejected = fields->has(line::kCancelRejectedKey, "1");
  // All three keys must agree within one line. The cancelled case wants the opposite values, so
  // one line can't set both flags.
  effects.passed = fields->has(line::kDurableTerminalKey, "PASS") && fields->has("complete", "true") &&
                   fields->has("ready", "true");
  effects.cancelled = fields->has(line::kDurableTerminalKey, "CANCELLED") && fields->has("complete", "false") &&
                      fields->has("ready", "false");
  return effects;
}

void RoroMorvLineReader::feed(ByteView chunk) {
  for (const std::uint8_t byte : chunk) {
    if (byte != '\n') {
      // A line over the limit is dropped whole, never read from its middle.
      if (pending_.size() == kMaxPendingLineBytes) {
        // Reached at byte 65537 of a line, so a line of exactly 65536 bytes still passes. With the
        // flag set nothing more is stored until the next line feed, which keeps the memory
        // bounded.
        pending_.clear();
        overlong_ = true;
      }
      if (!overlong_) pending_.push_back(byte);
      continue;
    }
    const std::string line(pending_.begin(), pending_.end());
    pending_.clear();
    if (!overlong_ && isValidUtf8(line)) consume_(line);
    // The line feed ends the dropped line, so the next one starts fresh.
    overlong_ = false;
  }
}

// Unlike feed, this passes no empty line on: output that ended with a line feed leaves nothing
// pending and must not yield an extra line.
void RoroMorvLineReader::finish() {
  const std::string line(pending_.begin(), pending_.end());
  pending_.clear();
  if (!overlong_ && !line.empty() && isValidUtf8(line)) consume_(line);
  overlong_ = false;
}

bool RoroMorvCancellation::request() {
  std::lock_guard guard(lock_);
  if (requested_) return false;
  const std::filesystem::path marker = workURL_ / CancelRequest::jobFileName;
  std::error_code error;
  // The status is taken of the marker itself, not of what a link points to, so a dangling link
  // also counts as present. If the status can't be read the code goes on, and the publishing
  // refuses an existing marker by itself.
  if (std::filesystem::exists(std::filesystem::symlink_status(marker, error))) return false;
  const std::string text = CancelRequest::jobText(operation_.lowercase());
  try {
    publishFile(marker, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), IfExists::refuse);
  } catch (const std::exception&) {
    return false;
  }
  // Set only after the marker is written, so a failed write can be tried again with the same
  // object.
  requested_ = true;
  return true;
}

void RoroMorvAdapter::runSignedAlpha(const std::filesystem::path& client, const std::filesystem::path& config,
                                     const Uuid& operation, const RoroMorvRunCallbacks& callbacks) {
  PipeEnds output = makePipe();
  PipeEnds errors = makePipe();
  SpawnRequest request;
  request.arguments = {client.string(), "--first-physical-alpha", config.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) request.environment.emplace_back(*entry);
  request.descriptors = {{STDIN_FILENO, STDIN_FILENO}, {STDOUT_FILENO, output.write.get()},
                         {STDERR_FILENO, errors.write.get()}};
  ChildProcess child = ChildProcess::spawn(client.string(), request);
  // The parent must give up its own write ends once the child has them; otherwise the readers
  // would never reach end of file and the joins below would hang.
  output.write.reset();
  errors.write.reset();

  // Guards the two flags and the error text, which both threads and the final decision use. The
  // callbacks run on the output reader's thread before the lock is taken, so a slow one holds up
  // only that reader.
  std::mutex lock;
  bool passed = false;
  bool cancelled = false;
  std::string errorText;
  std::thread outputReader([&] {
    RoroMorvLineReader reader([&](const std::string& line) {
      const RoroMorvClientLineEffects effects = parseClientResultLine(line, operation);
      if (effects.stage) callbacks.onStage(*effects.stage);
      if (effects.progress) callbacks.onProgress(*effects.progress);
      if (effects.cancelRejected) callbacks.onCancelRejected();
      std::lock_guard guard(lock);
      // The flags only ever go from false to true, so later lines can't take back a terminal
      // already seen.
      passed = passed || effects.passed;
      cancelled = cancelled || effects.cancelled;
    });
    readAll(output.read.get(), reader);
  });
  std::thread errorReader([&] {
    RoroMorvLineReader reader([&](const std::string& line) {
      std::lock_guard guard(lock);
      // The size is tested before appending, so the last kept line stays whole even where it
      // passes the limit.
      if (errorText.size() < kMaxKeptErrorBytes) errorText += line + "\n";
    });
    readAll(errors.read.get(), reader);
  });
  // The readers already drain both pipes here, so the client can't stall on a full one. They are
  // joined before judging because the terminal line may still lie in a pipe when the client has
  // exited.
  const ExitStatus status = child.wait();
  outputReader.join();
  errorReader.join();

  std::lock_guard guard(lock);
  const bool exited = status.kind == ExitStatus::Kind::exited;
  if (exited && status.value == 2 && errorText.find(line::kAuthorizationCancelled) != std::string::npos) {
    throw RoroMorvError::cancelled();
  }
  // Tested before the pass, so a run that reported both terminals counts as cancelled.
  if (exited && status.value == 0 && cancelled) throw RoroMorvError::morvCancelled();
  if (exited && status.value == 0 && passed) return;
  throw RoroMorvError::rejected("runtimeIncomplete", "the runtime client ended with " + describe(status) +
                                                         " without a durable pass");
}

void RoroMorvAdapter::runApproved(const RoroMorvProposal& proposal, RoroMorvRunCallbacks callbacks,
                                  std::function<void(std::exception_ptr)> completion) {
  // The thread is detached and outlives this call, so it owns copies of the proposal and both
  // callbacks instead of references.
  std::thread([proposal, callbacks = std::move(callbacks), completion = std::move(completion)] {
    std::exception_ptr outcome;
    try {
      const std::string app = proposal.alphaAppURL().string();
      // The bundle is proven before anything in it is started; an exception here skips the client
      // and becomes the outcome.
      verifyRuntimeSignature(app);
      if (proposal.requiresVolumeLabelContract()) verifyVolumeLabelContract(app);
      runSignedAlpha(proposal.alphaAppURL() / "Contents/MacOS/Corvath", proposal.workURL() / std::string(kSignedConfigName),
                     proposal.operation(), callbacks);
    } catch (...) {
      outcome = std::current_exception();
    }
    // Runs on the detached thread, outside the try block, exactly once for success and failure
    // alike.
    completion(outcome);
  }).detach();
}

RoroSerialTerminal RoroSerialMorvAdapterBridge::terminalOf(const std::exception_ptr& outcome) {
  if (!outcome) return RoroSerialTerminal::success(true, true, true);
  try {
    std::rethrow_exception(outcome);
  } catch (const RoroMorvError& error) {
    switch (error.kind()) {
      case RoroMorvError::Kind::morvCancelled: return RoroSerialTerminal::cancelled(true);
      case RoroMorvError::Kind::cancelled: return RoroSerialTerminal::authorizationCancelledBeforeEffect();
      case RoroMorvError::Kind::rejected: return RoroSerialTerminal::failed(false);
    }
  } catch (...) {
    // Any other error is a plain failure, below.
  }
  return RoroSerialTerminal::failed(false);
}

void RoroSerialMorvAdapterBridge::runApproved(const RoroSerialPrepared<RoroMorvProposal>& prepared,
                                              std::function<void(RoroSerialTerminal)> completion, const AdapterRun& run) {
  // The queue's operation and the proposal's must be the same, or the adapter isn't started at
  // all. The completion is then called at once on the caller's thread.
  if (prepared.operation != prepared.payload.operation()) return completion(RoroSerialTerminal::failed(false));
  // Default callbacks do nothing, so the queue learns only the terminal from this run, not its
  // stages or progress.
  run(prepared.payload, RoroMorvRunCallbacks{},
      [completion = std::move(completion)](std::exception_ptr outcome) { completion(terminalOf(outcome)); });
}

}  // namespace morve::app
