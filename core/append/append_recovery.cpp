/*
 * Reads the sealed append reports in a folder and works out which earlier attempts may still have
 * a stage on the drive with a given serial digest. One pass over the reports fills two
 * collections: the attempts that retained a stage, and those a report says were already brought
 * back. The second collection affects only the order of the result, not what belongs in it. A
 * separate function takes the file system UUID from a phase's transcript. Both leave out doubtful
 * input instead of failing: a bad report is skipped, and an ambiguous transcript names nothing.
 */
#include "core/append/append_recovery.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "core/append/append_durable.h"
#include "core/append/append_records.h"
#include "core/model/append_events.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

constexpr std::string_view kReportSuffix = "-report.json";
// The UUID of a file system made without one: it tells no drive apart.
constexpr std::string_view kNoFilesystem = "00000000-0000-0000-0000-000000000000";

// The name check ties the content to its file: a report stored under another operation's name is
// passed over, as is one without a receipt. Exceptions from reading or converting become nullopt,
// so one bad file does not end the scan.
std::optional<AppendDispatchReport> sealedReportAt(int folder, const std::string& name) {
  try {
    const Bytes bytes = readSmallFileAt(folder, name, kAppendPersistMaxBytes);
    const std::optional<Json> document =
        parseJsonStrict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!document || !document->is_object()) return std::nullopt;
    AppendDispatchReport report = reportFromJson(*document);
    if (!report.receipt || name != report.binding.operationId + std::string(kReportSuffix)) return std::nullopt;
    return report;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string stagingValue(const AppendDispatchReport& report, const char* key) {
  const auto found = report.staging.find(key);
  return found == report.staging.end() ? std::string() : found->second;
}

}  // namespace

std::vector<AppendEarlierStage> appendStagesToRecover(const std::filesystem::path& receipts,
                                                      const std::string& driveSerial) {
  // stagingValue() gives an empty string for a missing key, so an empty serial would match every
  // report that records none.
  if (driveSerial.empty()) return {};
  const UniqueFd folder(::open(receipts.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return {};
  std::vector<std::string> names;
  {
    // closedir() also closes the descriptor its listing was opened on. The listing gets a
    // duplicate, and `folder` stays open for reading the reports.
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return {};
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.size() > kReportSuffix.size() && name.ends_with(kReportSuffix)) names.push_back(name);
    }
    ::closedir(listing);
  }
  // readdir() promises no order; the map's sorted keys put the result in operation order.
  std::map<std::string, std::string> retained;
  std::set<std::string> recovered;
  for (const std::string& name : names) {
    const std::optional<AppendDispatchReport> report = sealedReportAt(folder.get(), name);
    if (!report || stagingValue(*report, kAppendDriveKey.data()) != driveSerial) continue;
    const std::string filesystem = stagingValue(*report, kAppendFilesystemKey.data());
    if (stagingValue(*report, "cleanup") == "FAILED_RETAIN_FOR_RECOVERY" && isAppendLowercaseUuidText(filesystem) &&
        filesystem != kNoFilesystem) {
      retained.emplace(report->binding.operationId, filesystem);
    }
    if (stagingValue(*report, "recovery") == "PASS_EARLIER_STAGES_REMOVED") {
      // Those it found on another file system were left for their own drive.
      std::set<std::string> elsewhere;
      // Both lists are words parted by white space. With "a b c" in recoveryOf and "b" as the
      // other drive's, a and c count as recovered and b does not.
      std::istringstream others(stagingValue(*report, kAppendRecoveryOtherDriveKey.data()));
      for (std::string operation; others >> operation;) elsewhere.insert(operation);
      std::istringstream words(stagingValue(*report, "recoveryOf"));
      for (std::string operation; words >> operation;) {
        if (!elsewhere.contains(operation)) recovered.insert(operation);
      }
    }
  }
  // A drive brought back may have had copies made before (cinemas copy
  // drives whole: the same file system, often the same serial), and
  // nothing tells them apart: every stage stays to be brought back from
  // them too. Those no drive has been brought back from come first.
  std::vector<AppendEarlierStage> pending;
  // With 60 stages not yet brought back and 10 that were, the result holds the 60 and then the
  // first 4 of the 10.
  for (const bool broughtBack : {false, true}) {
    for (const auto& [operation, filesystem] : retained) {
      if (recovered.contains(operation) == broughtBack && pending.size() < kAppendRecoveryLimit) {
        pending.push_back({.operation = operation, .filesystem = filesystem});
      }
    }
  }
  return pending;
}

std::optional<std::string> appendFilesystemNamed(const AppendTranscriptText& transcript) {
  // The closing space keeps a longer event name with the same beginning from matching.
  const std::string head = append_events::eventLine(append_events::kFilesystemUuid) + " ";
  std::optional<std::string> named;
  for (const std::string& line : transcript.lines()) {
    if (!line.starts_with(head)) continue;
    if (named) return std::nullopt;
    named = line.substr(head.size());
  }
  if (!named || !isAppendLowercaseUuidText(*named) || *named == kNoFilesystem) return std::nullopt;
  return named;
}

}  // namespace morve
