// How the broker reads a guest transcript, for the guest's own tests: the
// line grammar (carriage returns removed, empty lines dropped, event lines
// by prefix), the required event lines of each kind of run in their order,
// the single terminal line, and the failure classes by value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morve::guest::testing {

struct Expected {
  std::string operation;
  std::string serial;
  std::string profileID;
  std::string profileDigest;
  std::string manifestDigest;
};

std::vector<std::string> transcriptLines(std::string_view transcript);

// Each returns an empty text when the transcript is acceptable as that kind
// of run, else what is wrong with it.
std::string judgeWriter(std::string_view transcript, const Expected& expected);
std::string judgeCancelledWriter(std::string_view transcript, const Expected& expected);
std::string judgeVerifier(std::string_view transcript, const Expected& expected);

// The class of a well-formed failed run ("TARGET_IO_FAILURE",
// "TARGET_FILESYSTEM_FAILURE", "TARGET_VERIFY_MISMATCH"), "UNCLASSIFIED"
// for a well-formed failure with another value, or "INVALID: ..." for a
// transcript that is no failure of this role and binding.
std::string failureClass(std::string_view transcript, std::string_view role,
                         const Expected& expected);

}  // namespace morve::guest::testing
