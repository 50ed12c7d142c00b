// A stand-in receiving program for the relay tests: runs the isolated
// receive on its inherited descriptor 3, the way a carrier does, so that
// the relay is located from this program's own file. Arguments: the body
// length and the time-out in milliseconds. Exit status: the receive's
// result, or 10 when it succeeded without exactly one descriptor.
#include <cstdlib>
#include <vector>

#include "core/native/descriptor_passing.h"

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  std::vector<unsigned char> body(std::strtoul(argv[1], nullptr, 10));
  int32_t fd = -1;
  size_t count = 0;
  const int32_t result = h4_receive_isolated(3, body.data(), body.size(),
                                             static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)), &fd, &count);
  if (result != H4_RELAY_OK) return result;
  return count == 1 && fd >= 0 ? 0 : 10;
}
