/*
 * Turns each request into at most one channel command. The request must first match a stored
 * context through bound(), then pass the record of what its operation has already been sent.
 * Serial releases go through pending_ and drain(), which sends one and marks it in releaseActive_;
 * endRelease() clears the mark and drains again. Parallel releases bypass the queue and are
 * tracked in a set.
 */
#include "core/bridge/golden_port.h"

#include <algorithm>
#include <utility>

namespace morve {

S4PhysicalGoldenPort::S4PhysicalGoldenPort(const std::vector<S4JobContext>& contexts,
                                           std::shared_ptr<S4NativeCommandChannel> channel, std::string filesystem,
                                           std::string volumeLabelPolicy, bool parallel)
    : expectedFilesystem_(std::move(filesystem)),
      expectedLabelPolicy_(std::move(volumeLabelPolicy)),
      channel_(std::move(channel)),
      parallel_(parallel) {
  // emplace keeps the first entry of an id, which is why operation ids must be distinct: a second
  // job under the same id would not be stored.
  for (const S4JobContext& context : contexts) contexts_.emplace(context.key.operationId, context);
}

const S4JobContext* S4PhysicalGoldenPort::bound(const GoldenSingleTargetContext& request) const {
  const auto found = contexts_.find(request.operationId);
  const bool holds = found != contexts_.end() && found->second.masterHandleId == request.masterHandleId &&
                     found->second.target == request.target && request.filesystem == expectedFilesystem_ &&
                     request.volumeLabel == expectedLabelPolicy_;
  // The pointer leads into contexts_, which is not changed after construction, so it stays valid
  // for the port's lifetime.
  return holds ? &found->second : nullptr;
}

// Each request changes the port's state before it sends the command that
// state guards.

void S4PhysicalGoldenPort::startWriter(const GoldenSingleTargetContext& request) noexcept {
  const S4JobContext* job = bound(request);
  // The null test comes first, so an unbound request records nothing. The insert both tests and
  // marks the operation, and since nothing erases the mark, a second writer request is refused.
  if (job == nullptr || !consumed_.insert(job->key.operationId).second) {
    ++rejected_;
    return;
  }
  channel_->writer(*job);
}

void S4PhysicalGoldenPort::startVerifier(const GoldenSingleTargetContext& request) noexcept {
  const S4JobContext* job = bound(request);
  if (job == nullptr || !consumed_.contains(job->key.operationId)) {
    ++rejected_;
    return;
  }
  channel_->verifier(*job);
}

void S4PhysicalGoldenPort::cancel(const GoldenSingleTargetContext& request) noexcept {
  const S4JobContext* job = bound(request);
  if (job == nullptr) {
    ++rejected_;
    return;
  }
  // Cancel keeps no record: a repeated request is sent again, and a queued release stays queued.
  channel_->cancel(*job);
}

void S4PhysicalGoldenPort::release(const GoldenSingleTargetContext& request) noexcept {
  const S4JobContext* job = bound(request);
  if (job == nullptr) {
    ++rejected_;
    return;
  }
  if (parallel_) {
    if (!parallelReleases_.insert(job->key.operationId).second) {
      ++rejected_;
      return;
    }
    channel_->release(*job);
    return;
  }
  const bool queued = std::find(pending_.begin(), pending_.end(), *job) != pending_.end();
  // An empty releaseActive_ equals no id, so this is false while nothing is outstanding.
  if (releaseActive_ == job->key.operationId || queued) {
    ++rejected_;
    return;
  }
  pending_.push_back(*job);
  drain();
}

void S4PhysicalGoldenPort::drain() noexcept {
  // With releases A, B and C requested in turn, A goes out at once and B and C wait; when A ends,
  // B goes out.
  if (releaseActive_ || pending_.empty()) return;
  const S4JobContext next = std::move(pending_.front());
  pending_.pop_front();
  releaseActive_ = next.key.operationId;
  channel_->release(next);
}

void S4PhysicalGoldenPort::endRelease(const S4JobContext& job) noexcept {
  if (parallel_) {
    if (parallelReleases_.erase(job.key.operationId) == 0) ++rejected_;
    return;
  }
  if (releaseActive_ == job.key.operationId) {
    // The mark must be cleared before drain(), which otherwise returns at once and leaves the
    // queue standing.
    releaseActive_.reset();
    drain();
    return;
  }
  const auto queued = std::find(pending_.begin(), pending_.end(), job);
  if (queued == pending_.end()) {
    ++rejected_;
    return;
  }
  // The job ended while its release was still waiting, so it leaves the queue and no release
  // command is sent for it.
  pending_.erase(queued);
}

void S4PhysicalGoldenPort::returned(const S4JobContext& job) noexcept { endRelease(job); }

void S4PhysicalGoldenPort::failedReturnWithClosedOwnership(const S4JobContext& job) noexcept { endRelease(job); }

}  // namespace morve
