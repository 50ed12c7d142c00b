// Lunket's exported C interface, as an outside host drives it: whatever the
// text, no crash and no leak. The input's lines are requests, in order, on
// one handle of a valid two-job batch ("@OP0@" and "@OP1@" stand for its
// two operations); the first line is also tried as a create document. Every
// reply is a fresh, freeable JSON object with "accepted" true or false, and
// every refusal names its reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/tests/bridge/bridge_fixture.h"
#include "platform/canonical_json.h"
#include "serial-adapter/lunket.h"

namespace {

using morve::Json;

void require(bool promise) {
  if (!promise) std::abort();
}

struct Batch {
  std::string document;
  std::vector<std::string> operations;
};

const Batch& validBatch() {
  static const Batch batch = [] {
    const morve::BatchSpec spec = morve::batch_testing::batch(2, "Serial");
    const std::vector<morve::S4JobContext> contexts = morve::bridge_testing::contextsFor(spec);
    Json list = Json::array();
    Batch made;
    for (const morve::S4JobContext& context : contexts) {
      list.push_back(context.toJson());
      made.operations.push_back(context.key.operationId);
    }
    made.document = Json{{"spec", spec.toJson()}, {"contexts", list}, {"epoch", morve::batch_testing::kEpoch}}.dump();
    return made;
  }();
  return batch;
}

void replace(std::string& text, std::string_view placeholder, const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void checkReply(char* reply) {
  require(reply != nullptr);
  const std::string text(reply);
  std::free(reply);
  const std::optional<Json> parsed = morve::parseJsonStrict(text);
  require(parsed.has_value() && parsed->is_object());
  const auto accepted = parsed->find("accepted");
  require(accepted != parsed->end() && accepted->is_boolean());
  if (!accepted->get<bool>()) {
    const auto reason = parsed->find("reason");
    require(reason != parsed->end() && reason->is_string() && !reason->get<std::string>().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= input.size() && lines.size() < 64;) {
    const std::size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  // The first line as a create document: a handle or nothing, never a crash.
  if (void* created = s4_bridge_create(lines.front().c_str())) {
    checkReply(s4_bridge_call(created, "{\"command\":\"snapshot\"}"));
    s4_bridge_destroy(created);
  }

  const Batch& batch = validBatch();
  void* handle = s4_bridge_create(batch.document.c_str());
  require(handle != nullptr);
  for (std::string& line : lines) {
    replace(line, "@OP0@", batch.operations[0]);
    replace(line, "@OP1@", batch.operations[1]);
    checkReply(s4_bridge_call(handle, line.c_str()));
  }
  // The handle stays usable after whatever came.
  checkReply(s4_bridge_call(handle, "{\"command\":\"snapshot\"}"));
  s4_bridge_destroy(handle);
  return 0;
}
