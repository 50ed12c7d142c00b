// The relay's frame reader: whatever a sender puts on the socket, in
// whatever pieces and with whatever descriptors, no crash and no leaked
// descriptor; a frame is taken only whole, with at most one descriptor,
// and its body is exactly the first bytes sent.
//
// The input is a script: the first two bytes give the frame length (1 to
// 4096); each following byte starts one message: its low six bits are a
// length in bytes of payload taken from the script, bit 6 attaches one
// descriptor, bit 7 attaches two. The sender closes its end at the script's
// end, so the read never waits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/native/descriptor_frame.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace {

using namespace morve;

void require(bool promise) {
  if (!promise) std::abort();
}

std::size_t openDescriptors() {
  DIR* const folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) std::abort();
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
  ::closedir(folder);
  return count;
}

// One message of `bytes` with `descriptors` copies of `lent` attached;
// false when the socket refused it (its buffer full).
bool sendMessage(int socket, const std::uint8_t* bytes, std::size_t size, int descriptors, int lent) {
  int attached[2] = {lent, lent};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof attached)];
  std::memset(control, 0, sizeof control);
  std::uint8_t filler = 0;
  iovec data{.iov_base = size > 0 ? const_cast<std::uint8_t*>(bytes) : &filler, .iov_len = size > 0 ? size : 1};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (descriptors > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    std::memcpy(CMSG_DATA(header), attached, sizeof(int) * descriptors);
  } else if (size == 0) {
    return true;  // nothing to send
  }
  return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t frameLength = 1 + ((static_cast<std::size_t>(data[0]) << 8 | data[1]) % H4_RELAY_MAX_FRAME_BYTES);
  const std::size_t before = openDescriptors();
  {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    UniqueFd sender(pair[0]);
    const UniqueFd receiver(pair[1]);
    const UniqueFd lent(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    std::vector<std::uint8_t> sent;
    std::size_t position = 2;
    while (position < size) {
      const std::uint8_t head = data[position++];
      const std::size_t length = std::min<std::size_t>(head & 0x3f, size - position);
      const int descriptors = (head & 0x80) != 0 ? 2 : (head & 0x40) != 0 ? 1 : 0;
      if (!sendMessage(sender.get(), data + position, length, descriptors, lent.get())) break;
      if (length > 0) sent.insert(sent.end(), data + position, data + position + length);
      if (length == 0 && descriptors > 0) sent.push_back(0);  // the byte that carries them
      position += length;
    }
    sender.reset();

    std::vector<std::uint8_t> body(frameLength, 0xee);
    FrameReceipt receipt = receiveFrame(receiver.get(), body, uptimeMilliseconds() + 5000);
    require(receipt.result != H4_RELAY_TIMED_OUT && receipt.result != H4_RELAY_SYSTEM_ERROR);
    if (receipt.result == H4_RELAY_OK) {
      require(sent.size() >= frameLength);
      require(std::equal(body.begin(), body.end(), sent.begin()));
      require(receipt.descriptorCount <= 1);
      require(receipt.descriptor.valid() == (receipt.descriptorCount == 1));
    } else {
      require(!receipt.descriptor.valid() && receipt.descriptorCount == 0);
    }
    if (sent.size() < frameLength) require(receipt.result != H4_RELAY_OK);
  }
  require(openDescriptors() == before);
  return 0;
}
