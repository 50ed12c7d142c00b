// The runtime client's result lines: what the client writes reads back as
// the same fields on every reader, and a line a reader must not act on
// (a key twice) reads as nobody's.
#include "core/protocol/client_result_line.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace morve {
namespace {

namespace line = ClientResultLine;

// Collects only the keys that are asked for and leaves out those the line lacks, so comparing the
// result with a map also shows a field that is present but not expected, provided its key is in
// the list.
std::map<std::string, std::string> fieldsOf(const std::string& text, const std::vector<std::string>& keys) {
  const std::optional<line::Fields> fields = line::Fields::of(text);
  EXPECT_TRUE(fields.has_value()) << text;
  std::map<std::string, std::string> found;
  // The failed expectation above does not stop the function, so this return keeps the loop from
  // using an empty optional.
  if (!fields) return found;
  for (const std::string& key : keys) {
    if (const std::string* value = fields->find(key)) found[key] = *value;
  }
  return found;
}

TEST(ClientResultLineTest, EveryLineTheClientWritesReadsBackAsItsFields) {
  const std::string op = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // Each row holds the line as the client builds it, the exact text it must equal and the fields a
  // reader must find. The phase start line opens with a word that has no "=", so that word yields
  // no field.
  const struct {
    std::string written;
    std::string text;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {line::stage("COPYING").with(line::kOperationKey, op).text(), "RORO_MORV_STAGE=COPYING operation=" + op,
       {{"RORO_MORV_STAGE", "COPYING"}, {"operation", op}}},
      {line::progress("VERIFYING", 5, 10).with(line::kOperationKey, op).with(line::kPhaseKey, "2").text(),
       "RORO_MORV_PROGRESS=VERIFYING completed_bytes=5 total_bytes=10 operation=" + op + " phase=2",
       {{"RORO_MORV_PROGRESS", "VERIFYING"}, {"completed_bytes", "5"}, {"total_bytes", "10"}, {"operation", op},
        {"phase", "2"}}},
      {line::cancelRejected(op), "RORO_MORV_CANCEL_REJECTED=1 operation=" + op,
       {{"RORO_MORV_CANCEL_REJECTED", "1"}, {"operation", op}}},
      {line::passed(op), "v2_first_physical_alpha_durable_terminal=PASS operation=" + op + " complete=true ready=true",
       {{"v2_first_physical_alpha_durable_terminal", "PASS"}, {"operation", op}, {"complete", "true"},
        {"ready", "true"}}},
      {line::cancelled(op),
       "v2_first_physical_alpha_durable_terminal=CANCELLED operation=" + op + " complete=false ready=false",
       {{"v2_first_physical_alpha_durable_terminal", "CANCELLED"}, {"operation", op}, {"complete", "false"},
        {"ready", "false"}}},
      {line::phaseStart(op, 5), "APPEND_NATIVE_PHASE_START operation=" + op + " phase=5",
       {{"operation", op}, {"phase", "5"}}},
  };
  // The keys of all rows together. Every line is asked for all ten, so a field that belongs to
  // another kind of line would be noticed.
  const std::vector<std::string> keys = {"RORO_MORV_STAGE", "RORO_MORV_PROGRESS", "RORO_MORV_CANCEL_REJECTED",
                                         "v2_first_physical_alpha_durable_terminal", "operation", "phase",
                                         "completed_bytes", "total_bytes", "complete", "ready"};
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.text);
    EXPECT_EQ(fieldsOf(c.written, keys), c.fields) << c.text;
    EXPECT_TRUE(line::Fields::of(c.written)->ofOperation(op)) << c.text;
    // The same UUID in upper case is not a match: operations are compared as exact text.
    EXPECT_FALSE(line::Fields::of(c.written)->ofOperation("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9")) << c.text;
  }
}

TEST(ClientResultLineTest, ReadsWordsByOneGrammarAndRefusesAKeyTwice) {
  // Only blanks separate words, so a tab stays inside the value. The first "=" splits a word, so
  // "==COPYING" has the value "=COPYING". A word without "=" or with nothing before it is skipped,
  // while "y=" gives an empty value. A repeated key makes the whole line unreadable, even when
  // both values are equal.
  const struct {
    std::string text;
    bool readable;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"RORO_MORV_STAGE=HOST_RETURNING  operation=a", true,
       {{"RORO_MORV_STAGE", "HOST_RETURNING"}, {"operation", "a"}}},
      {"RORO_MORV_STAGE=COPYING\toperation=a", true, {{"RORO_MORV_STAGE", "COPYING\toperation=a"}}},
      {"RORO_MORV_STAGE==COPYING operation=a", true, {{"RORO_MORV_STAGE", "=COPYING"}, {"operation", "a"}}},
      {"=x y= operation=a", true, {{"y", ""}, {"operation", "a"}}},
      {"APPEND_NATIVE_PHASE_START word operation=a", true, {{"operation", "a"}}},
      {"operation=a operation=a", false, {}},
      {"RORO_MORV_STAGE=COPYING operation=a RORO_MORV_STAGE=VERIFYING", false, {}},
      {"", true, {}},
      {" operation=a ", true, {{"operation", "a"}}},
      {"   ", true, {}},
      {"operation=a  operation=a", false, {}},
  };
  for (const auto& c : cases) {
    const std::optional<line::Fields> fields = line::Fields::of(c.text);
    // Stops the test on a mismatch, so an empty optional after this point is one the row expected.
    ASSERT_EQ(fields.has_value(), c.readable) << c.text;
    if (!fields) continue;
    for (const auto& [key, value] : c.fields) EXPECT_TRUE(fields->has(key, value)) << c.text << " " << key;
    // An empty key is not stored, even for the row that contains "=x".
    EXPECT_FALSE(fields->contains("")) << c.text;
  }
}

TEST(ClientResultLineTest, ANumberIsDecimalDigitsWithinSixtyFourBits) {
  // b is the largest 64-bit value, 2^64 - 1, and c is one more, which must give no number instead
  // of wrapping to 0. Signs, trailing letters and an empty value are refused too.
  const line::Fields fields = *line::Fields::of(
      "a=0 b=18446744073709551615 c=18446744073709551616 d=+5 e= f=5x g=-1 h=05");
  EXPECT_EQ(fields.number("a"), 0u);
  EXPECT_EQ(fields.number("b"), 18446744073709551615ull);
  // A leading zero is allowed and does not mean octal.
  EXPECT_EQ(fields.number("h"), 5u);
  // A missing key and a malformed number both give nullopt, so a caller that must tell them apart
  // has to look the key up first.
  for (const char* key : {"c", "d", "e", "f", "g", "missing"}) EXPECT_EQ(fields.number(key), std::nullopt) << key;
}

TEST(ClientResultLineTest, AnAppendTerminalCarriesItsJsonAfterOneBlank) {
  EXPECT_EQ(line::appendTerminal("{\"a\":1}"), "APPEND_NATIVE_TERMINAL {\"a\":1}");
  EXPECT_EQ(line::appendTerminalJson(line::appendTerminal("{\"a\":1}")), "{\"a\":1}");
  // The line must begin with exactly this word followed by a blank. A tab, a longer word, a
  // leading blank or nothing after the word gives nullopt.
  for (const char* text : {"APPEND_NATIVE_TERMINAL", "APPEND_NATIVE_TERMINAL\t{}", "APPEND_NATIVE_TERMINALS {}",
                           " APPEND_NATIVE_TERMINAL {}", "RORO_MORV_STAGE=COPYING"}) {
    EXPECT_EQ(line::appendTerminalJson(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace morve
