#include "management/failure_words.h"

#include <array>
#include <utility>

#include "management/package_removal.h"

namespace morve::management {
namespace {

const std::string kRepair = "reinstall the package (" + std::string(kPackageRepairCommand) + ") and try again";

struct CodeWords {
  std::string_view code;  // a whole code, or a stem ending in "_" for codes that end in an errno
  std::string sentence;
};

// The failures a person meets, each in words. A stem matches only codes
// that continue with digits.
const std::array<CodeWords, 22>& table() {
  static const std::array<CodeWords, 22> words{{
      {"NATIVE_RETIREMENT_NOT_CONFIRMED",
       "the daemon Quenlow could not be retired (QEL DCP Morve v2 did not confirm that it holds no work), so nothing "
       "was changed: let any MORV or APPEND finish, close QEL DCP Morve v2, stop the daemon (systemctl stop "
       "Quenlow.service) and try again"},
      {"NATIVE_RETIREMENT_NEEDS_CONSOLE_USER",
       "the daemon Quenlow runs and nobody is logged in at the console to retire it: stop it (systemctl stop "
       "Quenlow.service) and try again"},
      {"SERVICE_STOP_FAILED",
       "the daemon Quenlow was retired but did not stop, so nothing of the product was changed: stop it (systemctl "
       "stop Quenlow.service) and try again"},
      {"SERVICE_STILL_PRESENT",
       "the unit Quenlow.service is still enabled after its daemon's retirement: disable it (systemctl disable "
       "Quenlow.service) and try again"},
      {"SERVICE_REAPPEARED",
       "the unit Quenlow.service was enabled again while the product was being removed: disable it (systemctl "
       "disable Quenlow.service) and try again"},
      {"SERVICE_STATUS_UNKNOWN",
       "systemctl could not tell whether the unit Quenlow.service is enabled: check it (systemctl is-enabled "
       "Quenlow.service) and try again"},
      {"SERVICE_REGISTRATION_NOT_CONFIRMED",
       "the unit Quenlow.service could not be enabled: enable it (systemctl enable Quenlow.service), or " + kRepair},
      {"LOGGED_IN_USER_REQUIRED",
       "this step runs as the user logged in at the machine's screen, and nobody (or no ordinary user) is: log in "
       "at the screen as the person who uses QEL DCP Morve v2, then try again"},
      {"USER_CONTEXT_CHANGED",
       "the user logged in at the screen is not the one whose data a Complete Uninstall was asked to remove: log "
       "in as that user, or choose Normal Uninstall, then try again"},
      {"CODE_REQUIREMENT",
       "the product's code manifest does not verify under the installed code verifying key, so no program of the "
       "product can be trusted and nothing was run: " + kRepair},
      {"CODE_SIGNATURE",
       "a program of the installed product differs from the one its code manifest names, so it was not run: " +
           kRepair},
      {"CODE_CREATE", "a program of the installed product is missing or cannot be opened: " + kRepair},
      {"STAGING_ANCESTOR_TYPE",
       "a folder on the way to the installation's staging folder (below /var/lib/QEL DCP Morve v2/InstallPayload) "
       "is a link, a file or cannot be opened, so nothing was installed: remove what is in its place (only root "
       "should be able to put anything there) and " + kRepair},
      {"STAGING_ANCESTOR_PROTECTION",
       "a folder on the way to the installation's staging folder is not root's alone, so nothing was installed: "
       "make it root's (chown root:root, chmod go-w) and " + kRepair},
      {"UNEXPECTED_STAGING_ITEM",
       "the installation's staging folder holds something the package did not put there, so nothing was "
       "installed: remove the staging folder (below /var/lib/QEL DCP Morve v2/InstallPayload) and " + kRepair},
      {"ANOTHER_CURRENT_MANAGEMENT_OPERATION",
       "another installation or removal of the product is running: let it finish, then try again"},
      {"ADMINISTRATOR_AUTHORIZATION_REQUIRED", "this removal runs as root: run it with sudo, or use the uninstaller"},
      {"PACKAGEKIT_ROOT_REQUIRED", "the staging check runs as root: run it with sudo"},
      {"USER_DATA_CONTEXT",
       "the user-data cleanup runs as the ordinary user whose data it removes, never as root: run it as that user"},
      {"FIXED_OPERATION_ONLY", "this tool takes only the command lines its --help shows: run it with --help"},
      {"FIXED_EXECUTABLE_LOCATION_REQUIRED",
       "this tool runs only from its installed place, never from a copy or a link elsewhere: run the installed one"},
      {"NODE_REMOVE_",
       "an item of the product could not be removed (its error number closes the code): " + kRepair},
  }};
  return words;
}

bool digitsOnly(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string codeSentence(std::string_view code) {
  for (const CodeWords& entry : table()) {
    if (entry.code == code) return entry.sentence;
    if (entry.code.ends_with('_') && code.starts_with(entry.code) && digitsOnly(code.substr(entry.code.size()))) {
      return entry.sentence;
    }
  }
  if (code.starts_with("USER_CLEANUP_FAILED")) {
    return "your settings or data could not all be removed, so the product itself was left in place: choose Normal "
           "Uninstall to keep that data, or remove it yourself and try again";
  }
  return "the step " + std::string(code) + " could not be completed, and what was changed before it stays changed: " +
         kRepair;
}

std::string failureSentence(const ManagementError& error) {
  return error.detail().empty() ? codeSentence(error.code()) : error.detail();
}

}  // namespace morve::management
