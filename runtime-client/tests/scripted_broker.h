// A broker connection that answers from a script: each call takes the next
// scripted answer (or asks a function), and every request is kept for the
// test to read. For tests of the client's own decisions; the real service
// sockets are exercised by the end-to-end tests.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/canonical_json.h"
#include "runtime-client/broker_link.h"

namespace morve::testing {

struct BrokerScript {
  std::mutex lock;
  std::deque<BrokerControlOutcome> controlAnswers;
  // Asked when no scripted answer is left; a timeout when it is empty.
  std::function<BrokerControlOutcome(const Json& request)> answer;
  std::vector<Json> controlRequests;
  std::vector<Json> steps;
  std::function<BrokerStepOutcome(const Json& request)> stepAnswer;
  // Calls of any method, in order, with the descriptor passed (-1 none);
  // answered by `methodAnswer`, else by `stepAnswer`.
  struct Call {
    std::string method;
    Json request;
    int descriptor = -1;
  };
  std::vector<Call> calls;
  std::function<BrokerStepOutcome(std::string_view method, const Json& request, int descriptor)> methodAnswer;
  int connections = 0;
  int invalidated = 0;
};

inline BrokerControlOutcome replyWith(const Json& document) {
  const std::string text = document.dump();
  return {BrokerCallEnd::replied, Bytes(text.begin(), text.end()), {}};
}

inline BrokerControlOutcome replyBytes(const std::string& text) {
  return {BrokerCallEnd::replied, Bytes(text.begin(), text.end()), {}};
}

class ScriptedBroker : public BrokerConnection {
 public:
  explicit ScriptedBroker(std::shared_ptr<BrokerScript> script) : script_(std::move(script)) {}

  BrokerControlOutcome s4BridgeControl(ByteView document, std::chrono::milliseconds) override {
    std::lock_guard guard(script_->lock);
    const Json request = Json::parse(document.begin(), document.end());
    script_->controlRequests.push_back(request);
    if (!script_->controlAnswers.empty()) {
      BrokerControlOutcome next = std::move(script_->controlAnswers.front());
      script_->controlAnswers.pop_front();
      return next;
    }
    if (script_->answer) return script_->answer(request);
    return {BrokerCallEnd::timedOut, {}, {}};
  }

  BrokerStepOutcome submit(const Json& request, std::chrono::milliseconds) override { return step(request); }
  BrokerStepOutcome requestCancellation(const Json& request, std::chrono::milliseconds) override {
    return step(request);
  }
  BrokerStepOutcome call(std::string_view method, const Json& request, std::chrono::milliseconds,
                         int descriptor) override {
    std::function<BrokerStepOutcome(std::string_view, const Json&, int)> answer;
    {
      std::lock_guard guard(script_->lock);
      script_->calls.push_back({std::string(method), request, descriptor});
      answer = script_->methodAnswer;
      if (!answer) {
        script_->steps.push_back(request);
        if (script_->stepAnswer) return script_->stepAnswer(request);
        return {BrokerCallEnd::timedOut, {}, {}};
      }
    }
    // Outside the lock: an answer may take its time (a stalled broker).
    return answer(method, request, descriptor);
  }

  void invalidate() override {
    std::lock_guard guard(script_->lock);
    ++script_->invalidated;
  }

 private:
  BrokerStepOutcome step(const Json& request) {
    std::lock_guard guard(script_->lock);
    script_->steps.push_back(request);
    if (script_->stepAnswer) return script_->stepAnswer(request);
    return {BrokerCallEnd::timedOut, {}, {}};
  }

  std::shared_ptr<BrokerScript> script_;
};

}  // namespace morve::testing
