#include "source-reader/source_vm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/codeid.h"
#include "platform/errno_text.h"
#include "platform/json_fields.h"
#include "platform/vm.h"
#include "platform/write_all.h"
#include "source-reader/session_failure.h"

namespace morve::hathel {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSelectedNames = 64;
constexpr std::uint64_t kCacheLimitBound = 9'223'372'036'854'775'807ull;

bool regularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// A platform error for a cache file, as the file system reports it.
[[noreturn]] void failOnFile(const fs::path& path, int error) {
  throw fs::filesystem_error("cannot create " + path.string(), path, std::error_code(error, std::generic_category()));
}

// Creates `path` new (never over an existing file or through a link) and
// writes `text` whole.
void createNew(const fs::path& path, const std::string& text) {
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.valid()) failOnFile(path, errno);
  if (!writeAll(file.get(), text)) failOnFile(path, errno);
}

void requireEmptyCache(const fs::path& cache) {
  const fs::file_status link = fs::symlink_status(cache);  // a missing path throws
  if (!fs::exists(link)) throw fs::filesystem_error("no cache folder", cache, std::make_error_code(std::errc::no_such_file_or_directory));
  check(fs::is_directory(link) && !fs::is_symlink(link), "CACHE_MUST_BE_EMPTY_OWNED_DIRECTORY");
  check(fs::directory_iterator(cache) == fs::directory_iterator(), "CACHE_MUST_BE_EMPTY_OWNED_DIRECTORY");
}

std::uint64_t cacheLimit(const Json& config) {
  const auto found = config.find("cacheLimitBytes");
  if (found == config.end() || !found->is_number()) return kDefaultCacheLimitBytes;
  // A negative number reads as its unsigned 64-bit pattern, a fraction as
  // its whole part; either way the bounds below decide.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) return static_cast<std::uint64_t>(found->get<std::int64_t>());
  const double value = found->get<double>();
  return value < 0 || value >= 1.8446744073709552e19 ? 0 : static_cast<std::uint64_t>(value);
}

std::optional<std::vector<std::string>> selectedNames(const Json& config) {
  const Json* found = jsonMember(config, "selectedNames");
  return found == nullptr ? std::nullopt : jsonTexts(*found);
}

// Whether the file at `path` is the pinned one. The digest is taken over
// the file as it is now; the guest files live in the signed product.
bool pinned(const std::string& path, std::string_view pin) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return !pin.empty() && file.valid() && sha256OfOpenFile(file.get()) == pin;
}

bool plainRootName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\n') == std::string::npos;
}

std::string hexLines(const std::vector<std::string>& names) {
  static const char* const digits = "0123456789abcdef";
  std::string text;
  for (const std::string& name : names) {
    for (const unsigned char byte : name) {
      text.push_back(digits[byte >> 4]);
      text.push_back(digits[byte & 15]);
    }
    text.push_back('\n');
  }
  return text;
}

// The identifier becomes the disk's serial: one word of letters, digits,
// "_" and "-", at most 20 bytes, which QEMU's device option cannot take for
// more than a serial.
bool plainToken(const std::string& token) {
  return !token.empty() && token.size() <= 20 && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

SourceVM::SourceVM(UniqueFd source, Json config) : source_(std::move(source)), config_(std::move(config)) {}

Bytes SourceVM::execute() {
  const std::optional<std::string> kernel = jsonText(config_, "kernel");
  const std::optional<std::string> initrd = jsonText(config_, "initrd");
  const std::optional<std::string> cacheText = jsonText(config_, "cache");
  check(kernel && initrd && cacheText && regularFile(*kernel) && regularFile(*initrd), "INSPECTION_GUEST_MISSING");
  const std::optional<std::string> tokenText = jsonText(config_, "token");
  const std::string token = tokenText ? *tokenText : std::string(kDefaultSourceToken);
  check(plainToken(token), "INSPECTION_TOKEN");

  const fs::path cache = fs::absolute(*cacheText).lexically_normal();
  requireEmptyCache(cache);
  const std::uint64_t limit = cacheLimit(config_);
  check(limit > 0 && limit < kCacheLimitBound, "CACHE_LIMIT");
  createNew(cache / ".source-limit", std::to_string(limit) + "\n");
  if (const std::optional<std::vector<std::string>> names = selectedNames(config_)) {
    check(!names->empty() && names->size() <= kMaxSelectedNames &&
              std::all_of(names->begin(), names->end(), plainRootName),
          "SELECTED_ROOT_NAMES");
    createNew(cache / ".source-selection", hexLines(*names));
  }

  check(pinned(*kernel, InspectionGuestPins::kernel) && pinned(*initrd, InspectionGuestPins::initrd),
        "INSPECTION_GUEST_UNPINNED");

  // The source goes to QEMU as the descriptor the master lent, never by a
  // path: an image file that was replaced since capture is not what the
  // guest reads.
  VmConfiguration configuration;
  configuration.kernel = fs::absolute(*kernel).lexically_normal().string();
  configuration.initrd = fs::absolute(*initrd).lexically_normal().string();
  configuration.commandLine = std::string(kGuestKernelParameters);
  configuration.disks = {{source_.get(), true, token}};
  configuration.shares = {
      VmShare{.tag = std::string(kCacheShareTag), .path = cache.string(), .readOnly = false, .entries = {}}};
  configuration.kvm = machineAccelerationWanted();

  BoundedMachineRun::Outcome outcome;
  try {
    BoundedMachineRun machine(configuration);
    outcome = machine.wait({.maxConsoleBytes = kMaxTranscriptBytes, .deadlineMilliseconds = kInspectionMilliseconds});
  } catch (const VmError&) {
    throw SessionFailure::rejected("BOUNDED_VM_FAILED_OR_TIMEOUT");
  }
  check(outcome.end == BoundedMachineRun::End::poweredOff && !outcome.overflow, "BOUNDED_VM_FAILED_OR_TIMEOUT");
  if (!consoleHoldsLine(outcome.console, kInspectionPassLine)) throw SessionFailure::inspection(outcome.console);
  return outcome.console;
}

}  // namespace morve::hathel
