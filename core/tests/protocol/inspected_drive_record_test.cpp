// The line naming the drive the read inspector read: read back as written,
// and nothing of another form taken for it.
#include "core/protocol/inspected_drive_record.h"

#include <gtest/gtest.h>

namespace morve {
namespace {

// A drive's line and read are inverses. The line has one exact spelling, so read gives no value
// for a text that differs from it even by a space.
TEST(InspectedDriveRecord, ReadsBackAsWrittenAndRefusesAnyOtherForm) {
  // Serial and generation are filled with different characters, so an exchange of the two would
  // show.
  const InspectedDrive drive{"sdb", std::string(64, 'a'), std::string(64, '0'), 4'000'787'030'016};
  EXPECT_EQ(drive.line(), "APPEND_READ_STATE TARGET bsd=sdb serial=" + std::string(64, 'a') + " generation=" +
                              std::string(64, '0') + " bytes=4000787030016");
  EXPECT_EQ(InspectedDrive::read(drive.line()), drive);
  const std::string line = drive.line();
  // Swaps the first occurrence of from in the good line. It must occur there: otherwise find gives
  // npos and replace throws.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = line;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // 18446744073709551616 is 2^64, one more than 64 bits hold. The leading zero is refused too,
  // though its value is the same.
  for (const std::string& wrong :
       {line + " ", line + " more=1", with("bsd=sdb", "bsd=SDB"), with("bsd=sdb", "bsd=sd/b"), with("bsd=sdb", "bsd="),
        with("serial=a", "serial=A"), with("serial=" + std::string(64, 'a'), "serial=" + std::string(63, 'a')),
        with(" generation=", "  generation="), with("bytes=4000787030016", "bytes=04000787030016"),
        with("bytes=4000787030016", "bytes=-1"), with("bytes=4000787030016", "bytes=18446744073709551616"),
        with("bytes=4000787030016", "bytes="), with("TARGET", "TARGETS"), std::string("APPEND_READ_STATE TARGET ")}) {
    EXPECT_EQ(InspectedDrive::read(wrong), std::nullopt) << wrong;
  }
}

}  // namespace
}  // namespace morve
