// What a management tool's failure means for the person who ran it: one
// sentence that says what stopped and what to do, printed above the code
// (the code stays the last line, for the program that reads it). A failure
// that names its own cause (a process, a job, a package manager's answer)
// carries its detail, which is said instead.
#pragma once

#include <string>
#include <string_view>

#include "management/management_error.h"

namespace morve::management {

// The sentence for `error`: its detail when it has one, otherwise the
// sentence of its code (codes ending in an errno are matched by their
// stem), otherwise one that names the step and points to the repair.
std::string failureSentence(const ManagementError& error);

// The sentence of a code alone, without any detail (the table's, or the
// general one).
std::string codeSentence(std::string_view code);

}  // namespace morve::management
