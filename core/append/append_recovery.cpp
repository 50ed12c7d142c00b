#include "core/append/append_recovery.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "core/append/append_durable.h"
#include "core/append/append_records.h"
#include "platform/canonical_json.h"
#include "platform/durable_file.h"
#include "platform/unique_fd.h"

namespace morve {

namespace {

constexpr std::string_view kReportSuffix = "-report.json";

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

std::vector<std::string> appendStagesToRecover(const std::filesystem::path& receipts, const std::string& driveSerial) {
  if (driveSerial.empty()) return {};
  const UniqueFd folder(::open(receipts.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return {};
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) return {};
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name.size() > kReportSuffix.size() && name.ends_with(kReportSuffix)) names.push_back(name);
    }
    ::closedir(listing);
  }
  std::set<std::string> retained;
  std::set<std::string> recovered;
  for (const std::string& name : names) {
    const std::optional<AppendDispatchReport> report = sealedReportAt(folder.get(), name);
    if (!report || stagingValue(*report, kAppendDriveKey.data()) != driveSerial) continue;
    if (stagingValue(*report, "cleanup") == "FAILED_RETAIN_FOR_RECOVERY") retained.insert(report->binding.operationId);
    if (stagingValue(*report, "recovery") == "PASS_EARLIER_STAGES_REMOVED") {
      std::istringstream words(stagingValue(*report, "recoveryOf"));
      for (std::string operation; words >> operation;) recovered.insert(operation);
    }
  }
  std::vector<std::string> pending;
  for (const std::string& operation : retained) {
    if (!recovered.contains(operation) && pending.size() < kAppendRecoveryLimit) pending.push_back(operation);
  }
  return pending;
}

}  // namespace morve
