// What a person reads to tell two USB drives of one model apart: the
// maker's name and the end of the drive's serial number. For display only:
// no identity, token or comparison is built from these (the observation
// keeps only the serial's digest).
#pragma once

#include <string>
#include <string_view>

#include "core/native/device_roots.h"

namespace morve::native {

struct UsbDriveLabel {
  // The USB device's "manufacturer" string, else the disk's SCSI vendor;
  // empty when neither reads as printable text.
  std::string vendor;
  // The last four characters of the USB serial number (all of a shorter
  // one); empty when the serial is missing or not printable ASCII.
  std::string serialTail;

  bool operator==(const UsbDriveLabel&) const = default;
};

// The label of the whole USB disk `name` of the tree; both texts empty
// when the disk or its USB device cannot be found.
UsbDriveLabel usbDriveLabel(const DeviceRoots& roots, std::string_view name);

}  // namespace morve::native
