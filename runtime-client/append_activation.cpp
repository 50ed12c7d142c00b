#include "runtime-client/append_activation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <iostream>
#include <set>
#include <thread>

#include "core/protocol/append_agreement.h"
#include "core/protocol/cancel_request.h"
#include "core/protocol/client_result_line.h"
#include "platform/clock.h"
#include "platform/json_fields.h"
#include "platform/process_identity.h"
#include "platform/unique_fd.h"
#include "platform/uuid.h"
#include "runtime-client/json_text.h"
#include "runtime-client/physical_runs.h"

namespace morve {

const char* name(AppendActivationErrorCode code) {
  switch (code) {
    case AppendActivationErrorCode::bindingShape: return "AUTHORIZATION_ACTIVATION_BINDING(0)";
    case AppendActivationErrorCode::bindingValue: return "AUTHORIZATION_ACTIVATION_BINDING(1)";
    case AppendActivationErrorCode::processRecord: return "AUTHORIZATION_ACTIVATION_BINDING(2)";
    case AppendActivationErrorCode::requestTooLong: return "AUTHORIZATION_ACTIVATION_BINDING(3)";
    case AppendActivationErrorCode::timeout: return "AUTHORIZATION_ACTIVATION_TIMEOUT(1)";
  }
  return "AUTHORIZATION_ACTIVATION_BINDING(1)";
}

namespace AppendAuthorizationActivation {

namespace {

using Code = AppendActivationErrorCode;

[[noreturn]] void refuse(Code code) { throw AppendActivationError(code); }

const std::set<std::string> kRequestKeys = {"requestId",   "requestDigest",  "operationId", "batchId",
                                            "batchDigest", "targetIdentity", "generation"};

// The text of `key` in `object`, or nothing when it is missing or no text.
const std::string* presentText(const Json& object, std::string_view key) {
  return jsonTextMember(object, key);
}

// Two texts that are both present and equal; an absent one matches nothing,
// not even another absent one.
bool sameText(const std::string* a, const std::string* b) { return a != nullptr && b != nullptr && *a == *b; }

const Json& objectOrRefuse(const Json& object, std::string_view key) {
  const Json* value = jsonPresent(object, key);
  if (value == nullptr || !value->is_object()) refuse(Code::bindingValue);
  return *value;
}

void printLine(const std::string& line) { std::cout << line << '\n' << std::flush; }

}  // namespace

Requester thisProcess() {
  try {
    if (::geteuid() != ::getuid()) refuse(Code::processRecord);
    const ProcessStartTime start = processStartTime(::getpid());
    return {::getpid(), start.seconds, start.microseconds};
  } catch (const ProcessIdentityError&) {
    refuse(Code::processRecord);
  }
}

void checkRequest(const Json& configuration) {
  const Json* request = jsonPresent(configuration, "gui_activation");
  if (request == nullptr || !request->is_object()) refuse(Code::bindingShape);
  std::set<std::string> keys;
  for (const auto& [key, value] : request->items()) keys.insert(key);
  if (keys != kRequestKeys) refuse(Code::bindingShape);

  const std::string* operation = presentText(configuration, "operation_uuid");
  const Json& context = objectOrRefuse(configuration, "s4_job_context");
  const Json& jobKey = objectOrRefuse(context, "key");
  const Json& target = objectOrRefuse(configuration, "target_identity");
  if (operation == nullptr) refuse(Code::bindingValue);

  const std::string* requestId = presentText(*request, "requestId");
  const std::string* digest = presentText(*request, "requestDigest");
  if (requestId == nullptr || !Uuid::parse(*requestId)) refuse(Code::bindingValue);
  if (digest == nullptr || digest->size() != 64) refuse(Code::bindingValue);
  const bool bound = sameText(presentText(*request, "operationId"), operation) &&
                     sameText(presentText(jobKey, "operationId"), operation) &&
                     sameText(presentText(*request, "batchId"), presentText(jobKey, "batchId")) &&
                     sameText(presentText(*request, "batchDigest"), presentText(context, "freezeDigest")) &&
                     sameText(presentText(*request, "targetIdentity"), presentText(target, "serialSHA256")) &&
                     sameText(presentText(*request, "generation"), presentText(configuration, "target_generation"));
  if (!bound) refuse(Code::bindingValue);
}

std::string requestText(const Json& configuration, const Requester& requester) {
  Json request = configuration.at("gui_activation");
  request["requester"] = Json{{"schema", "morve_cooperative_activation_v1"},
                              {"pid", static_cast<std::int32_t>(requester.pid)},
                              {"startSeconds", requester.startSeconds},
                              {"startMicroseconds", requester.startMicroseconds}};
  std::string text = sortedJsonText(request);
  if (text.size() > kRequestBytes) refuse(Code::requestTooLong);
  return text;
}

void require(const Json& configuration, const std::string& configPath, const WaitLimits& limits) {
  if (!configuration.is_object() || !configuration.contains("gui_activation")) return;
  if (onMainThread()) refuse(Code::bindingShape);
  checkRequest(configuration);
  const Requester requester = thisProcess();
  const std::string request = requestText(configuration, requester);
  const std::string operation = configuration.at("operation_uuid").get<std::string>();
  printLine(ClientResultLine::activationRequest(request));

  const std::filesystem::path folder = std::filesystem::path(configPath).parent_path();
  const std::string requestId = configuration.at("gui_activation").at("requestId").get<std::string>();
  const std::uint64_t deadline = uptimeMilliseconds() + static_cast<std::uint64_t>(limits.total.count());
  for (;;) {
    if (CancelRequest::readJobRequest(folder, operation).reading == CancelRequest::Reading::accepted) {
      throw V2SignedAuthorizationCancelled();
    }
    if (AppendAgreement::grantGiven(folder, requestId, requester.pid)) {
      printLine(ClientResultLine::activationAck(operation));
      return;
    }
    if (uptimeMilliseconds() >= deadline) refuse(Code::timeout);
    std::this_thread::sleep_for(limits.poll);
  }
}

int run(const std::function<int()>& body) {
  int status = 1;
  std::thread worker([&] { status = body(); });
  worker.join();
  return status;
}

bool onMainThread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace AppendAuthorizationActivation

}  // namespace morve
