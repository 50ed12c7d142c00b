#include "management/management_main.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "management/child_command.h"
#include "management/file_scope.h"
#include "management/management_error.h"
#include "management/native_boundary.h"
#include "management/product_operations.h"
#include "management/user_data_cleanup.h"
#include "platform/paths.h"

namespace morve::management {
namespace {

constexpr int kFailure = 78;

void writeLine(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int fail(const std::exception* error) {
  const auto* management = dynamic_cast<const ManagementError*>(error);
  if (management != nullptr && !management->detail().empty()) std::cerr << management->detail() << std::endl;
  std::cerr << (management != nullptr ? management->code() : "MANAGEMENT_OPERATION_FAILED") << std::endl;
  return kFailure;
}

// The program path as given, absolute against the current folder and with
// "." and ".." removed, links not resolved.
std::string standardized(const char* programPath) {
  std::error_code error;
  std::filesystem::path path(programPath);
  if (path.is_relative()) path = std::filesystem::current_path(error) / path;
  return path.lexically_normal().string();
}

std::string folderOf(const std::string& location) { return location.substr(0, location.rfind('/')); }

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

  bool describes() const { return arguments == std::vector<std::string>{"--describe"}; }
};

Entry begin(int argc, char** argv) {
  Entry entry{ProductManifest::decode(generatedManifestText()), std::vector<std::string>(argv + 1, argv + argc)};
  entry.manifest.validate();
  return entry;
}

int describe() {
  writeLine(std::string(generatedManifestText()));
  return 0;
}

}  // namespace

int vindleMain(int argc, char** argv) {
  return guarded([&] {
    const Entry entry = begin(argc, argv);
    if (entry.describes()) return describe();
    const ProductManifest& manifest = entry.manifest;
    const std::vector<std::string>& arguments = entry.arguments;
    const std::optional<UninstallRequest> request = UninstallRequest::parse(arguments);
    const bool cleanup = arguments == std::vector<std::string>{"--clean-user-data"};
    const bool preflight = arguments == std::vector<std::string>{"--preflight"};
    require(cleanup || preflight || request.has_value(), "FIXED_OPERATION_ONLY");
    const std::string location = manifest.managementRoot + "/Vindle";
    if (cleanup) {
      require(::getuid() == ::geteuid() && ::geteuid() >= ordinaryUserMinimum() && ::geteuid() != 65534,
              "USER_DATA_CONTEXT");
    } else {
      require(::geteuid() == 0, "ADMINISTRATOR_AUTHORIZATION_REQUIRED");
    }
    require(argc > 0 && standardized(argv[0]) == underSystemRoot(location), "FIXED_EXECUTABLE_LOCATION_REQUIRED");
    protectedDirectory(folderOf(location), false);
    verifyCode(underSystemRoot(location), kVindleIdentifier);
    if (cleanup) {
      UserDataCleanup work = UserDataCleanup::forCurrentUser(manifest.uninstallPolicy);
      writeLine(work.run(UninstallMode::complete).json().dump());
      return 0;
    }
    ProductOperations operations(manifest);
    if (preflight) {
      operations.preflight();
      writeLine("preflight=passed");
      return 0;
    }
    writeLine(operations.uninstall(*request).json().dump());
    return 0;
  });
}

int gorrinMain(int argc, char** argv) {
  return guarded([&] {
    const Entry entry = begin(argc, argv);
    if (entry.describes()) return describe();
    const ProductManifest& manifest = entry.manifest;
    const std::vector<std::string>& arguments = entry.arguments;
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
    return reply.status == "partial" ? 1 : 0;
  });
}

}  // namespace morve::management
