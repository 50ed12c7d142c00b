// Checks and peers shared by the runtime client's tests.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/model/broker_error.h"

namespace morve::testing {

// `work` must throw the broker error `code`.
inline void expectBrokerError(const std::function<void()>& work, V2BrokerErrorCode code) {
  try {
    work();
    ADD_FAILURE() << "no error, expected " << name(code);
  } catch (const V2BrokerError& error) {
    EXPECT_EQ(error.code(), code) << error.what();
  }
}

// Sends `bytes` in one message with `passed` attached as SCM_RIGHTS: a
// peer doing what the control channel never asks for. True when all went.
inline bool sendWithDescriptor(int socket, std::string_view bytes, int passed) {
  iovec vector{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* attached = CMSG_FIRSTHDR(&message);
  attached->cmsg_level = SOL_SOCKET;
  attached->cmsg_type = SCM_RIGHTS;
  attached->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(attached), &passed, sizeof(int));
  return ::sendmsg(socket, &message, 0) == static_cast<ssize_t>(bytes.size());
}

}  // namespace morve::testing
