// The document in which a finished job's outcome is presented: one to four
// targets of a MORV, or one of an APPEND ("morve_presented_morv_result_v1",
// "morve_presented_append_result_v1"). Only a document that passed every
// check exists as a value; it turns into the completion text, a text
// report, and two new files in the user's report folder that reopen to the
// same document.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace morve::app {

enum class PresentedResultErrorCode {
  corruptDocument,  // too large, or a rule of the document is broken
  decodingFailed,   // not JSON, a missing key, a wrong type, a number out of range
  writeFailed,      // a file of the saved pair could not be written
};

const char* name(PresentedResultErrorCode code);

using PresentedResultError = FamilyError<PresentedResultErrorCode>;

inline constexpr std::size_t kMaxPresentedResultBytes = 262144;

class RoroMorvPresentedResult {
 public:
  struct VerifyDetails {
    std::string method;
    std::string hashComparison;
    std::uint64_t verifiedBytes = 0;
    std::optional<std::uint64_t> verifiedFiles;
    std::optional<std::uint64_t> mismatches;

    bool operator==(const VerifyDetails&) const = default;
  };

  struct Job {
    std::string operationId;
    std::vector<std::string> dcpNames;
    std::string target;
    std::uint64_t capacity = 0;
    std::string filesystem;
    std::string result;
    std::string formatResult;
    std::string copyResult;
    std::string verifyResult;
    std::uint64_t copiedBytes = 0;
    std::uint64_t verifiedBytes = 0;
    std::optional<VerifyDetails> verifyDetails;
    std::optional<std::map<std::string, std::string>> appendDetails;
    // Keys in their order of appearance; absent values are "not observed".
    std::vector<std::pair<std::string, std::optional<std::string>>> timings;
    std::string timingBasis;
    std::string startedAt;
    std::string completedAt;
    // What the report writer recorded of the drive and the product, when it
    // did: the drive's device ("sdb"), the volume label, "Serial" or
    // "Parallel", the product's version and build.
    std::optional<std::string> disk;
    std::optional<std::string> volumeLabel;
    std::optional<std::string> executionPolicy;
    std::optional<std::string> version;
    std::optional<std::string> build;
    // The failure's true cause as a code ("SOURCE_DRIFT"), when it is known.
    std::optional<std::string> cause;

    bool operator==(const Job&) const = default;
  };

  // Decodes and checks the document's bytes; throws PresentedResultError.
  static RoroMorvPresentedResult fromData(std::string_view data);

  const std::string& schema() const { return schema_; }
  const std::string& batchId() const { return batchId_; }
  const std::string& operation() const { return operation_; }
  const std::string& result() const { return result_; }
  const std::vector<Job>& reports() const { return reports_; }

  // Compact JSON, keys in field order, absent optionals left out, absent
  // timings written as null.
  std::string encode() const;

  // The completion text, the text report (see the .cpp), in the language
  // of `locale`.
  std::string popupText(const std::string& locale, const std::optional<std::string>& reportURL,
                        const std::optional<std::map<std::string, std::string>>& reportURLs,
                        const std::optional<std::string>& bundlePath = std::nullopt) const;
  std::string reportText(const std::string& locale, const std::optional<std::string>& bundlePath = std::nullopt) const;

  // Saves the document (".morvereport") and its text report (".txt") as two
  // new files, mode 0600, in `directory` (created 0700 where missing), under
  // the first free "<date>_<DCP names>_<operation>_Report[_n]" name; an
  // existing file is never replaced. Returns the text report's path.
  // `namedByDrive` puts the first job's drive after the DCP names, for one
  // drive's report saved beside its batch's.
  std::string save(const std::string& directory, const std::string& locale,
                   const std::optional<std::string>& bundlePath = std::nullopt, bool namedByDrive = false) const;

  bool operator==(const RoroMorvPresentedResult&) const = default;

 private:
  std::string schema_;
  std::string batchId_;
  std::string operation_;
  std::string result_;
  std::vector<Job> reports_;
};

// A text safe as part of a file name: every scalar that is not a letter,
// mark or number, "-" or "_" becomes "_"; at most 64 characters; no "_" at
// either end; "DCP" when nothing is left.
std::string safeFilename(std::string_view text);

}  // namespace morve::app
