/*
 * Builds the details shown before a target is erased, with the same fixed warning for each medium.
 */
#include "app/pipeline/serial_confirmation.h"

namespace morve::app {

RoroSerialConfirmationDetails RoroSerialConfirmationDetails::ofMedium(std::string model, std::string wholeDisk,
                                                                      std::uint64_t exactBytes,
                                                                      const std::string& currentFormat) {
  // Only an exact match is shortened; another format, or an empty one, passes through unchanged.
  return {std::move(model), std::move(wholeDisk), exactBytes,
          currentFormat == kUnknownLinuxFormat ? std::string("Linux") : currentFormat,
          std::string(kRoroSerialEraseWarning)};
}

}  // namespace morve::app
