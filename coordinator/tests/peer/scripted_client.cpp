// A runtime client reduced to its batch slot's side of descriptor 3, for the
// coordinator's tests: started as "<program> --s4-job <configuration>", it
// sends the slot's events as the runtime client does and follows the
// coordinator's words, with the native messages of a writer and verifier
// that succeed, or (per the configuration's "test_script") a writer that
// fails while copying, a client that ends before its capture, or a writer
// that waits while copying for its cancel request ("<configuration>.cancel",
// written by the test's cancel hook), having first interrupted its parent
// ("interruptAtCopy") or not ("cancelAtCopy"); it then ends as the runtime
// client does, as a whole-batch cancel when "cancel.req" lies beside its
// configuration. "holdAtCopy" copies until "<configuration>.go" exists,
// then succeeds; so does every client while "<program>.hold-at-copy"
// exists (for a batch whose configurations the test does not write).
// "holdReturning" gives its drive back only once "<configuration>.returned"
// exists, as a real return takes its minute; "interruptAtCopyAndHoldCancel"
// is "interruptAtCopy" whose cancel ends only once
// "<configuration>.cancel-ends" exists, as a real cancel takes its minute.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/tests/bridge/bridge_fixture.h"
#include "core/protocol/control_frame.h"
#include "platform/clock.h"
#include "runtime-client/control_framing.h"

namespace {

using namespace morve;
using namespace morve::bridge_testing;

constexpr int kControl = 3;

void send(const Json& message) {
  const std::string text = message.dump();
  if (s4_control_send(kControl, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 10'000) != 0) {
    std::cerr << "send failed\n";
    std::exit(3);
  }
}

std::string receive() {
  std::uint8_t buffer[ControlFrame::maxBodyBytes];
  std::uint64_t length = 0;
  if (s4_control_receive(kControl, buffer, sizeof buffer, &length, 60'000) != 0) {
    std::cerr << "receive failed\n";
    std::exit(4);
  }
  return std::string(reinterpret_cast<const char*>(buffer), length);
}

}  // namespace

int main(int argc, char** argv) {
  // The new execution cycle the coordinator starts before a batch: recorded
  // beside the program, so that a test sees it came first.
  // A cycle refused until the service is recovered, as after an append
  // whose client went away, is refused while "<program>.held" exists; the
  // recovery takes it away.
  const std::string program = argv[0];
  if (argc == 2 && std::string(argv[1]) == "--initialize-execution-cycle") {
    std::ofstream(program + ".cycles", std::ios::app) << "cycle\n";
    const bool refused = std::ifstream(program + ".refuse-cycle").good() || std::ifstream(program + ".held").good();
    return refused ? 70 : 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--recover-operation-service") {
    std::ofstream(program + ".cycles", std::ios::app) << "recovery\n";
    std::remove((program + ".held").c_str());
    return 0;
  }
  if (argc != 3 || std::string(argv[1]) != "--s4-job") return 64;
  std::ifstream file(argv[2]);
  std::stringstream text;
  text << file.rdbuf();
  const Json configuration = Json::parse(text.str());
  const S4JobContext context = S4JobContext::fromJson(configuration.at("s4_job_context"));
  const std::string script = configuration.value("test_script", "succeed");
  const std::string operation = context.key.operationId;
  namespace command = ControlFrame::command;
  const auto event = [&](std::string_view name) {
    return ControlFrame::slotEvent(name, operation, context.slot, context.freezeDigest);
  };
  const auto callbackMessage = [&](const std::string& kind, std::optional<std::string> reason,
                                   std::optional<JobProgress> progress = std::nullopt) {
    Json message = event(ControlFrame::event::nativeCallback);
    message["callback"] = callback(context, kind, uptimeSeconds(), std::move(reason), std::move(progress)).toJson();
    return message;
  };
  const auto returnReceipt = [&](const std::string& result) {
    Json message = event(ControlFrame::event::nativeReturnReceipt);
    message["receipt"] = cleanReceipt(context, uptimeSeconds(), result).toJson();
    return message;
  };

  if (script == "endBeforeCapture") return 1;
  send(event(ControlFrame::event::prepared));
  if (receive().size() != 32) return 5;
  Json captured = event(ControlFrame::event::captured);
  captured["journalDigest"] = "";
  captured["sequence"] = 0;
  captured["nativeEpoch"] = kEpoch;
  captured["nativeContext"] = context.toJson();
  send(captured);

  const std::string word = receive();
  if (word == command::cancelTarget) {
    send(callbackMessage("cancel", "BATCH_CANCEL"));
    send(returnReceipt("cancelled"));
    return 0;
  }
  if (word == command::releaseCapture) {
    send(returnReceipt("cancelled"));
    return 0;
  }
  if (word != command::activate) return 6;
  send(callbackMessage("stage", "FORMATTING"));
  send(callbackMessage("stage", "COPYING"));
  send(callbackMessage("progress", std::nullopt, JobProgress{"writer", 4096, 8192}));
  const bool holdCancel = script == "interruptAtCopyAndHoldCancel";
  if (script == "interruptAtCopy" || script == "cancelAtCopy" || holdCancel) {
    if (script != "cancelAtCopy") ::kill(::getppid(), SIGINT);
    const std::filesystem::path request = std::string(argv[2]) + ".cancel";
    for (int waited = 0; !std::filesystem::exists(request); ++waited) {
      if (waited == 600) return 9;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bool wholeBatch = std::filesystem::exists(std::filesystem::path(argv[2]).parent_path() / "cancel.req");
    send(callbackMessage("stage", "CANCELLING"));
    const std::filesystem::path ends = std::string(argv[2]) + ".cancel-ends";
    for (int waited = 0; holdCancel && !std::filesystem::exists(ends); ++waited) {
      if (waited == 1200) return 9;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    send(callbackMessage("cancel", wholeBatch ? "BATCH_CANCEL" : "TARGET_CANCEL"));
    send(returnReceipt("cancelled"));
    return 0;
  }
  if (script == "holdAtCopy" || std::filesystem::exists(program + ".hold-at-copy")) {
    const std::filesystem::path go = std::string(argv[2]) + ".go";
    for (int waited = 0; !std::filesystem::exists(go); ++waited) {
      if (waited == 600) return 9;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Killed, as by SIGKILL: nothing more comes from it.
  if (script == "killedAtCopy") ::raise(SIGKILL);
  // The broker's state disk is full: the failure is relayed, but no receipt
  // can be written, and the client gives up.
  if (script == "journalFailureAtCopy") {
    send(callbackMessage("fatal", "JOURNAL_IO_FAILURE"));
    return 1;
  }
  if (script == "failAtCopy") {
    send(callbackMessage("fatal", "TARGET_IO_FAILURE"));
    send(returnReceipt("failed"));
    return 1;
  }
  send(callbackMessage("progress", std::nullopt, JobProgress{"writer", 8192, 8192}));
  Json writer = event(ControlFrame::event::nativeStageReceipt);
  writer["stage"] = writerReceipt(context, uptimeSeconds()).toJson();
  send(writer);
  if (receive() != command::startVerifier) return 7;
  send(callbackMessage("stage", "VERIFYING"));
  // As the real client does, the verifier's first sample says nothing is
  // read back yet; the last one may be any of its samples.
  send(callbackMessage("progress", std::nullopt, JobProgress{"verifier", 0, 8192}));
  Json verify = event(ControlFrame::event::nativeStageReceipt);
  verify["stage"] = verifyReceipt(context, uptimeSeconds()).toJson();
  send(verify);
  if (receive() != command::releaseMorv) return 8;
  send(callbackMessage("stage", "HOST_RETURNING"));
  if (script == "killedReturning") ::raise(SIGKILL);
  if (script == "holdReturning") {
    const std::filesystem::path returned = std::string(argv[2]) + ".returned";
    for (int waited = 0; !std::filesystem::exists(returned); ++waited) {
      if (waited == 1200) return 9;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (script == "failReturning") {
    send(callbackMessage("fatal", "TARGET_HOST_RETURN_FAILURE"));
    send(returnReceipt("failed"));
    return 1;
  }
  send(returnReceipt("success"));
  return 0;
}
