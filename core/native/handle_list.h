// The process-wide list of one family of native handles. A handle is not
// its record's address: it is a number never given out before in this
// process, so a handle that was freed can never name a record allocated
// later at the same address. Handles are looked up on every call, so a
// freed or foreign one is refused and never read.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

  // The caller holds mutex(). Lists `record` and returns its handle.
  Record* add(std::unique_ptr<Record> record) {
    Record* const handle = freshHandle();
    records_.push_back({handle, std::move(record)});
    return handle;
  }

  // The caller holds mutex(). The record `handle` names, or null; `handle`
  // itself is never read.
  Record* find(const Record* handle) const {
    const auto found = std::find_if(records_.begin(), records_.end(),
                                    [handle](const Listed& listed) { return listed.handle == handle; });
    return found == records_.end() ? nullptr : found->record.get();
  }

  bool contains(const Record* handle) const { return handle != nullptr && find(handle) != nullptr; }

  // The caller holds mutex(); the taken record is freed by the caller after
  // the mutex is left.
  std::unique_ptr<Record> take(const Record* handle) {
    const auto found = std::find_if(records_.begin(), records_.end(),
                                    [handle](const Listed& listed) { return listed.handle == handle; });
    if (found == records_.end()) return nullptr;
    std::unique_ptr<Record> taken = std::move(found->record);
    records_.erase(found);
    return taken;
  }

 private:
  struct Listed {
    Record* handle;
    std::unique_ptr<Record> record;
  };

  // From one counter of the family that a forked child inherits and goes
  // on counting from, so a child never reissues its parent's handles. The
  // values are multiples of 4096, never null: opaque to every caller.
  static Record* freshHandle() {
    static std::atomic<std::uintptr_t> issued{0};
    const std::uintptr_t number = issued.fetch_add(1, std::memory_order_relaxed) + 1;
    return reinterpret_cast<Record*>(number * 4096);
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::vector<Listed> records_;
};

}  // namespace morve
