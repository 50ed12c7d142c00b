// The one error of the batch records' JSON forms. Reading either yields a
// whole record or throws this; nothing of a partly read record survives.
//
// Every failure names where it happened: `path` is the position of the
// offending member inside the document handed to `fromJson`, such as
// "jobs[1].target.capacity". The two refusals the system compares as fixed
// texts ("JOB_SETTING_OVERRIDE_FORBIDDEN", "TARGET_SETTING_OVERRIDE_FORBIDDEN")
// are `dataCorrupted` errors whose text is exactly that code.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace morve {

enum class BatchCodingErrorCode {
  keyNotFound,    // a required member is missing
  valueNotFound,  // a required member is null
  typeMismatch,   // a member, or the value itself, has another JSON type
  dataCorrupted,  // right type, refused content: an unknown raw text, a number out of range, a foreign key
  invalidValue,   // writing: a time that JSON cannot hold (not finite)
};
const char* name(BatchCodingErrorCode code);

class BatchCodingError : public FamilyError<BatchCodingErrorCode> {
 public:
  // `description` is the fixed refusal text, or empty for the reader's own
  // failures, whose text is then the case name and the path.
  BatchCodingError(BatchCodingErrorCode code, std::string path, std::string description = {});

  const std::string& path() const { return path_; }
  const std::string& description() const { return description_; }

  // The same error seen from the enclosing value: `segment` ("target",
  // "[2]") is put in front of the path.
  BatchCodingError under(std::string_view segment) const;

 private:
  std::string path_;
  std::string description_;
};

}  // namespace morve
