// The reason a client sees for a refused request, shared by every answering
// end of the broker's services.
#pragma once

#include <exception>
#include <string>

namespace morve {

// Turns an error that refused a request into the reason a client sees: the
// case name of the system's error enumerations (with the code in
// parentheses for targetUnmountFailed), the text of any other error.
std::string rejectionReason(const std::exception& error);

}  // namespace morve
