// The workspace's own models of the service and of the watched drives,
// without a workspace around them.
#include <gtest/gtest.h>

#include "app/model/target_watch.h"
#include "app/model/workspace_service.h"

namespace morve::app {
namespace {

using Json = nlohmann::json;

// Which answers of the refusal alert lead anywhere, and which one needs a
// restart of the application.
TEST(WorkspaceServiceModel, TheAlertsAnswerDecidesTheNextStep) {
  using Action = WorkspaceService::AlertAction;
  const struct {
    bool approval;
    AlertButton button;
    Action action;
    bool restart;
  } cases[] = {
      {true, AlertButton::first, Action::openApprovalSettings, true},
      {true, AlertButton::second, Action::none, true},  // a refused approval needs a restart anyway
      {false, AlertButton::first, Action::none, false},
      {false, AlertButton::second, Action::saveReport, false},
      {false, AlertButton::other, Action::none, false},
  };
  for (const auto& given : cases) {
    WorkspaceService service;
    const long long before = service.guidanceRevision();
    service.refuse(given.approval, "why");
    ASSERT_TRUE(service.alert());
    EXPECT_EQ(service.alert()->informative, "why");
    EXPECT_EQ(service.guidanceRevision(), before + 1);
    EXPECT_EQ(service.answerAlert(given.button), given.action) << given.approval;
    EXPECT_FALSE(service.alert()) << "an answer takes the alert down";
    EXPECT_EQ(service.restartRequired(), given.restart) << given.approval;
    EXPECT_EQ(service.answerAlert(given.button), Action::none) << "no alert, no answer";
  }
}

TEST(WorkspaceServiceModel, OnlyTheLatestAdmissionEndsAndStartUpIsInspectedOnce) {
  WorkspaceService service;
  const std::string first = service.beginAdmission();
  const std::string second = service.beginAdmission();
  EXPECT_NE(first, second);
  EXPECT_FALSE(service.endAdmission(first)) << "a superseded admission's late answer";
  EXPECT_TRUE(service.admissionInProgress());
  EXPECT_TRUE(service.endAdmission(second));
  EXPECT_FALSE(service.admissionInProgress());
  const std::string dropped = service.beginAdmission();
  service.dropAdmission();
  EXPECT_FALSE(service.endAdmission(dropped));

  service.awaitStartupInspection();
  EXPECT_TRUE(service.startupInspectionInProgress());
  EXPECT_TRUE(service.beginStartupInspection());
  EXPECT_FALSE(service.beginStartupInspection()) << "once per process";
  const auto refused = service.finishStartupInspection(Json{{"reason_code", "SERVICE_REQUIRES_APPROVAL"}});
  EXPECT_FALSE(refused.mayEnter);
  EXPECT_EQ(refused.statusKey, "runtimeApprovalBody");
  EXPECT_EQ(refused.diagnostics["code"], "SERVICE_REQUIRES_APPROVAL");
  EXPECT_FALSE(service.startupInspectionInProgress());
  EXPECT_TRUE(service.finishStartupInspection(Json{{"may_enter_existing_admission", true}}).mayEnter);
  EXPECT_EQ(service.finishStartupInspection(Json::object()).diagnostics["code"], "SERVICE_OBSERVATION_UNAVAILABLE");

  EXPECT_TRUE(service.firstApprovalOfJob());
  EXPECT_FALSE(service.firstApprovalOfJob());
  service.newJob();
  EXPECT_TRUE(service.firstApprovalOfJob());
}

TEST(TargetWatchModel, ADiscoveryAskedMeanwhileRunsOnceMoreAndNoneRunsDuringAnObservation) {
  TargetWatch watch;
  EXPECT_TRUE(watch.beginDiscovery());
  EXPECT_FALSE(watch.beginDiscovery());
  EXPECT_FALSE(watch.beginDiscovery());
  EXPECT_TRUE(watch.finishDiscovery()) << "asked twice meanwhile: one more";
  EXPECT_TRUE(watch.beginDiscovery());
  EXPECT_FALSE(watch.finishDiscovery());

  const auto token = watch.beginObservation(3);
  ASSERT_TRUE(token);
  EXPECT_FALSE(watch.beginObservation(3)) << "one observation at a time";
  EXPECT_FALSE(watch.beginDiscovery());
  EXPECT_EQ(watch.pendingInspections(), 1) << "an observation counts as an inspection";
  const std::string inspection = watch.beginInspection();
  EXPECT_EQ(watch.pendingInspections(), 2);
  EXPECT_FALSE(watch.finishObservation(*token, 4)) << "the preparation changed meanwhile";
  EXPECT_TRUE(watch.finishInspection(inspection));
  EXPECT_FALSE(watch.finishInspection(inspection));
  EXPECT_EQ(watch.pendingInspections(), 0);

  const auto again = watch.beginObservation(4);
  ASSERT_TRUE(again);
  watch.invalidateObservation();
  EXPECT_FALSE(watch.finishObservation(*again, 4)) << "the media changed meanwhile";
  const auto current = watch.beginObservation(4);
  ASSERT_TRUE(current);
  EXPECT_TRUE(watch.finishObservation(*current, 4));
}

TEST(TargetWatchModel, TheSelectionIdentityTellsTheOrderAndTheUnavailableTargetsApart) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  const std::string plain = TargetWatch::selectionIdentity({"one", "two"}, {});
  EXPECT_EQ(plain.size(), 64U);
  EXPECT_EQ(plain, TargetWatch::selectionIdentity({"one", "two"}, {}));
  EXPECT_NE(plain, TargetWatch::selectionIdentity({"two", "one"}, {}));
  EXPECT_NE(plain, TargetWatch::selectionIdentity({"one", "two"}, {a}));
  EXPECT_NE(TargetWatch::selectionIdentity({"one"}, {a}), TargetWatch::selectionIdentity({"one"}, {a, b}));

  TargetWatch watch;
  EXPECT_FALSE(watch.setUnavailable({}));
  EXPECT_TRUE(watch.setUnavailable({a}));
  EXPECT_FALSE(watch.setUnavailable({a}));
  EXPECT_EQ(watch.unavailable(), std::set<std::string>{a});
}

}  // namespace
}  // namespace morve::app
