/*
 * Runs one of two command-line tools, a removal tool and an installation tool, and turns the
 * outcome into a line of output and an exit status. Each entry point first lets help and version
 * requests be answered, then does the rest under a wrapper that turns exceptions into a failure
 * code and status 78. Inside it, the built-in manifest is decoded and validated, the whole
 * argument list is matched against fixed operations, and user, program location and code are
 * checked as the operation demands. Only then does control pass to the classes that change
 * anything. No state is kept between these steps beyond the manifest and arguments.
 */
#include "management/management_main.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "management/child_command.h"
#include "management/failure_words.h"
#include "management/file_scope.h"
#include "management/management_error.h"
#include "management/native_boundary.h"
#include "management/product_operations.h"
#include "management/user_data_cleanup.h"
#include "platform/paths.h"
#include "program-help/program_help.h"

namespace morve::management {
namespace {

constexpr int kFailure = 78;

// The newline is joined to the text first so that both go out in one write, and the flush hands
// the reply over before the process goes on to exit.
void writeLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The failure's sentence for the person, then its code as the last line
// for the program that reads it.
int fail(const std::exception* error) {
  // A dynamic_cast of a null pointer gives null, so an unknown exception and a standard one of
  // another type both end as MANAGEMENT_OPERATION_FAILED; the original message of the latter is
  // not printed.
  const auto* management = dynamic_cast<const ManagementError*>(error);
  const ManagementError failure = management != nullptr ? *management : ManagementError("MANAGEMENT_OPERATION_FAILED");
  std::cerr << failureSentence(failure) << "\n" << failure.code() << std::endl;
  return kFailure;
}

// The program path as given, absolute against the current folder and with
// "." and ".." removed, links not resolved.
std::string standardized(const char* programPath) {
  std::error_code error;
  std::filesystem::path path(programPath);
  // The file need not exist. From /opt/a, "../b/Vindle" becomes "/opt/b/Vindle". A bare "Vindle"
  // is joined to the current folder, not looked up in PATH. If the current folder can't be read,
  // the result stays relative.
  if (path.is_relative()) path = std::filesystem::current_path(error) / path;
  return path.lexically_normal().string();
}

std::string folderOf(const std::string& location) { return location.substr(0, location.rfind('/')); }

// The callable's return value becomes the exit status, so whatever can throw has to run inside it.
template <typename Entry>
int guarded(Entry entry) {
  try {
    return entry();
  } catch (const std::exception& error) {
    return fail(&error);
  } catch (...) {
    return fail(nullptr);
  }
}

// The built-in manifest, decoded and validated before the arguments are
// looked at, and the arguments after the program path.
struct Entry {
  ProductManifest manifest;
  std::vector<std::string> arguments;

  // The whole list is compared, so "--describe" followed by another argument does not match.
  bool describes() const { return arguments == std::vector<std::string>{"--describe"}; }
};

Entry begin(int argc, char** argv) {
  Entry entry{ProductManifest::decode(generatedManifestText()), std::vector<std::string>(argv + 1, argv + argc)};
  entry.manifest.validate();
  return entry;
}

// The tools' command lines are fixed; a person asking gets them in words
// on standard error, with the status of any command line refused.
constexpr std::string_view kVindleHelp =
    "usage: Vindle --describe\n"
    "       Vindle --uninstall\n"
    "       Vindle --uninstall-complete --user-uid UID\n"
    "       Vindle --preflight\n"
    "       Vindle --clean-user-data\n"
    "The product's removal tool, run as root from its installed place (the uninstaller runs\n"
    "it through pkexec). --uninstall removes the product, --uninstall-complete also the\n"
    "data of the user logged in at the screen (UID); where dpkg installed the product, both\n"
    "remove its package through dpkg. --preflight says whether a removal or an upgrade can\n"
    "go now; --clean-user-data runs as that user; --describe prints the product manifest.\n"
    "Status 0 done, 78 a failure or a command line it refuses (also for --help and\n"
    "--version, whose text goes to standard error).\n";
constexpr std::string_view kGorrinHelp =
    "usage: Gorrin --describe\n"
    "       Gorrin --preinstall\n"
    "       Gorrin --install\n"
    "The product's installation tool, run as root by the package's scripts from the staging\n"
    "folder: --preinstall checks what is staged, --install installs it; --describe prints\n"
    "the product manifest. Status 0 done, 1 installed with items left over, 78 a failure or\n"
    "a command line it refuses (also for --help and --version, whose text goes to standard\n"
    "error).\n";

int describe() {
  writeLine(std::string(generatedManifestText()));
  return 0;
}

}  // namespace

// The order of checks decides which code the caller sees: the operation first, then the user, then
// the program's location.
int vindleMain(int argc, char** argv) {
  if (const auto answered = answerHelpOrVersion(
          argc, argv, {.name = "Vindle", .usage = kVindleHelp, .status = kFailure, .commandLineFixed = true})) {
    return *answered;
  }
  return guarded([&] {
    const Entry entry = begin(argc, argv);
    // Answered ahead of the user and location checks, so the manifest can be read by an ordinary
    // user and from a copy elsewhere.
    if (entry.describes()) return describe();
    const ProductManifest& manifest = entry.manifest;
    const std::vector<std::string>& arguments = entry.arguments;
    const std::optional<UninstallRequest> request = UninstallRequest::parse(arguments);
    const bool cleanup = arguments == std::vector<std::string>{"--clean-user-data"};
    const bool preflight = arguments == std::vector<std::string>{"--preflight"};
    // Past this line, a run that is neither cleanup nor preflight has a request, which the
    // dereference at the end relies on.
    require(cleanup || preflight || request.has_value(), "FIXED_OPERATION_ONLY");
    const std::string location = manifest.managementRoot + "/Vindle";
    if (cleanup) {
      // Real and effective user must agree, so a run with a switched effective user is refused.
      // 65534 is the nobody account, which a lower bound alone would not exclude.
      require(::getuid() == ::geteuid() && ::geteuid() >= ordinaryUserMinimum() && ::geteuid() != 65534,
              "USER_DATA_CONTEXT");
    } else {
      require(::geteuid() == 0, "ADMINISTRATOR_AUTHORIZATION_REQUIRED");
    }
    // This compares path text: started through a symbolic link at another path, the tool is
    // refused even though the same file runs.
    require(argc > 0 && standardized(argv[0]) == underSystemRoot(location), "FIXED_EXECUTABLE_LOCATION_REQUIRED");
    protectedDirectory(folderOf(location), false);
    verifyCode(underSystemRoot(location), kVindleIdentifier);
    // Cleanup returns before ProductOperations is built, so the run as an ordinary user does not
    // touch it.
    if (cleanup) {
      UserDataCleanup work = UserDataCleanup::forCurrentUser(manifest.uninstallPolicy);
      writeLine(work.run(UninstallMode::complete).json().dump());
      return 0;
    }
    ProductOperations operations(manifest);
    if (preflight) {
      // A refusal leaves here as an exception, so the passed line is printed only after a normal
      // return.
      operations.preflight();
      writeLine("preflight=passed");
      return 0;
    }
    writeLine(operations.uninstall(*request).json().dump());
    return 0;
  });
}

int gorrinMain(int argc, char** argv) {
  if (const auto answered = answerHelpOrVersion(
          argc, argv, {.name = "Gorrin", .usage = kGorrinHelp, .status = kFailure, .commandLineFixed = true})) {
    return *answered;
  }
  return guarded([&] {
    const Entry entry = begin(argc, argv);
    if (entry.describes()) return describe();
    const ProductManifest& manifest = entry.manifest;
    const std::vector<std::string>& arguments = entry.arguments;
    // This check returns before the location and code checks below, which apply to --install
    // alone.
    if (arguments == std::vector<std::string>{"--preinstall"}) {
      require(::geteuid() == 0, "PACKAGEKIT_ROOT_REQUIRED");
      validateExistingStage(manifest, false);
      writeLine("staging_preflight=true effects=false");
      return 0;
    }
    const std::string location = manifest.stagingRoot + "/Gorrin";
    require(arguments == std::vector<std::string>{"--install"}, "FIXED_OPERATION_ONLY");
    require(::geteuid() == 0, "ADMINISTRATOR_AUTHORIZATION_REQUIRED");
    require(argc > 0 && standardized(argv[0]) == underSystemRoot(location), "FIXED_EXECUTABLE_LOCATION_REQUIRED");
    protectedDirectory(manifest.stagingRoot, false);
    // Gorrin is signed in the code manifest staged with it.
    verifyCode(underSystemRoot(location), kGorrinIdentifier, underSystemRoot(manifest.stagingRoot) + "/code-manifest.json");
    ProductOperations operations(manifest);
    const ManagementReply reply = operations.install();
    writeLine(reply.json().dump());
    // A partial installation still prints its full reply and exits with 1; any other returned
    // status gives 0, and thrown failures give 78.
    return reply.status == "partial" ? 1 : 0;
  });
}

}  // namespace morve::management
