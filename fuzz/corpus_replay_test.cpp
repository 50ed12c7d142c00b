// Replays one fuzz target's corpus in every build: each regular file of the
// folder MORVE_FUZZ_CORPUS goes through the target's LLVMFuzzerTestOneInput
// once, in name order. The targets abort when a reader breaks a promise, so
// a broken promise fails the test. The suite is named by MORVE_FUZZ_SUITE so
// that every target's test has its own name.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace morve {
namespace {

TEST(MORVE_FUZZ_SUITE, EveryInputKeepsTheReadersPromises) {
  std::set<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(MORVE_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) inputs.insert(entry.path());
  }
  ASSERT_FALSE(inputs.empty()) << "the corpus folder is empty: " << MORVE_FUZZ_CORPUS;
  for (const std::filesystem::path& input : inputs) {
    std::ifstream stream(input, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(input.filename().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
}

}  // namespace
}  // namespace morve
