/*
 * Builds the error that the batch readers and writers throw, and lengthens its path as it travels
 * outwards through the nested records.
 */
#include "core/batch/batch_coding.h"

#include <utility>

namespace morve {

const char* name(BatchCodingErrorCode code) {
  switch (code) {
    case BatchCodingErrorCode::keyNotFound: return "keyNotFound";
    case BatchCodingErrorCode::valueNotFound: return "valueNotFound";
    case BatchCodingErrorCode::typeMismatch: return "typeMismatch";
    case BatchCodingErrorCode::dataCorrupted: return "dataCorrupted";
    case BatchCodingErrorCode::invalidValue: return "invalidValue";
  }
  return "";
}

namespace {

// A fixed description stands alone, without the path, so that it can be compared as exact text.
// Otherwise keyNotFound at "jobs[1].target" reads "keyNotFound at jobs[1].target".
std::string errorText(BatchCodingErrorCode code, const std::string& path,
                      const std::string& description) {
  if (!description.empty()) return description;
  if (path.empty()) return name(code);
  return std::string(name(code)) + " at " + path;
}

}  // namespace

// The base class is built before the members, so errorText still sees both strings before they are
// moved from.
BatchCodingError::BatchCodingError(BatchCodingErrorCode code, std::string path,
                                   std::string description)
    : FamilyError(code, errorText(code, path, description)),
      path_(std::move(path)),
      description_(std::move(description)) {}

// "capacity" under "target" gives "target.capacity", while "[1]" under "jobs" gives "jobs[1]"
// without a dot. An empty path becomes the segment alone.
BatchCodingError BatchCodingError::under(std::string_view segment) const {
  std::string path(segment);
  if (!path_.empty()) {
    if (path_.front() != '[') path.push_back('.');
    path += path_;
  }
  return BatchCodingError(code(), std::move(path), description_);
}

}  // namespace morve
