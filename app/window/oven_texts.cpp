#include "app/window/oven_texts.h"

#include <algorithm>
#include <cmath>

#include "core/model/runner_phase.h"
#include "core/protocol/append_progress_record.h"

namespace morve::app::window {

namespace {

using runner_phase::Id;
using RunnerMessages::JobExecution;
using RunnerMessages::JobOperation;
using runner_phase::is;

// The key that words a wait of `kind`; none for a kind the window does
// not know.
std::optional<std::string_view> waitKey(std::string_view kind) {
  using AppendProgressRecord::Wait;
  const std::optional<Wait> wait = AppendProgressRecord::waitOfWord(kind);
  if (!wait) return std::nullopt;
  switch (*wait) {
    case Wait::hostReturn: return "appendWaitHostReturn";
    case Wait::driveClose: return "appendWaitDriveClose";
    case Wait::machineEnd: return "appendWaitMachineEnd";
    case Wait::phase: return "appendWaitPhase";
    case Wait::copyStalled: return "appendWaitCopyStalled";
  }
  return std::nullopt;
}

// A wait in the user's language when it was told apart and its kind is
// known, else in the runner's words.
std::string waitDetail(const OvenFacts& facts, const AlphaStrings& strings) {
  const std::optional<std::string_view> key = facts.wait ? waitKey(facts.wait->kind) : std::nullopt;
  if (!key) return facts.waiting;
  return strings.format(*key, {facts.wait->waitedSeconds, facts.wait->limitSeconds});
}

bool appendPhase(const OvenFacts& facts) {
  return facts.operation == JobOperation::append && facts.phase.starts_with("Append ");
}

std::string title(const OvenFacts& facts, const AlphaStrings& strings) {
  if (facts.cancelRequestPending) return strings.t("cancelTitle");
  if (is(facts.phase, Id::recoveryPending)) return strings.t("recoveryPendingTitle");
  if (facts.multipleTargetBatch) {
    if (!facts.busy) return strings.t("batchResultTitle");
    return strings.t(facts.activeExecution == JobExecution::parallel ? "parallelMorvTitle" : "serialMorvTitle");
  }
  if (facts.sourceLoading) return strings.t("extSourceLoading");
  if (facts.targetLoading) return strings.t("appendTargetInspectTitle");
  if (appendPhase(facts)) return appendPhaseTitle(facts.phase, strings);
  if (facts.preparingVerification) return strings.t("verifyPreparationTitle");
  return facts.presentationTitle;
}

std::string detail(const OvenFacts& facts, const AlphaStrings& strings) {
  // A wait says what it waits for and for how long at most, in a stop as
  // in any phase; it is gone once the runner no longer tells it. A batch of
  // several drives keeps its own detail but while a drive is given back,
  // which takes a minute in which nothing else is said.
  const bool oneRun =
      facts.operation == JobOperation::append || (facts.operation == JobOperation::morv && !facts.multipleTargetBatch);
  const bool batchReturn = facts.operation == JobOperation::morv && facts.wait &&
                           AppendProgressRecord::waitOfWord(facts.wait->kind) == AppendProgressRecord::Wait::hostReturn;
  if ((oneRun || batchReturn) && !facts.waiting.empty()) return waitDetail(facts, strings);
  if (facts.cancelRequestPending) {
    if (is(facts.phase, Id::hostReturning)) return strings.t("hostReturnDetail");
    if (is(facts.phase, Id::recoveryPending)) return strings.t("recoveryPendingDetail");
    return strings.t("cancelDetail");
  }
  if (is(facts.phase, Id::recoveryPending)) return strings.t("recoveryPendingDetail");
  if (facts.multipleTargetBatch && facts.busy) return strings.t("multipleMorvDetail");
  // A finished batch says what it did; it claims no verified drive it was
  // not told of.
  if (facts.multipleTargetBatch) return facts.batchResultDetail.empty() ? strings.t("batchResultRowsDetail") : facts.batchResultDetail;
  if (facts.sourceLoading) return strings.t("extSourceLoadingDetail");
  if (facts.targetLoading) return strings.t("appendTargetInspectDetail");
  if (appendPhase(facts)) {
    const runner_phase::Phase* phase = runner_phase::byText(facts.phase);
    return strings.t(phase != nullptr && !phase->appendDetailKey.empty() ? phase->appendDetailKey : "appendReadDetail");
  }
  if (facts.stage == RoroMorvStage::formatting) {
    return strings.format("formatDetail", {facts.runningFilesystem.value_or("EXT")});
  }
  // A failure whose cause is known says it, as its sheet and report do.
  if (facts.stage == RoroMorvStage::failed && !facts.failureCause.empty()) return facts.failureCause;
  // One whose resources were all released says so, as its sheet does.
  if (facts.stage == RoroMorvStage::failed && facts.failureReleased) return strings.t("operationFailureRetryAction");
  return facts.presentationDetail;
}

}  // namespace

std::string appendPhaseTitle(const std::string& phase, const AlphaStrings& strings) {
  return strings.t(runner_phase::appendTitleKey(phase));
}

OvenTexts ovenTexts(const OvenFacts& facts, const AlphaStrings& strings) {
  return {title(facts, strings), detail(facts, strings)};
}

int fittedPixelSize(int base, double minimumScale, const std::function<int(int)>& widthAt, int available) {
  const int smallest = std::max(1, static_cast<int>(std::ceil(base * minimumScale)));
  for (int size = base; size > smallest; --size) {
    if (widthAt(size) <= available) return size;
  }
  return smallest;
}

bool startButtonEnabled(bool ready, bool running, RoroMorvStage stage, JobOperation operation, bool parallelBatch,
                        bool cancelRequestPending) {
  if (!ready && !running) return false;
  if (stage == RoroMorvStage::authorizing && operation != JobOperation::append) return false;
  // The erase sheet holds the question; the button waits for its answer.
  if (stage == RoroMorvStage::confirming && operation != JobOperation::append) return false;
  if (stage == RoroMorvStage::cancelling && !parallelBatch) return false;
  return !cancelRequestPending;
}

}  // namespace morve::app::window
