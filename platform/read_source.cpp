/*
 * Connects epoll readiness to handlers on serial queues. A resumed source's State is entered in
 * the reactor's map under its id; the reactor thread turns an event's id back into the State and
 * posts a task to its queue, which runs the handler and then re-arms the descriptor. The State's
 * mutex orders resume, cancel and the handler among themselves, while the reactor's own mutex
 * guards just the map. The map holds weak pointers, so a posted task, not the reactor, keeps a
 * State alive.
 */
#include "platform/read_source.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace morve {

struct DispatchReadSource::State {
  int fd = -1;
  std::uint64_t id = 0;
  std::shared_ptr<SerialQueue> queue;
  DispatchTask handler;
  // Held while the handler runs, so that cancel from another thread waits
  // for a running handler; recursive for a handler that cancels itself.
  std::recursive_mutex mutex;
  bool resumed = false;
  bool cancelled = false;
};

namespace {

// The one epoll thread. Registrations are one-shot: after an event the
// descriptor stays quiet until the handler has run and re-armed it, so the
// reactor never floods a queue that is still reading.
class Reactor {
 public:
  static Reactor& shared() {
    // Never destroyed: sources may outlive static destruction order.
    static Reactor* reactor = new Reactor();
    return *reactor;
  }

  void add(const std::shared_ptr<DispatchReadSource::State>& state) {
    {
      std::lock_guard lock(mutex_);
      // Entered before epoll_ctl, since an event can arrive at once: the thread would find no
      // State for it, drop it, and the one-shot registration would stay quiet for good.
      sources_[state->id] = state;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    // The id, not the descriptor: a descriptor number can be reused after close, and a late event
    // would then reach the wrong source.
    event.data.u64 = state->id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, state->fd, &event) != 0) {
      const int error = errno;
      forget(state->id);
      throw std::system_error(error, std::generic_category(), "epoll_ctl add");
    }
  }

  // Called with the State's mutex held. The registration is level-triggered, so bytes the handler
  // left unread raise a new event at once.
  void rearm(const DispatchReadSource::State& state) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = state.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, state.fd, &event);
  }

  void remove(const DispatchReadSource::State& state) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, state.fd, nullptr);
    forget(state.id);
  }

  std::uint64_t nextID() { return ++lastID_; }

 private:
  Reactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    std::thread([this] { run(); }).detach();
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sources_.erase(id);
  }

  void run() {
    epoll_event events[32];
    for (;;) {
      const int count = ::epoll_wait(epoll_, events, 32, -1);
      if (count < 0) continue;  // EINTR
      for (int i = 0; i < count; ++i) {
        std::shared_ptr<DispatchReadSource::State> state;
        {
          std::lock_guard lock(mutex_);
          const auto found = sources_.find(events[i].data.u64);
          if (found != sources_.end()) state = found->second.lock();
        }
        if (state) post(state);
      }
    }
  }

  void post(const std::shared_ptr<DispatchReadSource::State>& state) {
    state->queue->async([this, state] {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) return;
      state->handler();
      // Checked again because the handler may have cancelled its own source, through the recursive
      // mutex, and its descriptor may be closed by now.
      if (!state->cancelled) rearm(*state);
    });
  }

  const int epoll_;
  std::atomic<std::uint64_t> lastID_{0};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<DispatchReadSource::State>> sources_;
};

}  // namespace

std::shared_ptr<DispatchReadSource> DispatchReadSource::create(int fd,
                                                               std::shared_ptr<SerialQueue> queue,
                                                               DispatchTask handler) {
  if (fd < 0 || !queue || !handler) {
    throw std::system_error(EINVAL, std::generic_category(), "read source");
  }
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->id = Reactor::shared().nextID();
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  return std::shared_ptr<DispatchReadSource>(new DispatchReadSource(std::move(state)));
}

DispatchReadSource::~DispatchReadSource() { cancel(); }

void DispatchReadSource::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->cancelled) return;
  Reactor::shared().add(state_);
  // Set after add, so that when add throws, cancel has nothing to remove and resume can be tried
  // again.
  state_->resumed = true;
}

void DispatchReadSource::cancel() {
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  if (state_->resumed) Reactor::shared().remove(*state_);
}

bool DispatchReadSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

int DispatchReadSource::fd() const { return state_->fd; }

}  // namespace morve
