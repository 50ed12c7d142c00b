/*
 * Checks parseStringsTable() on byte strings written in the tests, so no table file is needed. The
 * result is tested as a whole: either a map of all the entries or nothing, with no partial table
 * for a broken one. An empty map is a valid result and differs from a refusal, which is why the
 * tests look at the optional before its contents.
 */
#include "strings/strings_table.h"

#include <gtest/gtest.h>

namespace morve::app {
namespace {

using Entries = std::map<std::string, std::string>;

// The input starts with a UTF-8 byte order mark, which must not become part of the first key. \U
// takes four hex digits, and the pair D83D DE00 joins into one character, 😀. A key with no value
// stands for itself, so "self" maps to "self".
TEST(StringsTable, ReadsQuotedEntriesCommentsAndEscapes) {
  const auto table = parseStringsTable(
      "\xEF\xBB\xBF/* header\n comment */\n"
      "\"plain\" = \"Plain text\";\n"
      "// a line comment\n"
      "\"escapes\"=\"a \\\"quote\\\" \\\\ and\\nline\\tTab\";\n"
      "\"unicode\" = \"\\U65E5\\u672C \\UD83D\\UDE00\";\n"
      "bare_key.1 = bare-value;\n"
      "\"self\";\n"
      "\"empty\" = \"\";\n"
      "\"日本語\" = \"テキスト\";");
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (Entries{{"plain", "Plain text"},
                             {"escapes", "a \"quote\" \\ and\nline\tTab"},
                             {"unicode", "日本 😀"},
                             {"bare_key.1", "bare-value"},
                             {"self", "self"},
                             {"empty", ""},
                             {"日本語", "テキスト"}}));
}

TEST(StringsTable, LaterEntryOfTheSameKeyWins) {
  const auto table = parseStringsTable("\"k\" = \"one\"; \"k\" = \"two\";");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("k"), "two");
}

TEST(StringsTable, EmptyFileIsAnEmptyTable) {
  const auto table = parseStringsTable("  /* nothing */ \n");
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->empty());
}

TEST(StringsTable, RefusesBrokenTablesWhole) {
  // In the last case C3 opens a two-byte sequence, but 28 is not a continuation byte.
  for (const std::string_view bytes : {
           std::string_view("\"k\" = \"v\""),              // no semicolon
           std::string_view("\"k\" \"v\";"),               // no equals sign
           std::string_view("\"k\" = \"unterminated;"),    // open quote
           std::string_view("/* open comment \"k\" = \"v\";"),
           std::string_view("\"k\" = \"bad \\q escape\";"),
           std::string_view("\"k\" = \"\\UD83D alone\";"),  // lone surrogate
           std::string_view("\"k\" = \"\\U12\";"),          // short escape
           std::string_view("\"k\" = ;"),
           std::string_view("= \"v\";"),
           std::string_view("\"k\" = \"\xC3\x28\";"),      // invalid UTF-8
       }) {
    EXPECT_FALSE(parseStringsTable(bytes)) << bytes;
  }
}

}  // namespace
}  // namespace morve::app

namespace morve::app {
namespace {

// The parse results are dropped in both loops because some damaged inputs are still valid: cut
// right after the opening comment, the text is an empty table. What counts there is that each call
// returns.
TEST(StringsTable, DamagedTablesParseOrAreRefusedWhole) {
  const std::string table = "/* c */\n\"a\" = \"x\\\"y\\U00e9\";\nb = c;\n\"d\";\n// e\n";
  for (std::size_t cut = 0; cut <= table.size(); ++cut) (void)parseStringsTable(table.substr(0, cut));
  for (std::size_t at = 0; at < table.size(); ++at) {
    // The characters are ones the syntax gives a meaning to, plus FF, a byte that cannot occur in
    // UTF-8.
    for (const char c : {'"', '\\', ';', '=', '\xff', '/', '*'}) {
      // A fresh copy each time keeps the damage to one byte.
      std::string damaged = table;
      damaged[at] = c;
      (void)parseStringsTable(damaged);
    }
  }
  // Shows that the undamaged text parses, so the loops start from a valid table.
  EXPECT_TRUE(parseStringsTable(table));
}

}  // namespace
}  // namespace morve::app
