/*
 * Checks two ways of reading members out of a parsed JSON object. Free lookups answer nullopt or
 * null when a member is missing or of another type, while a JsonFields reader calls a refusal
 * callback with the key. The tests share one constant document, and fieldsOf() wraps it in a
 * reader whose callback throws Refused. refusedKey() catches that exception, so a refusal can be
 * compared as a plain key.
 */
#include "platform/json_fields.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace morve {
namespace {

// Not derived from std::exception, so it cannot be mixed up with a std::logic_error from the
// reader itself: refusedKey() lets that one pass and the test fails.
struct Refused {
  std::string key;
};

// The key is copied into a std::string because the exception travels out of the callback, past the
// lifetime its string_view can count on.
JsonFields fieldsOf(const Json& object) {
  return JsonFields(object, [](std::string_view key) { throw Refused{std::string(key)}; });
}

// The key a reader refused with, or "" when it read the member.
template <typename Read>
std::string refusedKey(Read read) {
  try {
    read();
  } catch (const Refused& refused) {
    return refused.key;
  }
  return "";
}

// Several members sit on a type's edge: "big" is 2^64 - 1, which fits uint64_t but not int64_t,
// "digits" is a number held as text, and "exponent" is whole in value but written in floating
// form.
const Json kDocument = *parseJsonStrict(
    R"({"name":"DCP","yes":true,"count":7,"big":18446744073709551615,"negative":-3,"fraction":3.7,)"
    R"("exponent":1e2,"digits":"7","none":null,"list":["a","b"],"mixed":["a",1],"empty":[]})");

TEST(JsonLookups, AnswerOnlyForAMemberOfTheWantedType) {
  EXPECT_EQ(jsonText(kDocument, "name"), "DCP");
  EXPECT_EQ(jsonText(kDocument, "count"), std::nullopt);
  EXPECT_EQ(jsonText(kDocument, "none"), std::nullopt);
  EXPECT_EQ(jsonText(kDocument, "absent"), std::nullopt);
  // Here "name" is an element, not a key. A lookup by key in an array or a bare string answers
  // nullopt and does not throw.
  EXPECT_EQ(jsonText(Json::array({"name"}), "name"), std::nullopt);
  EXPECT_EQ(jsonText(Json("name"), "name"), std::nullopt);
  // Compares addresses, not texts: the pointer leads to the document's own string, so it is good
  // only as long as the document is.
  EXPECT_EQ(jsonTextMember(kDocument, "name"), &kDocument.at("name").get_ref<const std::string&>());
  // The null check makes a failed lookup compare "" with "7" and fail the test, where a bare
  // dereference would crash it.
  EXPECT_EQ(jsonTextMember(kDocument, "digits") ? *jsonTextMember(kDocument, "digits") : "", "7");
  EXPECT_EQ(jsonTextMember(kDocument, "count"), nullptr);
  EXPECT_EQ(jsonTextMember(kDocument, "none"), nullptr);
  EXPECT_EQ(jsonTextMember(Json::array({"name"}), "name"), nullptr);

  EXPECT_EQ(jsonFlag(kDocument, "yes"), true);
  EXPECT_EQ(jsonFlag(kDocument, "count"), std::nullopt);
  EXPECT_TRUE(jsonFlagIs(kDocument, "yes", true));
  EXPECT_FALSE(jsonFlagIs(kDocument, "yes", false));
  // An absent flag equals neither true nor false, so jsonFlagIs(..., false) is not the same as
  // !jsonFlagIs(..., true).
  EXPECT_FALSE(jsonFlagIs(kDocument, "absent", false));
  EXPECT_TRUE(jsonTextIs(kDocument, "name", "DCP"));
  EXPECT_FALSE(jsonTextIs(kDocument, "digits", "7x"));
  EXPECT_FALSE(jsonTextIs(kDocument, "count", "7"));

  // An explicit null is a member to jsonMember() but counts as missing for jsonPresent().
  EXPECT_NE(jsonMember(kDocument, "none"), nullptr);
  EXPECT_EQ(jsonPresent(kDocument, "none"), nullptr);
  EXPECT_EQ(jsonPresent(kDocument, "name"), jsonMember(kDocument, "name"));
}

TEST(JsonLookups, ReadIntegersStrictly) {
  struct Case {
    const char* key;
    std::optional<std::uint64_t> unsignedValue;
    std::optional<std::int64_t> signedValue;
  };
  // No value is converted: 1e2 equals 100 but is a floating number, so it is refused like 3.7, and
  // the text "7" and the flag are refused too.
  const Case cases[] = {
      {"count", 7, 7},
      {"big", UINT64_MAX, std::nullopt},
      {"negative", std::nullopt, -3},
      {"fraction", std::nullopt, std::nullopt},
      {"exponent", std::nullopt, std::nullopt},
      {"digits", std::nullopt, std::nullopt},
      {"yes", std::nullopt, std::nullopt},
      {"none", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(jsonUnsigned(kDocument, item.key), item.unsignedValue) << item.key;
    EXPECT_EQ(jsonSigned(kDocument, item.key), item.signedValue) << item.key;
  }
  // The bounds are part of the read: 7 is above the largest allowed 6, and -3 lies below the range
  // -2 to 0.
  EXPECT_EQ(jsonUnsigned(kDocument, "count", 6), std::nullopt);
  EXPECT_EQ(jsonSigned(kDocument, "negative", -2, 0), std::nullopt);
}

// One wrong element refuses the whole array, so ["a",1] gives nullopt and not {"a"}. An empty
// array is a good read and gives an empty vector, which callers can tell from nullopt.
TEST(JsonLookups, ReadAnArrayOfTextsWhole) {
  EXPECT_EQ(jsonTexts(kDocument["list"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(jsonTexts(kDocument["empty"]), std::vector<std::string>{});
  EXPECT_EQ(jsonTexts(kDocument["mixed"]), std::nullopt);
  EXPECT_EQ(jsonTexts(kDocument["name"]), std::nullopt);
}

TEST(JsonFields, RefuseWithTheKeyWhateverIsWrong) {
  const JsonFields fields = fieldsOf(kDocument);
  EXPECT_EQ(fields.text("name"), "DCP");
  EXPECT_TRUE(fields.flag("yes"));
  EXPECT_EQ(fields.unsignedInteger("count"), 7u);
  EXPECT_EQ(fields.signedInteger("negative"), -3);
  EXPECT_EQ(fields.texts("list"), (std::vector<std::string>{"a", "b"}));
  // member() asks only that the key be there, so it hands out a null that text() refuses below.
  EXPECT_TRUE(fields.member("none").is_null());

  EXPECT_EQ(refusedKey([&] { fields.text("absent"); }), "absent");
  EXPECT_EQ(refusedKey([&] { fields.text("count"); }), "count");
  EXPECT_EQ(refusedKey([&] { fields.text("none"); }), "none");
  EXPECT_EQ(refusedKey([&] { fields.flag("name"); }), "name");
  EXPECT_EQ(refusedKey([&] { fields.unsignedInteger("fraction"); }), "fraction");
  EXPECT_EQ(refusedKey([&] { fields.unsignedInteger("negative"); }), "negative");
  EXPECT_EQ(refusedKey([&] { fields.unsignedInteger("count", 6); }), "count");
  EXPECT_EQ(refusedKey([&] { fields.signedInteger("big"); }), "big");
  EXPECT_EQ(refusedKey([&] { fields.texts("mixed"); }), "mixed");

  const Json array = Json::array({"name"});
  // Absence is forgiven only inside an object. On an array even the optional readers refuse, with
  // the key that was asked for.
  const JsonFields notAnObject = fieldsOf(array);
  EXPECT_EQ(refusedKey([&] { notAnObject.member("name"); }), "name");
  EXPECT_EQ(refusedKey([&] { notAnObject.optionalText("name"); }), "name");
  EXPECT_EQ(refusedKey([&] { notAnObject.optionalUnsigned("count"); }), "count");
}

// Null is not treated alike: optionalText() and optionalFlag() take it as missing, while
// optionalUnsigned() and textOr() refuse it. A member of the wrong type is refused by all four.
TEST(JsonFields, OptionalMembersMayBeMissingButNotWrong) {
  const JsonFields fields = fieldsOf(kDocument);
  EXPECT_EQ(fields.optionalText("name"), "DCP");
  EXPECT_EQ(fields.optionalText("absent"), std::nullopt);
  EXPECT_EQ(fields.optionalText("none"), std::nullopt);
  EXPECT_EQ(refusedKey([&] { fields.optionalText("count"); }), "count");

  EXPECT_EQ(fields.optionalUnsigned("count"), 7u);
  EXPECT_EQ(fields.optionalUnsigned("absent"), std::nullopt);
  EXPECT_EQ(refusedKey([&] { fields.optionalUnsigned("none"); }), "none");
  EXPECT_EQ(refusedKey([&] { fields.optionalUnsigned("fraction"); }), "fraction");

  EXPECT_EQ(fields.textOr("name", "-"), "DCP");
  EXPECT_EQ(fields.textOr("absent", "-"), "-");
  EXPECT_EQ(refusedKey([&] { fields.textOr("none", "-"); }), "none");
  EXPECT_EQ(refusedKey([&] { fields.textOr("count", "-"); }), "count");

  EXPECT_EQ(fields.optionalFlag("yes"), true);
  EXPECT_EQ(fields.optionalFlag("absent"), std::nullopt);
  EXPECT_EQ(fields.optionalFlag("none"), std::nullopt);
  EXPECT_EQ(refusedKey([&] { fields.optionalFlag("name"); }), "name");
  const Json array = Json::array({"yes"});
  EXPECT_EQ(refusedKey([&] { fieldsOf(array).optionalFlag("yes"); }), "yes");
  EXPECT_EQ(refusedKey([&] { fieldsOf(array).textOr("yes", "-"); }), "yes");
}

// The callback is expected to throw. When it returns instead, text() has no value to give and
// throws std::logic_error.
TEST(JsonFields, ARefusalThatReturnsStillEndsTheRead) {
  const JsonFields fields(kDocument, [](std::string_view) {});
  EXPECT_THROW(fields.text("absent"), std::logic_error);
}

}  // namespace
}  // namespace morve
