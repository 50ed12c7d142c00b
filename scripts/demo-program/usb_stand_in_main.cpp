// morve-usb-stand-in: presents image files attached as loop devices as USB
// sticks to a product installed below a system root (root only).
//
//   morve-usb-stand-in --root ROOT LOOP-DEVICE...     describes them; prints
//                                                     "<name> <loop device>" per stick
//   morve-usb-stand-in --root ROOT --unplug NAME      removes one stick's description
//   morve-usb-stand-in --pull LOOP-DEVICE IMAGE       cuts a loop device off its image
#include <iostream>
#include <string>
#include <vector>

#include "core/native/testing/usb_stand_in.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    if (arguments.size() == 3 && arguments[0] == "--pull") {
      morve::testing::pullLoopDevice(arguments[1], arguments[2]);
      return 0;
    }
    if (arguments.size() >= 3 && arguments[0] == "--root" && arguments[2] == "--unplug" && arguments.size() == 4) {
      morve::testing::unplugUsbStick(arguments[1], arguments[3]);
      return 0;
    }
    if (arguments.size() >= 3 && arguments[0] == "--root") {
      const std::vector<std::string> loops(arguments.begin() + 2, arguments.end());
      for (const auto& stick : morve::testing::describeUsbSticks(arguments[1], loops)) {
        std::cout << stick.name << ' ' << stick.loopDevice << '\n';
      }
      return 0;
    }
  } catch (const std::exception& error) {
    std::cerr << "morve-usb-stand-in: " << error.what() << '\n';
    return 1;
  }
  std::cerr << "usage: morve-usb-stand-in --root ROOT LOOP-DEVICE... | --root ROOT --unplug NAME | "
               "--pull LOOP-DEVICE IMAGE\n";
  return 64;
}
