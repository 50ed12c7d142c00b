// Read-readiness sources: a handler that runs on a serial queue whenever a
// descriptor has something to read (data, end of stream or an error). One
// process-wide epoll reactor thread watches every source and posts to the
// source's queue; the handler itself always runs on that queue, one event
// at a time, and the descriptor is watched again only once the handler has
// returned, so a handler that reads until EAGAIN sees every byte.
#pragma once

#include <memory>

#include "platform/dispatch.h"

namespace morve {

class DispatchReadSource {
 public:
  // The source does not own `fd`; keep it open until the source is
  // cancelled. Throws std::system_error when the descriptor cannot be
  // watched (not pollable, closed).
  static std::shared_ptr<DispatchReadSource> create(int fd, std::shared_ptr<SerialQueue> queue,
                                                    DispatchTask handler);
  ~DispatchReadSource();
  DispatchReadSource(const DispatchReadSource&) = delete;
  DispatchReadSource& operator=(const DispatchReadSource&) = delete;

  // Starts watching; a second call does nothing.
  void resume();
  // Stops watching. No handler starts after cancel returns; called from
  // another thread it waits for a handler that is running. Called from the
  // handler itself, the handler is not run again. Repeatable.
  void cancel();
  bool isCancelled() const;

  int fd() const;

  struct State;

 private:
  explicit DispatchReadSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace morve
