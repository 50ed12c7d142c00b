// One fuzz input as Ombrin's request file: a capacity question, a selection
// replay or a listing. A listing's root is always the fixture folder this
// program made (one generated DCP), so no input walks the machine's own
// folders. A request Ombrin answers gives a reply it can write; a refused
// request throws a std::exception, which Ombrin reports. Anything else, a
// crash or a broken promise aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_promises.h"
#include "platform/canonical_json.h"
#include "scripts/demo-program/dcp_generator.h"
#include "source-inspector/inspector.h"

namespace {

using namespace morve;

using morve::fuzz::require;

// The listing root: a folder with one small SMPTE DCP, made once per run
// and removed when the program ends.
class Fixture {
 public:
  Fixture() {
    const char* base = std::getenv("TMPDIR");
    folder_ = std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
              ("morve-fuzz-ombrin-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    demo::generateSmpteDcp(folder_ / "DEMO_FTR", "DEMO", 4096, 2048);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string root() const { return folder_.string(); }

 private:
  std::filesystem::path folder_;
};

std::string fixture() {
  static const Fixture made;
  return made.root();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> request = parseJsonStrict(text);
  if (!request || !request->is_object()) return 0;
  if (request->contains("root")) {
    const bool single = (*request)["single"] == Json(true);
    (*request)["root"] = single ? fixture() + "/DEMO_FTR" : fixture();
  }
  try {
    const Json answer = answerRequest(*request);
    require(answer.is_object());
    (void)canonicalJson(answer, CanonicalForm::escapedSlash);
  } catch (const std::exception&) {
  }
  return 0;
}
