// The physical side of a batch: the single-target port through which the
// scheduler's adapter asks for a job's writer, verifier, cancel and release.
// Every request is checked against the job contexts the port was made with
// (operation, master handle, target, filesystem, label policy) and becomes
// one command of the native command channel, always naming the stored
// context, never anything built from the request.
//
// A job's writer goes out at most once, and its verifier only after its
// writer. Releases are ordered: in a "Serial" batch at most one is
// outstanding and the rest wait in request order; in a "Parallel" batch
// each job's release goes out at once, once until it ends. Nothing is
// thrown: a refused request sends nothing and is counted.
//
// Not locked: its callers are serialised by the batch engine's host.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/batch/golden_adapter.h"
#include "core/bridge/job_context.h"
#include "core/bridge/native_command_channel.h"

namespace morve {

class S4PhysicalGoldenPort : public GoldenSingleTargetPort {
 public:
  // Operation ids of `contexts` must be distinct.
  S4PhysicalGoldenPort(const std::vector<S4JobContext>& contexts, std::shared_ptr<S4NativeCommandChannel> channel,
                       std::string filesystem, std::string volumeLabelPolicy, bool parallel = false);

  void startWriter(const GoldenSingleTargetContext& request) noexcept override;
  void startVerifier(const GoldenSingleTargetContext& request) noexcept override;
  void cancel(const GoldenSingleTargetContext& request) noexcept override;
  void release(const GoldenSingleTargetContext& request) noexcept override;

  // The job's target came back (or failed to with its ownership closed):
  // its release ends, and in a Serial batch the next queued one goes out.
  void returned(const S4JobContext& job) noexcept;
  void failedReturnWithClosedOwnership(const S4JobContext& job) noexcept;

  bool parallel() const { return parallel_; }
  std::int64_t rejected() const { return rejected_; }

 private:
  const S4JobContext* bound(const GoldenSingleTargetContext& request) const;
  void drain() noexcept;
  void endRelease(const S4JobContext& job) noexcept;

  std::map<std::string, S4JobContext, std::less<>> contexts_;
  const std::string expectedFilesystem_;
  const std::string expectedLabelPolicy_;
  const std::shared_ptr<S4NativeCommandChannel> channel_;
  std::deque<S4JobContext> pending_;
  std::optional<std::string> releaseActive_;
  std::set<std::string, std::less<>> parallelReleases_;
  const bool parallel_;
  std::set<std::string, std::less<>> consumed_;
  std::int64_t rejected_ = 0;
};

}  // namespace morve
