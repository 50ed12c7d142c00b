// The revision of the append's state that the broker's status replies show,
// and the status calls that wait for it to move on (the waiting "status" of
// core/protocol/append_status_wait.h). The root transport counts one
// revision for every change of its phase record: a phase admitted, retired
// or failed, its transport failed, the record emptied by a recovery.
//
// A waiting status is parked here, off the slot's state queue and holding
// no lock of the dispatcher or the transport, and resumed exactly once, on
// the watch's own queue: as soon as the revision differs from the one its
// sender saw (at once when it already does), or when its wait has passed.
// A waiter whose connection ended, and every waiter of a closed watch, is
// dropped without being resumed: its reply is then never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/protocol/append_status_wait.h"
#include "platform/uuid.h"
#include "platform/xpc.h"

namespace morve {

class SerialQueue;

class AppendStatusWatch {
 public:
  AppendStatusWatch();
  // Closes.
  ~AppendStatusWatch();
  AppendStatusWatch(const AppendStatusWatch&) = delete;
  AppendStatusWatch& operator=(const AppendStatusWatch&) = delete;

  std::uint64_t revision() const;
  // One change: the revision grows by one and every parked waiter is resumed.
  // Call it once the change is visible to a status reply, with no lock held
  // that a status reply takes.
  void changed();

  // Parks `resume` for a status of `connection` that saw `request.after`.
  // A closed watch drops it at once.
  void park(const AppendStatusWait::Request& request, const Uuid& connection, std::function<void()> resume);
  // The connection ended: its waiters are dropped.
  void drop(const Uuid& connection);
  // Drops every waiter and parks none from now on; the revision stays.
  void close();

  // Waiters parked now.
  std::size_t parked() const;

 private:
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<SerialQueue> queue_;
};

// Has the bridge control method of a runtime client's listener park every
// waiting status on `watch` before its request goes on as ever (to the
// slot's state queue, which makes the reply), and drop a connection's
// waiters once it ends. Every other request goes on at once; a parked one
// may be overtaken by a later request of its own connection.
void parkAppendStatusWaits(XpcListenerConfiguration& configuration, std::shared_ptr<AppendStatusWatch> watch);

}  // namespace morve
