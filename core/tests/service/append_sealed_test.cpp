// When an append counts as sealed, so that another session of its user may
// retire the append service: every release the receipt records must be a
// release, not merely a recorded flag.
#include <gtest/gtest.h>

#include <functional>

#include "core/service/append_capture_provider.h"

namespace morve {
namespace {

// The baseline is a failed append on a physical target whose receipt has each flag set to true, so
// the one change a case makes is what turns its verdict. Since both the report and the receipt say
// FAILED, the unchanged row also shows that a failed append can count as sealed.
AppendDispatchReport sealedPhysical() {
  AppendDispatchReport report;
  report.scope = "PHYSICAL";
  report.hostReturn = "FAILED";
  AppendDispatchReceipt receipt;
  receipt.scope = "PHYSICAL";
  receipt.allBorrowersClosed = true;
  receipt.masterClosed = true;
  receipt.exlockReleased = true;
  receipt.daClaimReleased = true;
  receipt.durable = true;
  receipt.hostReturnResult = "FAILED";
  report.receipt = receipt;
  return report;
}

TEST(AppendSealed, EveryRecordedReleaseMustBeARelease) {
  struct Case {
    const char* what;
    std::function<void(AppendDispatchReport&)> change;
    bool sealed;
  };
  const std::vector<Case> cases = {
      {"every hold released", [](AppendDispatchReport&) {}, true},
      {"the exclusive lock recorded kept", [](AppendDispatchReport& r) { r.receipt->exlockReleased = false; }, false},
      {"the disk claim recorded kept", [](AppendDispatchReport& r) { r.receipt->daClaimReleased = false; }, false},
      {"the exclusive lock not recorded", [](AppendDispatchReport& r) { r.receipt->exlockReleased.reset(); }, false},
      {"the disk claim not recorded", [](AppendDispatchReport& r) { r.receipt->daClaimReleased.reset(); }, false},
      {"an owned file, which holds neither",
       [](AppendDispatchReport& r) {
         // The receipt's scope decides what an empty flag means: here it is accepted, while the
         // two rows above refuse it for PHYSICAL. The report's own scope stays PHYSICAL.
         r.receipt->scope = "OWNED_FILE";
         r.receipt->exlockReleased.reset();
         r.receipt->daClaimReleased.reset();
       },
       true},
      {"an owned file recorded keeping a claim",
       [](AppendDispatchReport& r) {
         // The lock flag stays true from the baseline, so the refusal comes from the claim alone.
         r.receipt->scope = "OWNED_FILE";
         r.receipt->daClaimReleased = false;
       },
       false},
      {"the receipt not durable", [](AppendDispatchReport& r) { r.receipt->durable = false; }, false},
      {"no receipt", [](AppendDispatchReport& r) { r.receipt.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The changes edit the report in place and one drops the receipt, so a shared report would
    // carry one case's damage into the next.
    AppendDispatchReport report = sealedPhysical();
    c.change(report);
    EXPECT_EQ(AppendCaptureProvider::appendSealed(report), c.sealed);
  }
}

}  // namespace
}  // namespace morve
