#include "core/native/target_observation.h"

namespace {

bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the "sd" + letters stem at the start of `name`, 0 when absent.
size_t wholeDiskStem(const char* name, size_t length) {
  if (length < 3 || name[0] != 's' || name[1] != 'd') return 0;
  size_t i = 2;
  while (i < length && isLowerLetter(name[i])) ++i;
  return i > 2 ? i : 0;
}

}  // namespace

bool v2_phaseb_is_whole_disk_name(const char* name, size_t length) {
  if (name == nullptr || length == 0 || length >= V2_PHASEB_NAME_BYTES) return false;
  return wholeDiskStem(name, length) == length;
}

bool v2_phaseb_is_partition_name(const char* name, size_t length) {
  if (name == nullptr || length == 0 || length >= V2_PHASEB_NAME_BYTES) return false;
  const size_t stem = wholeDiskStem(name, length);
  if (stem == 0 || stem == length || name[stem] == '0') return false;
  for (size_t i = stem; i < length; ++i) {
    if (!isDigit(name[i])) return false;
  }
  return true;
}
