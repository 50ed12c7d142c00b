// What a management tool's failure means for the person who ran it: one
// sentence that says what stopped and what to do, printed above the code
// (the code stays the last line, for the program that reads it). Every code
// of management_code.h has its own sentence. A failure that names its own
// cause (a process, a job, a package manager's answer) carries its detail,
// which is said instead.
#pragma once

#include <string>
#include <string_view>

#include "management/management_code.h"
#include "management/management_error.h"

namespace morve::management {

// The sentence for `error`: its detail when it has one, otherwise the
// sentence of its code.
std::string failureSentence(const ManagementError& error);

// The sentence of a code alone, without any detail.
std::string codeSentence(ManagementCode code);

// The sentence of a code read back as text (the last line another tool
// printed): its code's, or for a text no code has, one that names the step
// and points to the repair.
std::string codeSentence(std::string_view printed);

}  // namespace morve::management
