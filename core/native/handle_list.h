// The process-wide list of one family of native handles. Handles are looked
// up by identity on every call, so a freed or foreign pointer is refused and
// never read.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace morve {

// A forked child must not touch its parent's list: another thread of the
// parent may have held the mutex at the fork, and the handles are the
// parent's anyway. So the first call in a new process starts a fresh list
// and abandons the inherited one (never freed: it may be mid-change and its
// mutex held forever). The parent's handles are then unknown in the child
// and refused.
template <typename Record>
class HandleList {
 public:
  static HandleList& current() {
    static std::atomic<HandleList*> active{nullptr};
    const pid_t self = ::getpid();
    HandleList* list = active.load(std::memory_order_acquire);
    if (list != nullptr && list->owner_ == self) return *list;
    auto fresh = std::make_unique<HandleList>(self);
    if (active.compare_exchange_strong(list, fresh.get(), std::memory_order_acq_rel)) return *fresh.release();
    return *list;  // another thread of this process started it first
  }

  explicit HandleList(pid_t owner) : owner_(owner) {}

  std::mutex& mutex() { return mutex_; }

  // The caller holds mutex().
  Record* add(std::unique_ptr<Record> record) {
    records_.push_back(std::move(record));
    return records_.back().get();
  }

  // The caller holds mutex(). Compares addresses only: `record` is never
  // read unless it is in the list.
  bool contains(const Record* record) const {
    return record != nullptr && std::any_of(records_.begin(), records_.end(),
                                            [record](const auto& listed) { return listed.get() == record; });
  }

  // The caller holds mutex(); the taken record is freed by the caller after
  // the mutex is left.
  std::unique_ptr<Record> take(const Record* record) {
    const auto found =
        std::find_if(records_.begin(), records_.end(), [record](const auto& listed) { return listed.get() == record; });
    if (found == records_.end()) return nullptr;
    std::unique_ptr<Record> taken = std::move(*found);
    records_.erase(found);
    return taken;
  }

 private:
  const pid_t owner_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Record>> records_;
};

}  // namespace morve
