// The append inspection's request: the bytes the runner always wrote, read
// back whole, and every malformed document refused naming its member.
#include "core/protocol/append_inspection_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/malformed_document.h"
#include "platform/canonical_json.h"

namespace morve {
namespace {

// Checks the JSON document of the append inspection's request in both directions, starting from
// the one request built here with all its members set. Tests copy that request, or its parsed
// JSON, and change one thing at a time, so a result can be put down to that change. Optional
// members (serial, generation, cancelPath) may be absent or of a wrong type and then read as
// unset, while a required member in that state makes read() throw MalformedDocument with the
// member's name. Unknown members are ignored.
AppendInspectionRequest fullRequest() {
  return AppendInspectionRequest{.wholeDisk = "sdb",
                                 .token = "ALPHA_0123456789ab",
                                 .serial = std::string(64, 's'),
                                 .generation = std::string(64, 'g'),
                                 .capacity = 67108864,
                                 .kernel = "/b/vmlinuz",
                                 .initrd = "/b/initrd-append-inspector.cpio.gz",
                                 .source = "/work/DCP_A",
                                 .control = "/job/inspection/control",
                                 .cancelPath = "/job/append-cancel.req"};
}

TEST(AppendInspectionRequest, WritesTheRunnersBytesAndReadsThemBack) {
  const AppendInspectionRequest request = fullRequest();
  // The members stand in name order, not in the order of the struct's fields, and wholeDisk goes
  // by the name "bsd". A renamed member would change these bytes and break the other end.
  EXPECT_EQ(request.encode(),
            R"({"bsd":"sdb","cancelPath":"/job/append-cancel.req","capacity":67108864,)"
            R"("control":"/job/inspection/control","generation":")" + std::string(64, 'g') +
                R"(","initrd":"/b/initrd-append-inspector.cpio.gz","kernel":"/b/vmlinuz",)"
                R"("serial":")" + std::string(64, 's') + R"(","source":"/work/DCP_A","token":"ALPHA_0123456789ab"})");
  EXPECT_EQ(AppendInspectionRequest::read(request.encode()), request);

  // Ten members less these three leave seven. Counting them shows that an unset optional is left
  // out and not written as null.
  AppendInspectionRequest bare = request;
  bare.serial.reset();
  bare.generation.reset();
  bare.cancelPath.reset();
  EXPECT_EQ(Json::parse(bare.encode()).size(), 7u) << "the optional members stay out";
  EXPECT_EQ(AppendInspectionRequest::read(bare.encode()), bare);

  // 18446744073709551615 has no exact double and does not fit a signed 64-bit integer, so this
  // fails if the capacity passes through either on its way.
  AppendInspectionRequest largest = request;
  largest.capacity = UINT64_MAX;
  EXPECT_EQ(AppendInspectionRequest::read(largest.encode()), largest);

  Json extra = Json::parse(request.encode());
  extra["later"] = 1;
  EXPECT_EQ(AppendInspectionRequest::read(extra.dump()), request) << "a member of no meaning here";
}

// A cancel path or a digest of another type is no refusal of the request:
// it reads as left out, so the run goes on without a cancel file, or ends
// at the comparison with the drive.
TEST(AppendInspectionRequest, ReadsAnOptionalMemberOfAnotherTypeAsLeftOut) {
  const Json good = Json::parse(fullRequest().encode());
  for (const std::string key : {"serial", "generation", "cancelPath"}) {
    // A null counts as a wrong type like the others and gives the same result as an absent member.
    for (const Json& value : {Json(5), Json(nullptr), Json::array({"x"}), Json::object()}) {
      Json mistyped = good;
      mistyped[key] = value;
      // Just the mistyped member is cleared in the expected request, so the comparison also shows
      // that its neighbours kept their values.
      AppendInspectionRequest expected = fullRequest();
      if (key == "serial") expected.serial.reset();
      if (key == "generation") expected.generation.reset();
      if (key == "cancelPath") expected.cancelPath.reset();
      EXPECT_EQ(AppendInspectionRequest::read(mistyped.dump()), expected) << key << " " << value.dump();
      // The same document goes in once as text and once already parsed, and the two entries must
      // agree.
      EXPECT_EQ(AppendInspectionRequest::readParsed(mistyped), expected) << key << " " << value.dump();
    }
  }
}

// There are two sorts of refusal: a text that yields no JSON object is reported with an empty
// member name, and an object with a bad required member is reported with that name.
TEST(AppendInspectionRequest, RefusesMalformedDocumentsNamingTheMember) {
  const Json good = Json::parse(fullRequest().encode());
  struct Case {
    std::string what;
    std::string document;
    std::string member;  // empty: the whole text
  };
  // The doubled "bsd" is a fault of the whole text, so the expected member is empty and not "bsd".
  std::vector<Case> cases{{"no JSON", R"({"bsd":)", ""},
                          {"an array", "[1]", ""},
                          {"a text", R"("sdb")", ""},
                          {"an empty text", "", ""},
                          {"a member twice", R"({"bsd":"sdb","bsd":"sdc"})", ""}};
  for (const std::string key : {"bsd", "token", "capacity", "kernel", "initrd", "source", "control"}) {
    Json missing = good;
    missing.erase(key);
    cases.push_back({key + " missing", missing.dump(), key});
  }
  // Capacity is not in this list because 5 is a valid value for it; its bad values follow in a
  // loop of their own.
  for (const std::string key : {"bsd", "token", "kernel", "initrd", "source", "control"}) {
    for (const Json& value : {Json(5), Json(nullptr), Json::array({"x"})}) {
      Json mistyped = good;
      mistyped[key] = value;
      cases.push_back({key + " " + value.dump(), mistyped.dump(), key});
    }
  }
  // The number must be whole, not negative and within 64 bits: 1e30 is far above the largest,
  // about 1.8e19. A quoted number is not converted.
  for (const Json& capacity : {Json("67108864"), Json(-1), Json(1.5), Json(nullptr), Json(1e30)}) {
    Json mistyped = good;
    mistyped["capacity"] = capacity;
    cases.push_back({"capacity " + capacity.dump(), mistyped.dump(), "capacity"});
  }
  for (const Case& c : cases) {
    try {
      AppendInspectionRequest::read(c.document);
      // Reached when read() did not throw. ADD_FAILURE records that and lets the remaining cases
      // run.
      ADD_FAILURE() << c.what << " was read";
    } catch (const MalformedDocument& malformed) {
      EXPECT_EQ(malformed.member(), c.member) << c.what;
      // A member of a wrong type gets the same opening words as an absent one. The check covers
      // the start of the message, so further text may follow it.
      const std::string expected = c.member.empty() ? "append inspection request: no JSON object"
                                                    : "append inspection request: \"" + c.member + "\" is missing";
      EXPECT_TRUE(std::string(malformed.what()).starts_with(expected)) << c.what << ": " << malformed.what();
    }
  }
}

}  // namespace
}  // namespace morve
