/*
 * Counts revisions of a state and holds callbacks until the count moves on, their wait runs out or
 * their connection ends. The waiters live in a shared block under one mutex, and a waiter leaves
 * the map under that mutex before it is run or dropped, so of a change, a timeout and a drop just
 * one gets it. Callbacks run on the serial queue without the mutex held. The last function wraps a
 * listener's handlers so that waiting status requests pass through here first.
 */
#include "core/append/append_status_watch.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/broker_interfaces.h"
#include "platform/dispatch.h"

namespace morve {

// Held through a shared pointer so that a timer still pending when the watch goes can hold it
// weakly and find it gone.
struct AppendStatusWatch::Shared {
  struct Waiter {
    Uuid connection;
    std::function<void()> resume;
  };

  mutable std::mutex mutex;
  std::uint64_t revision = 0;
  bool closed = false;
  // Ids are not reused, so a late timer cannot take a waiter parked after its own was resumed.
  std::uint64_t nextWaiter = 0;
  std::map<std::uint64_t, Waiter> waiters;

  // Hands over the callback and forgets the waiter in one locked step; gives nothing when a
  // change, a drop or a close came first.
  std::optional<std::function<void()>> take(std::uint64_t id) {
    const std::lock_guard lock(mutex);
    const auto found = waiters.find(id);
    if (found == waiters.end()) return std::nullopt;
    std::function<void()> resume = std::move(found->second.resume);
    waiters.erase(found);
    return resume;
  }
};

AppendStatusWatch::AppendStatusWatch()
    : shared_(std::make_shared<Shared>()), queue_(SerialQueue::create("append status watch")) {}

AppendStatusWatch::~AppendStatusWatch() { close(); }

std::uint64_t AppendStatusWatch::revision() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->revision;
}

void AppendStatusWatch::changed() {
  std::map<std::uint64_t, Shared::Waiter> woken;
  {
    const std::lock_guard lock(shared_->mutex);
    ++shared_->revision;
    // Counting and emptying the map share one hold of the lock: a waiter that parks afterwards is
    // compared with the new revision, so it cannot miss this change.
    woken.swap(shared_->waiters);
  }
  for (auto& [id, waiter] : woken) queue_->async(std::move(waiter.resume));
}

void AppendStatusWatch::park(const AppendStatusWait::Request& request, const Uuid& connection,
                             std::function<void()> resume) {
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    // A smaller count differs too: a sender that saw 7 while the count stands at 3 is resumed at
    // once.
    if (shared_->revision != request.after) {
      queue_->async(std::move(resume));
      return;
    }
    id = shared_->nextWaiter++;
    shared_->waiters.emplace(id, Shared::Waiter{connection, std::move(resume)});
  }
  // At the end of its wait the waiter is resumed with the state unchanged,
  // unless a change or its connection's end took it first.
  queue_->asyncAfter(request.wait, [weak = std::weak_ptr<Shared>(shared_), id] {
    const std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    if (std::optional<std::function<void()>> resume = shared->take(id)) (*resume)();
  });
}

void AppendStatusWatch::drop(const Uuid& connection) {
  std::vector<std::function<void()>> dropped;
  {
    const std::lock_guard lock(shared_->mutex);
    for (auto waiter = shared_->waiters.begin(); waiter != shared_->waiters.end();) {
      if (waiter->second.connection == connection) {
        dropped.push_back(std::move(waiter->second.resume));
        waiter = shared_->waiters.erase(waiter);
      } else {
        ++waiter;
      }
    }
  }
  // Released here, outside the lock: a reply given up tells its connection.
}

void AppendStatusWatch::close() {
  std::map<std::uint64_t, Shared::Waiter> dropped;
  const std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  dropped.swap(shared_->waiters);
  // `dropped` goes after the lock (declared before it): a reply given up
  // tells its connection without the watch's lock held.
}

std::size_t AppendStatusWatch::parked() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->waiters.size();
}

void parkAppendStatusWaits(XpcListenerConfiguration& configuration, std::shared_ptr<AppendStatusWatch> watch) {
  const auto method = configuration.handlers.find(std::string(V2AlphaBrokerXPC::s4BridgeControl));
  if (method == configuration.handlers.end()) return;
  XpcHandler forward = std::move(method->second);
  method->second = [forward, watch](XpcRequest request, XpcReply reply) {
    std::optional<AppendStatusWait::Request> wait;
    try {
      const Bytes document = request.record.bytes(V2AlphaBrokerXPC::documentKey);
      wait = AppendStatusWait::read(ByteView(document));
    } catch (const std::exception&) {
      // No document: the request goes on, and is refused, as ever.
    }
    if (!wait) return forward(std::move(request), std::move(reply));
    const Uuid connection = request.peer->connectionID;
    // std::function needs a copyable callable, so the request sits behind a shared pointer.
    // Resuming moves it out, which relies on a waiter being run at most once.
    auto held = std::make_shared<XpcRequest>(std::move(request));
    watch->park(*wait, connection, [forward, held, reply] { forward(std::move(*held), reply); });
  };
  std::function<void(const XpcPeer&)> closed = std::move(configuration.connectionClosed);
  configuration.connectionClosed = [closed, watch](const XpcPeer& peer) {
    watch->drop(peer.connectionID);
    if (closed) closed(peer);
  };
}

}  // namespace morve
