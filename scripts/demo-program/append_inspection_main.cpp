// morve-append-inspection: prepares the read inspector Sabrette's request
// for an append onto a stick described in a system root (root only; run
// with MORVE_SYSROOT set to that root).
//
//   morve-append-inspection --root ROOT --partition NAME START SECTORS
//       describes the stick's one partition
//   morve-append-inspection --dcp DIR --target NAME --filesystem ext2|ext3
//                           --kernel FILE --initrd FILE --folder DIR
//       writes DIR/request.json and DIR/control/REFERENCE_MANIFEST.json;
//       prints the request's path
//   morve-append-inspection --failure REPORT ERRORS
//       prints why the inspection whose standard output and error these
//       files hold did not pass, in the command line's words
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <map>
#include <string>
#include <vector>

#include "platform/canonical_json.h"
#include "core/append/append_inspection_request_writer.h"
#include "scripts/demo-program/append_inspection.h"

namespace {

int usage() {
  std::cerr << "usage: morve-append-inspection --root ROOT --partition NAME START SECTORS\n"
               "       morve-append-inspection --dcp DIR --target NAME --filesystem ext2|ext3 "
               "--kernel FILE --initrd FILE --folder DIR\n"
               "       morve-append-inspection --failure REPORT ERRORS\n";
  return 64;
}

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    if (arguments.size() == 6 && arguments[0] == "--root" && arguments[2] == "--partition") {
      const auto start = morve::parseStrictDecimal(arguments[4], UINT64_MAX);
      const auto sectors = morve::parseStrictDecimal(arguments[5], UINT64_MAX);
      if (!start || !sectors) return usage();
      morve::demo::describeStickPartition(arguments[1], arguments[3], *start, *sectors);
      return 0;
    }
    if (arguments.size() == 3 && arguments[0] == "--failure") {
      for (const std::string& line : morve::demo::inspectionFailureLines(readText(arguments[1]), readText(arguments[2]))) {
        std::cout << line << '\n';
      }
      return 0;
    }
    std::map<std::string, std::string> named;
    for (std::size_t n = 0; n + 1 < arguments.size(); n += 2) {
      if (!arguments[n].starts_with("--") || named.count(arguments[n])) return usage();
      named[arguments[n]] = arguments[n + 1];
    }
    const std::vector<std::string> needed{"--dcp", "--target", "--filesystem", "--kernel", "--initrd", "--folder"};
    if (arguments.size() % 2 != 0 || named.size() != needed.size()) return usage();
    for (const std::string& name : needed) {
      if (!named.count(name)) return usage();
    }
    if (named["--filesystem"] != "ext2" && named["--filesystem"] != "ext3") return usage();
    const morve::AppendInspectionFiles files{.kernel = named["--kernel"],
                                             .initrd = named["--initrd"],
                                             .dcp = named["--dcp"],
                                             .target = named["--target"],
                                             .ext2 = named["--filesystem"] == "ext2",
                                             .sysfsRoot = {},
                                             .devRoot = {},
                                             .bootIdFile = {}};
    std::cout << morve::writeAppendInspectionRequest(files, named["--folder"]).string() << '\n';
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "morve-append-inspection: " << error.what() << '\n';
    return 1;
  }
}
