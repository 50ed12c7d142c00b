// The coordinator's poll loop between the runtime clients and Lunket.
#include "coordinator/batch_driver.h"

#include <poll.h>
#include <unistd.h>
#include <signal.h>

#include <cmath>
#include <cstdio>

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <map>
#include <set>

#include "coordinator/coordinator_error.h"
#include "coordinator/interrupts.h"
#include "coordinator/printed_text.h"
#include "core/bridge/individual_report.h"
#include "core/bridge/native_callback.h"
#include "core/dcp/dcp_classification.h"
#include "core/model/carrier_progress.h"
#include "core/model/host_return.h"
#include "core/protocol/append_progress_record.h"
#include "core/bridge/report_files.h"
#include "core/protocol/machine_batch.h"
#include "core/protocol/control_frame.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/durable_file.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/uuid.h"

namespace morve::coordinator {

namespace {

using MorvStageTimes::Stage;

// A stage the client reports, as a person reads it, and the stage it times.
struct StageSaid {
  std::string_view words;
  std::optional<Stage> timed;
};

StageSaid stageSaid(std::string_view stage) {
  if (stage == "FORMATTING") return {"formatting the drive", Stage::formatting};
  if (stage == "COPYING") return {"copying the DCP onto the drive", Stage::copying};
  if (stage == "VERIFYING") return {"reading the DCP back from the drive", Stage::readingBack};
  if (stage == "HOST_RETURNING") return {"giving the drive back to this computer (this takes about a minute)", Stage::givingBack};
  if (stage == "CANCELLING") return {"cancelling", std::nullopt};
  return {{}, std::nullopt};
}

// A slot that says nothing for this long says what it is waiting for: under
// the ten seconds every wait promises (kHostReturnWaitingEverySeconds), with
// room for a busy machine to print the line.
constexpr double kQuietAtMostSeconds = 8;

// What a cancelled target waits for until its client tells the cancel's end:
// the writer stops, its machine ends, and the broker watches the drive's
// return for a minute.
constexpr std::string_view kCancellingWords =
    "cancelling: the writer stops, then the drive goes back to this computer (about a minute)";

std::string proofWords(std::string_view kind, bool accepted, const std::string& reason) {
  if (kind == "writer") return accepted ? "the copy is complete; its proof was accepted" : "the copy's proof was refused: " + reason;
  return accepted ? "read back identical to the DCP; the proof was accepted" : "the read-back's proof was refused: " + reason;
}

// How the target's run ended and whether its drive came back to this
// computer, as the broker's receipt says: a drive that vanished (pulled out,
// or no longer answering) is never said to have been given back.
std::string resultWords(const Json& receipt) {
  const std::string result = receipt.value("result", std::string("unknown"));
  const bool returned = receipt.value("hostReturnComplete", false);
  if (result == "success" && returned) return "finished (success): written, verified and given back to this computer";
  if (returned) return "finished (" + result + "); the drive was given back to this computer";
  return "finished (" + result +
         "); the drive was not given back to this computer: it is no longer seen on it (pulled out or no "
         "longer answering)";
}

}  // namespace

// What a target's drive holds after an end other than success, from the
// stages and proofs the coordinator saw; empty when nothing needs saying.
std::string driveHoldsWords(const DriveFacts& facts) {
  if (facts.verified) return "";
  if (facts.written) {
    return "the drive holds a complete copy of the DCP that was not read back to verify it: write it again "
           "before it is used";
  }
  if (facts.stage == "COPYING" || facts.stage == "CANCELLING" || facts.copiedBytes > 0) {
    // Every byte was copied, but the writer's proof never came: the copy
    // is whole as far as anyone saw, and proven by nobody.
    if (facts.totalBytes > 0 && facts.copiedBytes >= facts.totalBytes) {
      return "the drive holds every byte of the DCP (" + mebibytesText(facts.totalBytes) +
             "), but its copy was neither proven nor read back: write it again before it is used";
    }
    // The guest counts a byte once it is synced onto the drive with the
    // file system's records of it, files under way included; the last count
    // seen may lag the guest's own by a moment.
    if (facts.copiedBytes > 0 && facts.totalBytes > 0) {
      return "the drive holds an unfinished copy of the DCP (at least " + mebibytesText(facts.copiedBytes) + " of " +
             mebibytesText(facts.totalBytes) + " are on it): it must be written again";
    }
    return "the drive holds an unfinished copy of the DCP: it must be written again";
  }
  if (facts.stage == "FORMATTING") return "the drive was erased and holds no DCP: it must be written again";
  if (facts.stage == "STARTING") {
    return "the writer had begun: the drive may already be erased and must be written again";
  }
  return "";
}

std::string causeWords(std::string_view cause, std::string_view drive, std::string_view operation) {
  if (cause != kSourceDrift) return "";
  return "the source changed while it was read: the drive " + std::string(drive) +
         " holds a copy of the DCP taken while it changed (operation " + std::string(operation) +
         ") and must be written again";
}

std::string morvStageLine(std::string_view stage) {
  const std::string_view words = stageSaid(stage).words;
  return words.empty() ? "stage " + std::string(stage) : std::string(words);
}

// Where one slot's client stands, as the coordinator has seen it.
struct BatchDriver::Slot {
  enum class Phase { starting, prepared, captured, writing, verifying, returned, ended };

  int index = 0;
  std::string name;
  std::optional<ChildProcess> client;
  std::optional<SlotChannel> channel;
  Phase phase = Phase::starting;
  bool verified = false;
  bool written = false;
  // What its progress and proofs show was really done: bytes copied by the
  // writer and read back by the verifier, of the payload's total.
  std::uint64_t copiedBytes = 0;
  std::uint64_t verifiedBytes = 0;
  std::uint64_t totalBytes = 0;
  bool returned = false;
  bool ended = false;
  std::string lastStage;
  // Whether "cancelling" was said: the batch's cancel and the client's
  // stage both announce it.
  bool cancelSaid = false;
  // The last stage of writing it reached ("STARTING", "FORMATTING",
  // "COPYING", "VERIFYING"), for what its drive holds after a cancel.
  std::string writeStage;
  // Its report writer, told of each stage as the client reports it.
  std::unique_ptr<ReportWriterSession> reportSession;
  std::string reportSessionFailure;
  double progressShownAt = 0;
  std::uint64_t progressShownBytes = 0;
  // The phase whose rate is timed, since its first sample.
  std::optional<CarrierProgress::Phase> phaseTimed;
  double phaseStartedAt = 0;
  std::uint64_t phaseStartBytes = 0;
  double progressSentAt = 0;
  std::optional<CarrierProgress::Phase> progressCompleted;
  double startedAt = 0;
  double endedAt = 0;
  std::uint64_t lastHeard = 0;
  // When its last line was printed, and since when its drive goes back to
  // this computer (until its return receipt or its client's end).
  double saidAt = 0;
  std::optional<double> returningSince;
  // What it waits for now, as its quiet stretches say ("formatting the
  // drive"), and since when; nothing once its client ended.
  std::string waitingFor;
  double waitingSince = 0;
  std::string clientExit;
  // The true cause its client's "fatal" callback named, if any.
  std::string cause;
  MorvStageTimes::Clock stages;
};

bool BatchReport::allSucceeded() const {
  return !targets.empty() &&
         std::all_of(targets.begin(), targets.end(), [](const TargetReport& t) { return t.result == "success"; });
}

bool BatchReport::cancelled() const {
  return cancelledByUser && !allSucceeded() &&
         std::none_of(targets.begin(), targets.end(), [](const TargetReport& t) { return t.result == "failed"; });
}

BatchDriver::BatchDriver(const LunketLibrary& lunket, BatchSpec spec, std::vector<S4JobContext> contexts,
                         std::vector<std::string> names, AuthorizationSource authorization,
                         ReportWriterSetup reportWriter, std::filesystem::path reportFolder, std::ostream& out)
    : lunket_(lunket), spec_(std::move(spec)), contexts_(std::move(contexts)),
      authorization_(std::move(authorization)), reportFolder_(std::move(reportFolder)),
      reportWriter_(std::move(reportWriter)), out_(out),
      interruptsHandled_(interruptsSeen()) {
  for (std::size_t n = 0; n < contexts_.size(); ++n) {
    auto slot = std::make_unique<Slot>();
    slot->index = static_cast<int>(n);
    slot->name = n < names.size() ? names[n] : "target " + std::to_string(n + 1);
    slots_.push_back(std::move(slot));
  }
}

BatchDriver::~BatchDriver() {
  if (form_) std::fill(form_->begin(), form_->end(), 0);
}

void BatchDriver::addClient(int slotIndex, ChildProcess client, UniqueFd socket) {
  Slot& slot = *slots_.at(static_cast<std::size_t>(slotIndex));
  slot.client.emplace(std::move(client));
  slot.channel.emplace(std::move(socket));
  slot.lastHeard = uptimeMilliseconds();
  slot.stages.began(Stage::preparing, uptimeSeconds());
  line(slot, "starting its runtime client");
  waitFor(slot, "starting its runtime client");
}

// Long copies and read-backs say how far they are: a line when a phase
// completes and, while it moves, as often as progressLineDue() says.

void BatchDriver::progressLine(Slot& slot, const CarrierProgress::Sample& progress) {
  const CarrierProgress::Phase phase = progress.phase;
  const std::uint64_t done = progress.completedBytes;
  const std::uint64_t total = progress.totalBytes;
  const bool verifier = phase == CarrierProgress::Phase::verifier;
  if (slot.phaseTimed != phase) {
    slot.phaseTimed = phase;
    slot.phaseStartedAt = uptimeSeconds();
    slot.phaseStartBytes = done;
    slot.progressShownBytes = 0;
  }
  slot.totalBytes = total;
  std::uint64_t& counted = verifier ? slot.verifiedBytes : slot.copiedBytes;
  counted = std::max(counted, done);
  const double now = uptimeSeconds();
  if (events_ && (done == total || now - slot.progressSentAt >= 1)) {
    slot.progressSentAt = now;
    Json fields = progress.toJson();
    fields["epoch"] = epoch_;
    emit(slot, MachineBatch::event::progress, std::move(fields));
  }
  if (done * 100 < total) return;
  const bool complete = done == total;
  if (!complete && !progressLineDue(now - slot.progressShownAt, done, slot.progressShownBytes, total)) return;
  if (complete && slot.progressCompleted == phase) return;
  slot.progressShownAt = now;
  slot.progressShownBytes = done;
  if (complete) slot.progressCompleted = phase;
  line(slot, progressText(verifier ? "read back" : "copied", done, total,
                          ProgressSoFar{.bytes = done - std::min(done, slot.phaseStartBytes),
                                        .seconds = now - slot.phaseStartedAt}));
}

void BatchDriver::emit(const Slot& slot, std::string_view name, Json fields) {
  if (!events_) return;
  fields["slot"] = slot.index;
  fields["operationId"] = contexts_[static_cast<std::size_t>(slot.index)].key.operationId;
  events_(MachineBatch::eventOf(name, std::move(fields)));
}

void BatchDriver::line(Slot& slot, const std::string& text) {
  slot.saidAt = uptimeSeconds();
  out_ << "MORV target " << (slot.index + 1) << " (" << printable(slot.name) << "): " << printable(text) << '\n'
       << std::flush;
}

bool BatchDriver::sendWord(Slot& slot, std::string_view word) {
  if (!slot.channel || !slot.channel->open()) return false;
  return slot.channel->send(word);
}

Json BatchDriver::call(Json request, const std::function<void(const Json&)>& before) {
  if (!batch_) return Json{{"accepted", false}, {"reason", "no batch"}};
  const std::string command = request.value("command", "");
  Json reply = batch_->call(request);
  if (before) before(reply);
  if (reply.value("accepted", false)) {
    snapshot_ = reply.value("snapshot", Json::object());
    dispatch(reply.value("commands", Json::array()));
    activateNextSerialJob();
  } else if (!before && events_) {
    out_ << "MORV batch: " << printable(command) << " refused: " << printable(reply.value("reason", "")) << '\n'
         << std::flush;
  } else if (!before) {
    out_ << "MORV batch: " << printable(engineRefusalWords(command, reply.value("reason", ""))) << '\n' << std::flush;
  }
  return reply;
}

void BatchDriver::dispatch(const Json& commands) {
  for (const Json& command : commands) {
    const std::int64_t index = command.value("slot", -1);
    if (index < 0 || index >= static_cast<std::int64_t>(slots_.size())) continue;
    Slot& slot = *slots_[static_cast<std::size_t>(index)];
    const std::string type = command.value("type", "");
    if (type == "writer") {
      slot.phase = Slot::Phase::writing;
      slot.startedAt = uptimeSeconds();
      slot.stages.began(Stage::starting, slot.startedAt);
      slot.writeStage = "STARTING";
      openReportSession(slot);
      line(slot, "starting the writer");
      waitFor(slot, "starting the writer");
      sendWord(slot, ControlFrame::command::activate);
    } else if (type == "verifier") {
      slot.phase = Slot::Phase::verifying;
      line(slot, "starting the read-back");
      waitFor(slot, "starting the read-back");
      sendWord(slot, ControlFrame::command::startVerifier);
    } else if (type == "release") {
      if (slot.phase == Slot::Phase::verifying) {
        line(slot, "releasing the drive");
        waitFor(slot, "releasing the drive");
        sendWord(slot, ControlFrame::command::releaseMorv);
      } else if (slot.phase == Slot::Phase::captured) {
        line(slot, "given back unwritten");
        sendWord(slot, ControlFrame::command::releaseCapture);
      }
    } else if (type == "cancel") {
      if (!slot.returned) {
        if (!slot.cancelSaid) line(slot, "cancelling");
        if (!slot.cancelSaid) waitFor(slot, std::string(kCancellingWords));
        slot.cancelSaid = true;
        sendWord(slot, ControlFrame::command::cancelTarget);
      }
    }
  }
}

void BatchDriver::activateNextSerialJob() {
  if (!batch_ || !snapshot_.is_object() || spec_.executionPolicy != "Serial") return;
  const std::string state = snapshot_.value("state", "");
  if (state != "ready" && state != "running") return;
  if (!snapshot_.value("activeJobIds", Json::array()).empty()) return;
  const Json jobs = snapshot_.value("aggregate", Json::object()).value("jobs", Json::array());
  for (std::size_t n = 0; n < jobs.size() && n < contexts_.size(); ++n) {
    if (jobs[n].value("state", "") != "waiting") continue;
    call(Json{{"command", "activate"}, {"operation", contexts_[n].key.operationId}});
    return;
  }
}

void BatchDriver::startBatch() {
  Json contexts = Json::array();
  for (const S4JobContext& context : contexts_) contexts.push_back(context.toJson());
  batch_ = lunket_.create(Json{{"spec", spec_.toJson()}, {"contexts", contexts}, {"epoch", epoch_}});
  if (!batch_) {
    abandonCaptures("the serial adapter refused the batch");
    return;
  }
  const Json committed = call(Json{{"command", "commitCaptured"}}, [&](const Json& reply) {
    if (reply.value("accepted", false)) {
      out_ << "MORV batch: every drive is held; "
           << (spec_.executionPolicy == "Parallel" ? "writing them all at once" : "writing them one after another")
           << '\n' << std::flush;
    }
  });
  if (!committed.value("accepted", false)) {
    abandonCaptures("the capture was not committed: " + committed.value("reason", ""));
    return;
  }
  // Serial: the reply to the commit already activated the first job.
  // Parallel: every job now, in job order (each activation starts the
  // first waiting job, which must be the one it names).
  if (spec_.executionPolicy == "Parallel") {
    for (const S4JobContext& context : contexts_) call(Json{{"command", "activate"}, {"operation", context.key.operationId}});
  }
}

void BatchDriver::abandonCaptures(const std::string& why) {
  if (batchAbandoned_) return;
  batchAbandoned_ = true;
  out_ << "MORV batch: stopped before writing: " << printable(why) << '\n' << std::flush;
  for (const auto& slot : slots_) {
    if (slot->phase == Slot::Phase::captured) {
      line(*slot, "given back unwritten");
      sendWord(*slot, ControlFrame::command::releaseCapture);
    } else if (!slot->ended && slot->phase < Slot::Phase::captured && slot->client) {
      // Not yet holding its target: nothing to give back.
      slot->client->signal(SIGTERM);
    }
  }
}

void BatchDriver::handleFrame(Slot& slot, const std::string& body) {
  namespace event = ControlFrame::event;
  const std::optional<ControlFrame::ReceivedEvent> received = ControlFrame::readEvent(body);
  if (!received) {
    line(slot, "sent an unreadable message; its channel is closed");
    slot.channel->close();
    return;
  }
  const std::string& operation = contexts_[static_cast<std::size_t>(slot.index)].key.operationId;
  if (received->operation != operation) {
    line(slot, "named another operation; its channel is closed");
    slot.channel->close();
    return;
  }
  const Json* message = &received->message;
  const std::string_view name = received->event;
  if (name == event::prepared) {
    slot.phase = Slot::Phase::prepared;
    line(slot, "prepared; asking for the authorization to write onto it");
    waitFor(slot, "holding the drive for this batch");
    if (!authorizationAsked_) {
      authorizationAsked_ = true;
      form_ = authorization_();
    }
    if (!form_ || batchAbandoned_) {
      line(slot, "no authorization was given");
      slot.channel->close();
      abandonCaptures("the authorization was refused");
      return;
    }
    slot.channel->send(std::string_view(reinterpret_cast<const char*>(form_->data()), form_->size()));
  } else if (name == event::captured) {
    const std::string* epoch = jsonTextMember(*message, "nativeEpoch");
    const auto context = message->find("nativeContext");
    const bool ours = context != message->end() && *context == contexts_[static_cast<std::size_t>(slot.index)].toJson();
    if (epoch == nullptr || epoch->empty() || (!epoch_.empty() && *epoch != epoch_) || !ours) {
      line(slot, "held, but under another batch's registration");
      slot.phase = Slot::Phase::captured;
      abandonCaptures("a target was registered under another batch");
      return;
    }
    epoch_ = *epoch;
    slot.phase = Slot::Phase::captured;
    line(slot, "held for this batch; nothing written yet");
    waitFor(slot, "waiting for every drive of the batch to be held");
    if (batchAbandoned_) {
      line(slot, "given back unwritten");
      sendWord(slot, ControlFrame::command::releaseCapture);
      return;
    }
    const bool all = std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->phase == Slot::Phase::captured; });
    if (all) startBatch();
  } else if (name == event::nativeCallback) {
    const auto callback = message->find("callback");
    if (callback == message->end()) return;
    const std::string kind = callback->value("kind", "");
    if (kind == "stage") {
      const std::string stage = callback->value("reason", "");
      tellReportWriter(slot, stage);
      if (stage == "FORMATTING" || stage == "COPYING" || stage == "VERIFYING") slot.writeStage = stage;
      if (stage != slot.lastStage) {
        slot.lastStage = stage;
        if (const std::optional<Stage> timed = stageSaid(stage).timed) slot.stages.began(*timed, uptimeSeconds());
        if (stage == "HOST_RETURNING") slot.returningSince = slot.returningSince.value_or(uptimeSeconds());
        // The batch's own cancel has said so already.
        if (stage != "CANCELLING" || !slot.cancelSaid) line(slot, morvStageLine(stage));
        if (stage == "CANCELLING" && !slot.cancelSaid) waitFor(slot, std::string(kCancellingWords));
        if (stage != "CANCELLING" && !slot.cancelSaid) waitFor(slot, morvStageLine(stage));
        slot.cancelSaid = slot.cancelSaid || stage == "CANCELLING";
        emit(slot, MachineBatch::event::stage, {{"stage", stage}, {"epoch", epoch_}});
      }
    } else if (kind == "fatal" || kind == "cancel") {
      const Json* cause = kind == "fatal" ? jsonPresent(*callback, "cause") : nullptr;
      if (cause != nullptr && cause->is_string()) slot.cause = cause->get<std::string>();
      const std::string& operation = contexts_[static_cast<std::size_t>(slot.index)].key.operationId;
      const std::string words = causeWords(slot.cause, slot.name, operation);
      line(slot, (kind == "fatal" ? "failed: " : "cancelled: ") + callback->value("reason", "") +
                     (words.empty() ? std::string() : " (" + slot.cause + ": " + words + ")"));
      // The client gives the target back from here (a cancelled client
      // relays no return stage of its own): its report times the return
      // from now, not from its end, and so does the final report.
      tellReportWriter(slot, "HOST_RETURNING");
      slot.stages.began(Stage::givingBack, uptimeSeconds());
      slot.returningSince = slot.returningSince.value_or(uptimeSeconds());
    } else if (kind == "progress") {
      if (const auto sample = CarrierProgress::Sample::read(callback->value("progress", Json()))) {
        progressLine(slot, *sample);
      }
    }
    call(Json{{"command", "callback"}, {"callback", *callback}});
  } else if (name == event::nativeStageReceipt) {
    const auto stage = message->find("stage");
    if (stage == message->end()) return;
    const std::string kind = stage->value("kind", "");
    call(Json{{"command", "nativeStage"}, {"stage", *stage}}, [&](const Json& reply) {
      const bool accepted = reply.value("accepted", false);
      // An accepted proof stands for the whole payload, whatever sample
      // came last.
      if (kind == "verify" && accepted) {
        slot.verified = true;
        slot.verifiedBytes = slot.totalBytes;
      }
      if (kind == "writer" && accepted) {
        slot.written = true;
        slot.copiedBytes = slot.totalBytes;
      }
      // The guest tells its progress after each file and its machine may
      // end before the client reads the last sample: the proof is where a
      // stage's progress is seen to end, once, for every target.
      if (accepted && slot.totalBytes != 0) {
        progressLine(slot, CarrierProgress::Sample{kind == "verify" ? CarrierProgress::Phase::verifier
                                                                    : CarrierProgress::Phase::writer,
                                                   slot.totalBytes, slot.totalBytes});
      }
      line(slot, proofWords(kind, accepted, reply.value("reason", "")));
    });
  } else if (name == event::nativeReturnReceipt) {
    const auto receipt = message->find("receipt");
    if (receipt == message->end()) return;
    const std::optional<ReportReference> reference = reportReturn(slot);
    call(Json{{"command", "cleanupReceived"}, {"receipt", *receipt}});
    Json request{{"command", "receipt"}, {"receipt", *receipt}};
    if (reference) request["report"] = reference->toJson();
    const Json reply = call(request);
    slot.returned = reply.value("accepted", false);
    slot.phase = Slot::Phase::returned;
    slot.returningSince.reset();
    slot.endedAt = uptimeSeconds();
    line(slot, resultWords(*receipt));
    waitFor(slot, "waiting for its runtime client to end");
    if (receipt->value("result", std::string()) != "success") sayWhatTheDriveHolds(slot);
    emit(slot, MachineBatch::event::returned, {{"result", receipt->value("result", std::string("unknown"))}});
  } else if (name == event::nativeAdmissionRejected) {
    line(slot, "the broker refused the slot: " + message->value("reasonCode", std::string()));
  }
}

void BatchDriver::sayWhatTheDriveHolds(Slot& slot) {
  const std::string holds = driveHoldsWords({.stage = slot.writeStage,
                                             .written = slot.written,
                                             .verified = slot.verified,
                                             .copiedBytes = slot.copiedBytes,
                                             .totalBytes = slot.totalBytes});
  if (!holds.empty()) line(slot, holds);
}

void BatchDriver::handleEnd(Slot& slot) {
  if (slot.ended) return;
  slot.ended = true;
  slot.returningSince.reset();
  slot.waitingFor.clear();
  if (slot.channel) slot.channel->close();
  if (slot.client) {
    slot.client->signal(SIGTERM);
    slot.clientExit = describe(slot.client->stop(std::chrono::seconds(5), std::chrono::seconds(5)));
  }
  if (slot.endedAt == 0) slot.endedAt = uptimeSeconds();
  line(slot, slot.clientExit == "exit status 0" ? std::string("its runtime client ended")
                                                 : "its runtime client ended (" + slot.clientExit + ")");
  // A client that ended without its drive's return receipt (killed, or its
  // daemon lost) leaves a drive nobody has told about: what it saw of the
  // writing says what the drive holds.
  if (slot.phase != Slot::Phase::returned && !slot.writeStage.empty()) sayWhatTheDriveHolds(slot);
  const std::string& operation = contexts_[static_cast<std::size_t>(slot.index)].key.operationId;
  if (batch_) {
    // A runtime client serves its own target alone: one that ended without
    // returning it fails that target (a Serial batch stops as a whole).
    if (!slot.returned) {
      call(Json{{"command", "transportFailed"}, {"operation", operation}, {"reason", std::string(kTargetClientLost)}});
    }
    call(Json{{"command", "clientExited"}, {"operation", operation}});
  } else if (slot.phase < Slot::Phase::captured) {
    abandonCaptures("a client ended before its target was captured");
  }
}

void BatchDriver::cancelOnInterrupt(CancelRequests requests) { cancelRequests_ = std::move(requests); }

void BatchDriver::handleInterrupts() {
  const int seen = interruptsSeen();
  if (seen == interruptsHandled_) return;
  interruptsHandled_ = seen;
  cancelBatch(interrupted_);
}

void BatchDriver::cancelBatch(bool atOnce) {
  interrupted_ = true;
  const auto running = [](const Slot& slot) {
    return !slot.ended && !slot.returned &&
           (slot.phase == Slot::Phase::writing || slot.phase == Slot::Phase::verifying);
  };
  const bool writing = std::any_of(slots_.begin(), slots_.end(), [&](const auto& slot) { return running(*slot); });
  if (atOnce || !cancelRequests_) {
    out_ << "MORV batch: interrupted; stopping every runtime client now\n" << std::flush;
    for (const auto& slot : slots_) handleEnd(*slot);
    return;
  }
  if (!writing) {
    abandonCaptures("interrupted");
    return;
  }
  out_ << "MORV batch: interrupted; cancelling the batch (interrupt again to stop at once)\n" << std::flush;
  if (spec_.executionPolicy == "Serial" && cancelRequests_->batch) cancelRequests_->batch();
  for (const auto& slot : slots_) {
    if (!running(*slot) || !cancelRequests_->target) continue;
    line(*slot, "cancel requested");
    waitFor(*slot, std::string(kCancellingWords));
    cancelRequests_->target(slot->index);
  }
}

void BatchDriver::cancelTarget(const std::string& operation) {
  for (const auto& slot : slots_) {
    if (contexts_[static_cast<std::size_t>(slot->index)].key.operationId != operation) continue;
    if (slot->ended || slot->returned) return;
    if (slot->phase == Slot::Phase::writing || slot->phase == Slot::Phase::verifying) {
      line(*slot, "cancel requested");
      waitFor(*slot, std::string(kCancellingWords));
      if (cancelRequests_ && cancelRequests_->target) cancelRequests_->target(slot->index);
    } else if (!batch_) {
      // Not written yet, and the batch cannot start without it.
      abandonCaptures("a target was cancelled before writing");
    }
    return;
  }
}

void BatchDriver::reportEvents(std::function<void(const Json&)> sink) { events_ = std::move(sink); }

void BatchDriver::takeCommands(int input) { commands_ = input; }

void BatchDriver::readCommands() {
  char buffer[4096];
  const ssize_t count = ::read(commands_, buffer, sizeof buffer);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (count <= 0) {
    const int error = errno;
    commands_ = -1;
    // An unended last line is no command: the batch is cancelled anyway.
    if (count == 0) {
      out_ << "MORV batch: the commands ended\n" << std::flush;
    } else {
      out_ << "MORV batch: the commands cannot be read: " << errnoDescription(error) << '\n' << std::flush;
    }
    if (!interrupted_) cancelBatch(false);
    return;
  }
  commandLines_.append(buffer, static_cast<std::size_t>(count));
  for (;;) {
    if (const std::optional<std::string> text = commandLines_.next()) {
      const std::optional<MachineBatch::Command> command = MachineBatch::readCommand(*text);
      if (!command) continue;
      if (command->kind == MachineBatch::CommandKind::cancel) cancelBatch(interrupted_);
      if (command->kind == MachineBatch::CommandKind::cancelTarget) cancelTarget(command->operationId);
    } else if (commandLines_.overfull()) {
      commandLines_.cutLine();  // no command, nor is the rest of it
    } else {
      return;
    }
  }
}

BatchReport BatchDriver::run(std::chrono::milliseconds silence) {
  for (;;) {
    handleInterrupts();
    std::vector<pollfd> entries;
    std::vector<std::pair<Slot*, bool>> owners;  // slot, is-channel
    for (const auto& slot : slots_) {
      if (slot->ended) continue;
      if (slot->channel && slot->channel->open()) {
        entries.push_back({slot->channel->descriptor(), POLLIN, 0});
        owners.emplace_back(slot.get(), true);
      }
      if (slot->client) {
        entries.push_back({slot->client->pidfd(), POLLIN, 0});
        owners.emplace_back(slot.get(), false);
      } else {
        handleEnd(*slot);
      }
    }
    if (entries.empty()) break;
    const std::size_t slotEntries = entries.size();
    if (commands_ >= 0) entries.push_back({commands_, POLLIN, 0});
    const int ready = ::poll(entries.data(), entries.size(), pollMilliseconds());
    if (ready < 0 && errno != EINTR) break;
    tickWaits();
    const std::uint64_t now = uptimeMilliseconds();
    if (entries.size() > slotEntries && entries.back().revents != 0) readCommands();
    for (std::size_t i = 0; i < slotEntries; ++i) {
      Slot& slot = *owners[i].first;
      if (slot.ended) continue;
      if (owners[i].second) {
        if (entries[i].revents == 0) continue;
        slot.lastHeard = now;
        const std::optional<std::string> body = slot.channel->receive();
        if (body) handleFrame(slot, *body);
      } else if (entries[i].revents != 0) {
        // Read what the client sent before it ended, then close its slot.
        while (slot.channel && slot.channel->open()) {
          pollfd pending{slot.channel->descriptor(), POLLIN, 0};
          if (::poll(&pending, 1, 0) <= 0) break;
          const std::optional<std::string> body = slot.channel->receive();
          if (!body) break;
          handleFrame(slot, *body);
        }
        handleEnd(slot);
      } else if (now - slot.lastHeard > static_cast<std::uint64_t>(silence.count())) {
        line(slot, "silent for too long; stopping its client");
        handleEnd(slot);
      }
    }
  }
  const BatchReport finished = report();
  printReport(finished, out_, static_cast<bool>(events_));
  if (events_) events_(finishedEvent(finished));
  return finished;
}

void BatchDriver::waitFor(Slot& slot, std::string words) {
  slot.waitingFor = std::move(words);
  slot.waitingSince = uptimeSeconds();
}

// No wait of a slot is silent: a drive's return takes about a minute in
// which its client tells nothing, a cancel as long, a guest's start or a
// format many seconds; while one lasts, the slot says what it waits for
// and how long it has waited at least every kQuietAtMostSeconds (the
// return with the client's limit).
void BatchDriver::tickWaits() {
  namespace record = AppendProgressRecord;
  const double now = uptimeSeconds();
  for (const auto& slot : slots_) {
    if (slot->ended || now - slot->saidAt < kQuietAtMostSeconds) continue;
    if (!slot->returningSince) {
      if (slot->waitingFor.empty()) continue;
      const auto waited = static_cast<std::uint64_t>(std::max(0.0, now - slot->waitingSince));
      line(*slot, "still " + slot->waitingFor + " (" + std::to_string(waited) + " s so far)");
      continue;
    }
    const record::Waiting waiting{.wait = record::Wait::hostReturn,
                                  .waited = static_cast<std::uint64_t>(std::max(0.0, now - *slot->returningSince)),
                                  .limit = kHostReturnLimitSeconds};
    line(*slot, record::waitingWords(waiting));
    emit(*slot, MachineBatch::event::waiting,
         {{"wait", std::string(record::waitWord(waiting.wait))},
          {"waitedSeconds", waiting.waited},
          {"limitSeconds", waiting.limit},
          {"epoch", epoch_}});
  }
}

// The loop wakes at least every second, and when a slot's next line is
// due.
int BatchDriver::pollMilliseconds() const {
  double wait = 1.0;
  const double now = uptimeSeconds();
  for (const auto& slot : slots_) {
    if (slot->ended || (slot->waitingFor.empty() && !slot->returningSince)) continue;
    wait = std::min(wait, slot->saidAt + kQuietAtMostSeconds - now);
  }
  return static_cast<int>(std::ceil(std::clamp(wait, 0.0, 1.0) * 1000.0));
}

std::filesystem::path BatchDriver::slotReportFolder(const Slot& slot) const {
  switch (reportFolders_) {
    case ReportFolders::shared: break;
    case ReportFolders::perJob: return reportFolder_ / ("job" + std::to_string(slot.index));
    case ReportFolders::perTarget: return reportFolder_ / slot.name;
  }
  return reportFolder_;
}

// The report writer of a slot runs from its writer's start, so that it
// stamps each stage as it happens; a target given back unwritten gets one
// at its return.
void BatchDriver::openReportSession(Slot& slot) {
  if (slot.reportSession || !slot.reportSessionFailure.empty()) return;
  try {
    slot.reportSession = std::make_unique<ReportWriterSession>(
        reportWriter_.program, reportWriter_.jobs.at(static_cast<std::size_t>(slot.index)),
        slotReportFolder(slot));
  } catch (const std::exception& error) {
    slot.reportSessionFailure = error.what();
    if (slot.reportSessionFailure.empty()) slot.reportSessionFailure = "the report writer could not be started";
    line(slot, "report writer not started: " + slot.reportSessionFailure);
  }
}

void BatchDriver::tellReportWriter(Slot& slot, const std::string& stage) {
  using Kind = ReportWriterCommand::Kind;
  static const std::map<std::string, Kind> kCommands{{"FORMATTING", Kind::format},
                                                     {"COPYING", Kind::copy},
                                                     {"VERIFYING", Kind::verify},
                                                     {"HOST_RETURNING", Kind::hostReturn},
                                                     {"CANCELLING", Kind::cancel}};
  const auto command = kCommands.find(stage);
  if (command == kCommands.end()) return;
  openReportSession(slot);
  if (slot.reportSession) slot.reportSession->say(command->second);
}

// The target's diagnostic and a success's text report, written by the
// report writer before its return is handed over, and their notice to the
// batch engine, which checks what it wrote; nothing when the job has no
// outcome yet or the files cannot be written.
std::optional<ReportReference> BatchDriver::reportReturn(Slot& slot) {
  const S4JobContext& context = contexts_[static_cast<std::size_t>(slot.index)];
  const Json jobs = snapshot_.is_object() ? snapshot_.value("aggregate", Json::object()).value("jobs", Json::array())
                                          : Json::array();
  if (static_cast<std::size_t>(slot.index) >= jobs.size()) return std::nullopt;
  const Json& job = jobs[static_cast<std::size_t>(slot.index)];
  const std::optional<Outcome> outcome = outcomeFromText(job.value("outcome", std::string()));
  if (!outcome) return std::nullopt;
  try {
    if (*outcome == Outcome::skipped) {
      throw CoordinatorError(CoordinatorErrorCode::noReport, "a skipped target has no operation to report");
    }
    openReportSession(slot);
    if (!slot.reportSession) throw CoordinatorError(CoordinatorErrorCode::reportWriter, slot.reportSessionFailure);
    const std::unique_ptr<ReportWriterSession> session = std::move(slot.reportSession);
    session->bytesObserved(slot.copiedBytes, slot.verifiedBytes, slot.totalBytes);
    const WrittenReports written = session->finish(*outcome, slot.verified, slot.cause);
    const auto fileDigest = [](const std::filesystem::path& path) {
      const UniqueFd folder = openDirectory(path.parent_path());
      return sha256Hex(readSmallFileAt(folder.get(), path.filename().string(), S4ReportFiles::kMaxReportFileBytes));
    };
    const std::string diagnosticDigest = fileDigest(written.diagnostic);
    // The batch engine keeps the text report of a success; for any other
    // end the diagnostic is the report it keeps.
    const bool succeeded = *outcome == Outcome::success;
    const std::filesystem::path kept = succeeded && written.report ? *written.report : written.diagnostic;
    S4IndividualReport notice{context,
                              epoch_,
                              Uuid::random().lowercase(),
                              ReportReference{context.key.operationId, kept.string(), *outcome},
                              written.diagnostic.string(),
                              kept == written.diagnostic ? diagnosticDigest : fileDigest(kept),
                              diagnosticDigest,
                              uptimeSeconds()};
    const Json reply = call(Json{{"command", "report"}, {"individualReport", notice.toJson()}});
    if (!reply.value("accepted", false)) return std::nullopt;
    line(slot, "report written: " + kept.string());
    // The text report of any other end, for the technician who reads it.
    if (kept != written.report && written.report) line(slot, "text report written: " + written.report->string());
    emit(slot, MachineBatch::event::report,
          {{"path", kept.string()}, {"diagnosticPath", written.diagnostic.string()}, {"outcome", job.value("outcome", "")}});
    return notice.reference;
  } catch (const std::exception& error) {
    line(slot, std::string("report not written: ") + error.what());
    return std::nullopt;
  }
}


Json finishedEvent(const BatchReport& report) {
  Json targets = Json::array();
  for (const TargetReport& target : report.targets) {
    targets.push_back({{"slot", target.slot},
                       {"name", target.name},
                       {"result", target.result},
                       {"reason", target.reason},
                       {"cause", target.cause},
                       {"operationId", target.operationId},
                       {"bytes", target.bytes},
                       {"copiedBytes", target.copiedBytes},
                       {"verifiedBytes", target.verifiedBytes},
                       {"totalBytes", target.totalBytes},
                       {"seconds", target.seconds},
                       {"stageSeconds", target.stages.toJson()},
                       {"verifier", target.verifier}});
  }
  return MachineBatch::eventOf(MachineBatch::event::finished,
                               {{"batchState", report.batchState}, {"passed", report.allSucceeded()}, {"targets", targets}});
}

namespace {

// "4 s", "1 min 44 s", "1 h 02 min 05 s".
std::string durationText(double seconds) {
  const auto whole = static_cast<std::uint64_t>(std::max(0.0, seconds) + 0.5);
  char text[64];
  if (whole < 60) {
    std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(whole));
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu h %02llu min %02llu s", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

// What a target's end reason means to a person; empty for one without words
// here, whose code then stands alone.
std::string_view reasonWords(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"BATCH_CANCEL", "the batch was cancelled"},
      {"TARGET_CANCEL", "this drive was cancelled"},
      {"STOP_REMAINING_QUEUE", "stopped with the rest of the batch"},
      {"TARGET_IO_FAILURE", "the drive could not be read or written"},
      {"TARGET_MEDIA_ERROR", "the drive reported a media error"},
      {"TARGET_VERIFY_MISMATCH", "what was read back differs from the DCP"},
      {"TARGET_FILESYSTEM_FAILURE", "the drive's new file system failed its check"},
      {"TARGET_CARRIER_FAILURE", "the machine that writes or reads the drive failed"},
      {"TARGET_HOST_RETURN_FAILURE", "the drive did not come back to this computer"},
      {"TARGET_VANISHED", "the drive was disconnected"},
      {"TARGET_CLIENT_LOST", "the program that ran this drive's job ended early"},
      {"CLIENT_FAILURE_AFTER_CAPTURE", "the program that ran this drive's job failed after it took the drive"},
      {"JOURNAL_IO_FAILURE", "the daemon could not write its journal (is its disk full?)"},
  };
  for (const auto& [code, words] : kWords) {
    if (code == reason) return words;
  }
  return {};
}

// "preparing the drive and waiting its turn 5 s, …": the stages it reached.
std::string stagesText(const MorvStageTimes::Times& times) {
  std::string text;
  for (const Stage stage : MorvStageTimes::kStages) {
    const std::optional<double> seconds = times.of(stage);
    if (!seconds) continue;
    if (!text.empty()) text += ", ";
    text += std::string(MorvStageTimes::words(stage)) + " " + durationText(*seconds);
  }
  return text;
}

}  // namespace

std::string engineRefusalWords(std::string_view command, std::string_view reason) {
  static const std::map<std::string_view, std::string_view> kWhat{
      {"cleanupReceived", "the drive's return receipt"},
      {"receipt", "the drive's return receipt"},
      {"report", "the drive's report"},
      {"nativeStage", "a stage of the run"},
      {"callback", "a proof of the run"},
      {"commitCaptured", "the drive's capture"},
      {"activate", "the start of the drive's run"},
      {"transportFailed", "the end of a lost runtime client"},
      {"clientExited", "the end of a runtime client"},
  };
  static const std::map<std::string_view, std::string_view> kWhy{
      {"hostReturn", "the drive's return to the computer was not complete"},
      {"stale", "it came too late"},
      {"duplicate", "it came twice"},
      {"resources", "not everything that held the drive was released"},
      {"binding", "it is not of this batch or drive"},
      {"evidence", "its proofs did not hold up"},
  };
  const auto what = kWhat.find(command);
  const auto why = kWhy.find(reason);
  return "the batch did not take " +
         (what != kWhat.end() ? std::string(what->second) : "the step " + std::string(command)) +
         (why != kWhy.end() ? ": " + std::string(why->second)
                            : reason.empty() ? std::string() : " (" + std::string(reason) + ")");
}

void printReport(const BatchReport& report, std::ostream& out, bool machineForm) {
  out << "\nMORV report (batch " << printable(report.batchState) << ")\n";
  std::size_t passed = 0;
  for (const TargetReport& target : report.targets) {
    out << "  target " << (target.slot + 1) << " (" << printable(target.name) << "): " << printable(target.result);
    if (const std::string words = causeWords(target.cause, target.name, target.operationId); !words.empty()) {
      // The true cause stands in for the failure's class.
      out << " [" << printable(target.cause) << "]: " << printable(words);
    } else {
      if (!target.reason.empty()) out << " [" << printable(target.reason) << "]";
      if (const std::string_view reasonText = reasonWords(target.reason); !reasonText.empty()) out << ": " << reasonText;
    }
    if (target.result == "success") {
      ++passed;
      out << ", " << target.bytes << " bytes (" << mebibytesText(target.bytes) << ")";
    } else {
      out << ", copied " << target.copiedBytes << " of " << target.totalBytes << " bytes, read back "
          << target.verifiedBytes << " bytes";
    }
    out << ", " << target.verifier << ", " << durationText(target.stages.total()) << " in all";
    // A cancelled run's client ends with the status that says so; any other
    // status of its own is worth its log.
    const bool cancelledRun = target.result == "cancelled" && target.clientExit == "exit status 3";
    if (!target.clientExit.empty() && target.clientExit != "exit status 0" && !cancelledRun) {
      out << "; its runtime client ended with " << target.clientExit << " (its client.log says why)";
    }
    out << '\n';
    const std::string stages = stagesText(target.stages);
    if (!stages.empty()) out << "    " << stages << '\n';
  }
  if (report.allSucceeded()) {
    out << "MORV passed: every drive was written, read back identical to the DCP and given back\n";
    if (machineForm) out << "MORV_PASS\n";
  } else if (report.cancelled()) {
    out << "MORV CANCELLED: " << (report.targets.size() - passed) << " of " << report.targets.size()
        << (report.targets.size() == 1 ? " drive was" : " drives were")
        << " not written to the end (above: what each holds)\n";
    if (machineForm) out << "MORV_FAIL\n";
  } else {
    out << "MORV FAILED: " << (report.targets.size() - passed) << " of " << report.targets.size()
        << (report.targets.size() == 1 ? " drive" : " drives") << " did not pass (above)\n";
    if (machineForm) out << "MORV_FAIL\n";
  }
  out << std::flush;
}

BatchReport BatchDriver::report() const {
  BatchReport report;
  report.batchState = snapshot_.is_object() ? snapshot_.value("state", "unknown") : "not started";
  report.cancelledByUser = interrupted_;
  const Json jobs = snapshot_.is_object() ? snapshot_.value("aggregate", Json::object()).value("jobs", Json::array())
                                          : Json::array();
  for (const auto& slot : slots_) {
    TargetReport target;
    target.slot = slot->index;
    target.name = slot->name;
    target.clientExit = slot->clientExit;
    target.cause = slot->cause;
    target.operationId = contexts_[static_cast<std::size_t>(slot->index)].key.operationId;
    target.verifier = slot->verified ? "verified" : "not verified";
    target.copiedBytes = slot->copiedBytes;
    target.verifiedBytes = slot->verifiedBytes;
    if (slot->startedAt > 0 && slot->endedAt >= slot->startedAt) target.seconds = slot->endedAt - slot->startedAt;
    target.stages = slot->stages.until(slot->endedAt > 0 ? slot->endedAt : uptimeSeconds());
    if (static_cast<std::size_t>(slot->index) < jobs.size()) {
      const Json& job = jobs[static_cast<std::size_t>(slot->index)];
      target.result = job.value("outcome", std::string("unknown"));
      target.reason = job.value("reason", std::string());
      // A verified target holds the whole payload; any other holds what its
      // writer copied (the last progress sample may be the verifier's).
      const std::optional<CarrierProgress::Sample> progress =
          CarrierProgress::Sample::read(job.value("progress", Json()));
      const std::uint64_t total = progress ? progress->totalBytes : slot->totalBytes;
      target.totalBytes = total;
      if (target.result == "success") {
        target.bytes = target.copiedBytes = target.verifiedBytes = total;
      } else {
        target.bytes = target.copiedBytes = slot->copiedBytes;
        target.verifiedBytes = slot->verifiedBytes;
      }
    } else if (!slot->clientExit.empty()) {
      target.result = "failed";
    }
    // A target that failed after its verifier passed is not reported as
    // verified without saying so.
    if (slot->verified && target.result != "success") target.verifier = "verified before it failed";
    report.targets.push_back(std::move(target));
  }
  return report;
}

}  // namespace morve::coordinator
