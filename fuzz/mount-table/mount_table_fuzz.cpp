// The reader of the kernel's mount table (platform/mount_table.h), which
// disk claims unmount by and source identities name a folder's mount by;
// a user's mount names (a label, a folder with blanks) reach it escaped.
// Whatever the text holds, a table is read only when every line that is
// not empty is an entry; the entry of an ID is the first line of that ID;
// and each entry, written back in the kernel's form (its texts escaped as
// the kernel escapes them), reads back the same.
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_promises.h"
#include "platform/lines.h"
#include "platform/mount_table.h"

namespace {

using morve::fuzz::require;

// Blanks, tabs, line feeds and backslashes as a backslash and three octal
// digits, as the kernel writes them.
std::string kernelEscaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto byte = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (byte >> 6));
      out += static_cast<char>('0' + ((byte >> 3) & 7));
      out += static_cast<char>('0' + (byte & 7));
    } else {
      out += c;
    }
  }
  return out;
}

std::string kernelLine(const morve::MountTableEntry& entry) {
  return std::to_string(entry.mountID) + " " + std::to_string(entry.parentID) + " " +
         std::to_string(major(entry.device)) + ":" + std::to_string(minor(entry.device)) + " " +
         kernelEscaped(entry.root) + " " + kernelEscaped(entry.mountPoint) + " " + (entry.writable ? "rw" : "ro") +
         " shared:1 - " + kernelEscaped(entry.filesystemType) + " " + kernelEscaped(entry.source) + " ro";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<morve::MountTableEntry>> table = morve::parseMountTable(text);
  bool everyLine = true;
  for (const std::string_view line : morve::splitLines(text)) {
    if (line.empty()) continue;
    const std::optional<morve::MountTableEntry> entry = morve::parseMountTableLine(line);
    everyLine = everyLine && entry.has_value();
    if (!entry) continue;
    const std::optional<morve::MountTableEntry> again = morve::parseMountTableLine(kernelLine(*entry));
    require(again == entry);
    require(morve::parseDeviceNumber(std::to_string(major(entry->device)) + ":" + std::to_string(minor(entry->device))) ==
            entry->device);
  }
  require(table.has_value() == everyLine);
  if (!table) return 0;
  for (const morve::MountTableEntry& entry : *table) {
    const morve::MountTableEntry* first = nullptr;
    for (const morve::MountTableEntry& other : *table) {
      if (other.mountID == entry.mountID) {
        first = &other;
        break;
      }
    }
    require(morve::findMountTableEntry(text, entry.mountID) == *first);
  }
  return 0;
}
