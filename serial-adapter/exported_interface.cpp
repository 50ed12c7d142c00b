// The library's three exported functions. Nothing thrown inside crosses
// them: a refused creation is a null handle, a refused request an error
// reply, and only a failed allocation of the reply itself is a null reply.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/canonical_json.h"
#include "serial-adapter/adapter_instance.h"
#include "serial-adapter/lunket.h"

namespace morve {
namespace {

// What a handle points at: the host's reference to its instance. A call
// holds a reference of its own for as long as it runs.
struct Handle {
  std::shared_ptr<S4CInstance> instance;
};

// A copy of `text` in memory from the C library's allocator, or null.
char* hostCopy(const std::string& text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// The error reply: "accepted" false, the error's own text as "reason", and
// the request's stage diagnostic when it left one. "{}" when even that
// cannot be written.
char* errorReply(const char* reason, const std::optional<Json>& diagnostic) noexcept {
  try {
    Json reply = Json::object();
    reply["accepted"] = false;
    reply["reason"] = wellFormedUtf8(reason != nullptr ? reason : "");
    if (diagnostic) reply["stageDiagnostic"] = *diagnostic;
    return hostCopy(canonicalJson(reply, CanonicalForm::platformWriter));
  } catch (...) {
    return hostCopy("{}");
  }
}

}  // namespace
}  // namespace morve

extern "C" {

__attribute__((visibility("default"))) void* s4_bridge_create(const char* createDocument) {
  if (createDocument == nullptr) return nullptr;
  try {
    auto instance = std::make_shared<morve::S4CInstance>(morve::wellFormedUtf8(createDocument));
    return new morve::Handle{std::move(instance)};
  } catch (...) {
    return nullptr;
  }
}

__attribute__((visibility("default"))) char* s4_bridge_call(void* handle, const char* request) {
  if (handle == nullptr) return morve::errorReply("binding", std::nullopt);
  std::shared_ptr<morve::S4CInstance> instance;
  try {
    instance = static_cast<morve::Handle*>(handle)->instance;
  } catch (...) {
    return morve::errorReply("binding", std::nullopt);
  }
  try {
    return morve::hostCopy(instance->call(morve::wellFormedUtf8(request != nullptr ? request : "")));
  } catch (const std::exception& error) {
    return morve::errorReply(error.what(), instance->lastDiagnostic());
  } catch (...) {
    return morve::errorReply("unclassified failure", instance->lastDiagnostic());
  }
}

__attribute__((visibility("default"))) void s4_bridge_destroy(void* handle) {
  delete static_cast<morve::Handle*>(handle);
}

}  // extern "C"
