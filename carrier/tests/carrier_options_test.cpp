// The carrier's command line: every kind's exact key set, the value rules,
// the verifier build's one extra rule, the slot, and the binding record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "carrier/carrier_options.h"
#include "core/scope/endpoint_scope.h"

namespace morve {
namespace {

const std::string kOperation = "123E4567-E89B-42D3-A456-426614174000";
const std::string kSession = "9f1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a10";

std::vector<std::string> carrierLine(const std::string& kind = "--v2-carrier") {
  return {"/opt/Falvane",
          kind,
          "--operation", kOperation,
          "--broker-session", kSession,
          "--target-digest", std::string(64, 'a'),
          "--target-generation", std::string(64, 'b'),
          "--profile-digest", std::string(64, 'c'),
          "--manifest-digest", std::string(64, 'd'),
          "--expected-uid", "501",
          "--expected-gid", "20",
          "--expected-asid", "100007",
          "--expected-rdev", "2049",
          "--expected-bytes", "2147483648",
          "--logical-sector", "512",
          "--kernel", "/k",
          "--initrd", "/i",
          "--mode", "write",
          "--s4-slot", "2"};
}

std::vector<std::string> appendLine() {
  std::vector<std::string> line = carrierLine("--append-captured-vz");
  line.resize(line.size() - 2);  // no slot
  const std::vector<std::string> more = {"--payload-share", "/p",         "--control-share", "/c",
                                         "--test-socket",   "/tmp/v2-user-carrier-append-x/c",
                                         "--test-nonce",    "0f6e3d2c-1b2a-4938-8a7b-6c5d4e3f2a1b",
                                         "--test-delay-ms", "0",          "--test-forbid-dev", "1",
                                         "--test-forbid-ino", "2",        "--test-image-path", "/img"};
  line.insert(line.end(), more.begin(), more.end());
  return line;
}

// Replaces the value of `key` (or removes the pair when `value` is empty,
// appends the pair when absent).
std::vector<std::string> with(std::vector<std::string> line, const std::string& key, const std::string& value) {
  for (std::size_t index = 2; index + 1 < line.size(); index += 2) {
    if (line[index] == key) {
      if (value.empty()) {
        line.erase(line.begin() + static_cast<long>(index), line.begin() + static_cast<long>(index) + 2);
      } else {
        line[index + 1] = value;
      }
      return line;
    }
  }
  line.push_back(key);
  line.push_back(value);
  return line;
}

enum class Outcome { accepted, arguments, slot };

Outcome parse(const std::vector<std::string>& line, const CarrierBuild& build = kWriterBuild) {
  try {
    CarrierOptions::parse(line, build);
    return Outcome::accepted;
  } catch (const CarrierError& error) {
    EXPECT_EQ(error.code(), CarrierErrorCode::arguments);
    return Outcome::arguments;
  } catch (const S4EndpointScope::ScopeError&) {
    return Outcome::slot;
  }
}

TEST(CarrierOptions, EveryKindAndKeySetRule) {
  struct Case {
    const char* what;
    std::vector<std::string> line;
    Outcome writer;
    Outcome verifier;
  };
  const auto verify = with(carrierLine(), "--mode", "verify");
  std::vector<std::string> duplicate = carrierLine();
  duplicate.push_back("--kernel");
  duplicate.push_back("/k");
  std::vector<std::string> odd = carrierLine();
  odd.push_back("--dangling");
  const std::vector<Case> cases = {
      {"a complete writer line", carrierLine(), Outcome::accepted, Outcome::arguments},
      {"a complete verifier line", verify, Outcome::accepted, Outcome::accepted},
      {"only the program", {"/opt/Falvane"}, Outcome::arguments, Outcome::arguments},
      {"a kind without pairs", {"/opt/Falvane", "--v2-carrier"}, Outcome::arguments, Outcome::arguments},
      {"an unknown kind", carrierLine("--v2-carrierx"), Outcome::arguments, Outcome::arguments},
      {"a key given twice with the same value", duplicate, Outcome::arguments, Outcome::arguments},
      {"a key without its value", odd, Outcome::arguments, Outcome::arguments},
      {"a key without dashes", with(with(verify, "--kernel", ""), "kernel", "/k"), Outcome::arguments,
       Outcome::arguments},
      {"an empty value", with(verify, "--initrd", ""), Outcome::arguments, Outcome::arguments},
      {"an optional test key in the carrier kind", with(verify, "--test-phase", "verify"), Outcome::arguments,
       Outcome::arguments},
      {"no slot", with(verify, "--s4-slot", ""), Outcome::arguments, Outcome::arguments},
      {"uid 0", with(verify, "--expected-uid", "0"), Outcome::arguments, Outcome::arguments},
      {"asid 0", with(verify, "--expected-asid", "0"), Outcome::arguments, Outcome::arguments},
      {"gid 0 and rdev 0", with(with(verify, "--expected-gid", "0"), "--expected-rdev", "0"), Outcome::accepted,
       Outcome::accepted},
      {"a uid of letters", with(verify, "--expected-uid", "50x"), Outcome::arguments, Outcome::arguments},
      {"a negative gid", with(verify, "--expected-gid", "-1"), Outcome::arguments, Outcome::arguments},
      {"a size under 2^31", with(verify, "--expected-bytes", "2147483647"), Outcome::arguments, Outcome::arguments},
      {"a size of 2^64", with(verify, "--expected-bytes", "18446744073709551616"), Outcome::arguments,
       Outcome::arguments},
      {"4096-byte sectors", with(verify, "--logical-sector", "4096"), Outcome::arguments, Outcome::arguments},
      {"an upper-case digest", with(verify, "--profile-digest", std::string(64, 'C')), Outcome::arguments,
       Outcome::arguments},
      {"a 63-character digest", with(verify, "--manifest-digest", std::string(63, 'd')), Outcome::arguments,
       Outcome::arguments},
      {"a 65-character digest", with(verify, "--target-digest", std::string(65, 'a')), Outcome::arguments,
       Outcome::arguments},
      {"an operation that is no UUID", with(verify, "--operation", "123E4567-E89B-42D3-A456-42661417400"),
       Outcome::arguments, Outcome::arguments},
      {"the same kernel and initrd", with(verify, "--initrd", "/k"), Outcome::arguments, Outcome::arguments},
      {"another mode", with(verify, "--mode", "Write"), Outcome::arguments, Outcome::arguments},
      {"a mode of spaces", with(verify, "--mode", "  "), Outcome::arguments, Outcome::arguments},
      {"slot 4", with(verify, "--s4-slot", "4"), Outcome::slot, Outcome::slot},
      {"slot -1", with(verify, "--s4-slot", "-1"), Outcome::slot, Outcome::slot},
      {"slot of a letter", with(verify, "--s4-slot", "x"), Outcome::slot, Outcome::slot},
      {"a bad slot on an otherwise bad line", with(with(verify, "--s4-slot", "9"), "--expected-uid", "0"),
       Outcome::arguments, Outcome::arguments},
      {"an append phase", appendLine(), Outcome::accepted, Outcome::arguments},
      {"an append phase with the test phase and selected roots",
       with(with(with(appendLine(), "--mode", "verify"), "--test-phase", "verify"), "--test-selected-roots", "a,,b,"),
       Outcome::accepted, Outcome::accepted},
      {"an append phase without its image key", with(appendLine(), "--test-image-path", ""), Outcome::arguments,
       Outcome::arguments},
      {"an append phase with the slot", with(appendLine(), "--s4-slot", "1"), Outcome::arguments,
       Outcome::arguments},
      {"the same payload and control folder", with(appendLine(), "--control-share", "/p"), Outcome::arguments,
       Outcome::arguments},
      {"a delay of 10000", with(appendLine(), "--test-delay-ms", "10000"), Outcome::accepted, Outcome::arguments},
      {"a delay of 10001", with(appendLine(), "--test-delay-ms", "10001"), Outcome::arguments, Outcome::arguments},
      {"a delay that is no number", with(appendLine(), "--test-delay-ms", "soon"), Outcome::arguments,
       Outcome::arguments},
      {"a nonce that is no UUID", with(appendLine(), "--test-nonce", "nonce"), Outcome::arguments,
       Outcome::arguments},
      {"a forbidden inode that is no number", with(appendLine(), "--test-forbid-ino", "x"), Outcome::arguments,
       Outcome::arguments},
      {"a test phase of another word", with(appendLine(), "--test-phase", "read"), Outcome::accepted,
       Outcome::arguments},
  };
  for (const Case& c : cases) {
    S4EndpointScope::reset();
    EXPECT_EQ(parse(c.line, kWriterBuild), c.writer) << "writer build: " << c.what;
    S4EndpointScope::reset();
    EXPECT_EQ(parse(c.line, kVerifierBuild), c.verifier) << "verifier build: " << c.what;
  }
  S4EndpointScope::reset();
}

TEST(CarrierOptions, ACarrierLineSetsTheSlotAndTheFieldsAndTheSerial) {
  S4EndpointScope::reset();
  const CarrierOptions options = CarrierOptions::parse(carrierLine(), kWriterBuild);
  EXPECT_EQ(S4EndpointScope::slot(), 2);
  EXPECT_EQ(options.targetSerial(), "ALPHA_123e4567e89b");
  EXPECT_EQ(options.expectedUID, 501u);
  EXPECT_EQ(options.expectedGID, 20u);
  EXPECT_EQ(options.expectedASID, 100007u);
  EXPECT_EQ(options.expectedRdev, 2049u);
  EXPECT_EQ(options.expectedBytes, 2147483648ull);
  EXPECT_EQ(options.mode, "write");
  EXPECT_FALSE(options.testOnly || options.testVZ || options.appendPhysical);
  S4EndpointScope::reset();

  const CarrierOptions zero = CarrierOptions::parse(
      with(carrierLine(), "--operation", "00000000-0000-0000-0000-000000000000"), kWriterBuild);
  EXPECT_EQ(zero.targetSerial(), "ALPHA_000000000000");
  S4EndpointScope::reset();

  const CarrierOptions append = CarrierOptions::parse(appendLine(), kWriterBuild);
  EXPECT_TRUE(append.testOnly && append.testVZ && append.appendPhysical);
  EXPECT_EQ(S4EndpointScope::slot(), 0) << "only the carrier kind sets the slot";

  // The regular-file kind has no mode key: the test phase stands in for it,
  // which only the writer build can parse.
  std::vector<std::string> regular = carrierLine("--test-only-regular-file");
  regular.resize(regular.size() - 8);  // no kernel, initrd, mode, slot
  for (const char* key : {"--test-socket", "--test-nonce", "--test-delay-ms", "--test-forbid-dev", "--test-forbid-ino"}) {
    regular = with(regular, key, std::string(key) == "--test-nonce" ? "0f6e3d2c-1b2a-4938-8a7b-6c5d4e3f2a1b" : "1");
  }
  regular = with(regular, "--test-phase", "verify");
  const CarrierOptions file = CarrierOptions::parse(regular, kWriterBuild);
  EXPECT_TRUE(file.testOnly && !file.testVZ);
  EXPECT_EQ(file.mode, "verify");
  EXPECT_EQ(parse(regular, kVerifierBuild), Outcome::arguments);
}

TEST(CarrierOptions, TheBindingRecordCarriesTheRoleAndAReadOnlyAccessForAVerifier) {
  S4EndpointScope::reset();
  const Uuid nonce = *Uuid::parse("0f6e3d2c-1b2a-4938-8a7b-6c5d4e3f2a1b");
  const CarrierOptions writer = CarrierOptions::parse(carrierLine(), kWriterBuild);
  const v2_user_carrier_fd_binding written = writer.fdBinding(nonce);
  EXPECT_EQ(written.role, 1u);
  EXPECT_EQ(written.access, 1u);
  const CarrierOptions verifier = CarrierOptions::parse(with(carrierLine(), "--mode", "verify"), kVerifierBuild);
  const v2_user_carrier_fd_binding read = verifier.fdBinding(nonce);
  EXPECT_EQ(read.role, 2u);
  EXPECT_EQ(read.access, 2u) << "a verifier is lent a read-only descriptor";
  EXPECT_TRUE(v2_user_carrier_fd_binding_valid(&read));
  EXPECT_TRUE(v2_user_carrier_fd_binding_valid(&written));

  const auto* bytes = reinterpret_cast<const unsigned char*>(&read);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 4)), "123e4567-e89b-42d3-a456-426614174000");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 301)), nonce.lowercase());
  std::uint64_t rdev = 0;
  std::memcpy(&rdev, bytes + 344, 8);
  EXPECT_EQ(rdev, 2049u);
  for (int offset = 338; offset < 344; ++offset) EXPECT_EQ(bytes[offset], 0) << offset;
  S4EndpointScope::reset();
}

}  // namespace
}  // namespace morve
