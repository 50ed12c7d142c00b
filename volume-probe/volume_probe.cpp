/*
 * Observes the file system identity of one folder and prints it as six key=value lines or as a
 * JSON document. The arguments are settled first, and a wrong count or option returns without
 * writing anything. The report is then built in full before any of it is written, so a refusal
 * puts only its code on the error stream.
 */
#include "volume-probe/volume_probe.h"

#include <exception>
#include <sstream>
#include <string_view>

#include "core/source/filesystem_identity.h"
#include "platform/canonical_json.h"

namespace morve {

std::string hexText(const std::string& text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  // An unsigned byte keeps the shifted index within 0 to 15. The byte 0xc3 gives 12 and 3, hence
  // "c3".
  for (const unsigned char byte : text) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

namespace {

// A folder named "--help" is still reached as "./--help".
std::string plainReport(const V2SourceFilesystemIdentity& identity) {
  std::ostringstream text;
  text << "filesystem_type_hex=" << hexText(identity.filesystem) << '\n'
       << "mount_point_hex=" << hexText(identity.mountPoint) << '\n'
       << "mount_source_hex=" << hexText(identity.mountSource) << '\n'
       << "st_dev=" << identity.device << '\n'
       << "st_ino=" << identity.inode << '\n'
       << "st_mode=" << identity.mode << '\n';
  return text.str();
}

// Compact, keys sorted, "/" as is: the form the selection digest is taken in,
// so a reader can hash the "selection" member exactly as printed.
std::string locationReport(const V2SourceFilesystemIdentity& identity) {
  const Json document = {{"schema", "source_location_v1"},
                         {"anchor", identity.anchor()},
                         {"selection", identity.selection()},
                         {"digest", identity.selectionDigest()}};
  return canonicalJson(document, CanonicalForm::targetToken) + "\n";
}

}  // namespace

int runVolumeProbe(const std::vector<std::string>& arguments, std::ostream& out,
                   std::ostream& error) {
  bool json = false;
  std::string path;
  // A single argument is a path whatever it says, even when it is the option's name.
  if (arguments.size() == 1) {
    path = arguments[0];
  } else if (arguments.size() == 2 && arguments[0] == "--location-json") {
    json = true;
    path = arguments[1];
  } else {
    return kVolumeProbeUsage;
  }
  std::string report;
  try {
    const auto identity = V2SourceFilesystemIdentity::observe(path);
    // Building the report stays inside the try, so an exception from the digest or the JSON is
    // also refused.
    report = json ? locationReport(identity) : plainReport(identity);
  } catch (const V2SourceIdentityError& refusal) {
    // Both handlers return the same status; only the code written here tells the causes apart.
    // This one must come first in case the identity error derives from std::exception.
    error << name(refusal.code()) << '\n' << std::flush;
    return kVolumeProbeRefused;
  } catch (const std::exception&) {
    error << "SOURCE_IDENTITY_UNVERIFIED\n" << std::flush;
    return kVolumeProbeRefused;
  }
  out << report << std::flush;
  return kVolumeProbeReported;
}

}  // namespace morve
