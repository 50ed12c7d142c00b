// The oven panel's title and detail rules, each case against what the
// run's presentation would say by itself.
#include <gtest/gtest.h>

#include "app/window/oven_texts.h"

#include <array>
#include <cctype>

#include "core/model/append_phase.h"
#include "core/protocol/append_progress_record.h"
#include "app/window/tests/window_fixture.h"

namespace morve::app::window {
namespace {

using testing::stringsIn;

// One row of the table: the facts given and the two texts they must lead to. The keys are looked
// up when the row is checked, so a row holds no wording of its own.
struct OvenCase {
  const char* name;
  OvenFacts facts;
  // A key, or empty for the presentation's own text.
  std::string title;
  // Follows the title's convention. The two are independent: the verification's start has a title
  // of its own and keeps the presentation's detail.
  std::string detail;
};

// A busy run in the given phase, with nothing waiting and no batch. The stage is copying whatever
// the phase says, so a test about another stage must set it. The two presented texts are plain
// markers, not table keys, so a fall back to the presentation can be told from a rule's own text.
OvenFacts running(std::string phase, JobOperation operation = JobOperation::morv) {
  OvenFacts facts;
  facts.busy = true;
  facts.phase = std::move(phase);
  facts.operation = operation;
  facts.stage = RoroMorvStage::copying;
  facts.presentationTitle = "presented title";
  facts.presentationDetail = "presented detail";
  return facts;
}

// Changes a copy and returns it, so a case can state just the facts in which it differs from a
// plain run.
template <typename Change>
OvenFacts with(OvenFacts facts, Change change) {
  change(facts);
  return facts;
}

// The order of the rules is what is tested. A pending stop gives the title even in a parallel
// batch or a recovery, but its detail still follows the phase: the host's return and a recovery
// keep their own, and a copy gets the general cancel text. The append titles depend on the
// operation as well as on the phase name, so "Append Commit" in a MORV falls back to the
// presentation.
TEST(OvenTexts, TheFirstRuleThatAppliesGivesTheTitleAndTheDetail) {
  const AlphaStrings strings = stringsIn("en");
  // The phase stays a plain copy, which has no text of its own here, so whatever the case shows
  // comes from the batch. The execution picks between the parallel and the serial title while
  // busy; once idle, both texts are those of the result.
  const auto batch = [](bool busy, JobExecution execution) {
    return with(running("Copying"), [&](OvenFacts& f) {
      f.multipleTargetBatch = true;
      f.busy = busy;
      f.activeExecution = execution;
    });
  };
  const OvenCase cases[] = {
      {"a stop while the host returns", with(running("Host Returning"), [](auto& f) { f.cancelRequestPending = true; }),
       "cancelTitle", "hostReturnDetail"},
      {"a stop during a recovery",
       with(running("Recovery Pending"), [](auto& f) { f.cancelRequestPending = true; }), "cancelTitle",
       "recoveryPendingDetail"},
      {"a stop while copying, before the batch's own texts",
       with(batch(true, JobExecution::parallel), [](auto& f) { f.cancelRequestPending = true; }), "cancelTitle", "cancelDetail"},
      {"a recovery", running("Recovery Pending"), "recoveryPendingTitle", "recoveryPendingDetail"},
      {"a parallel batch while busy", batch(true, JobExecution::parallel), "parallelMorvTitle", "multipleMorvDetail"},
      {"a serial batch while busy", batch(true, JobExecution::serial), "serialMorvTitle", "multipleMorvDetail"},
      {"a batch once idle, its drives' ends not known", batch(false, JobExecution::parallel), "batchResultTitle",
       "batchResultRowsDetail"},
      {"a source being read", with(running("PREP"), [](auto& f) { f.sourceLoading = true; }), "extSourceLoading",
       "extSourceLoadingDetail"},
      {"a target being inspected", with(running("PREP"), [](auto& f) { f.targetLoading = true; }),
       "appendTargetInspectTitle", "appendTargetInspectDetail"},
      {"an append's commit", running("Append Commit", JobOperation::append), "appendCommitTitle", "appendCommitDetail"},
      {"an append's final read", running(std::string(runner_phase::text(append_phase::kPhases[append_phase::kFinalRead].shown)), JobOperation::append),
       "appendFinalVerifyTitle", "appendFinalVerifyDetail"},

      {"an append's reading", running("Append Filesystem Health", JobOperation::append), "appendHealthTitle", "appendReadDetail"},
      {"an append's phase it does not know", running("Append Something New", JobOperation::append), "appendPreparingTitle",
       "appendReadDetail"},
      {"an append phase name in a MORV", running("Append Commit"), "", ""},
      {"the verification's start", with(running("Verifying"), [](auto& f) { f.preparingVerification = true; }),
       "verifyPreparationTitle", ""},
      {"a plain copy", running("Copying"), "", ""},
  };
  // An empty key is compared with the marker and never looked up in the table.
  for (const OvenCase& test : cases) {
    SCOPED_TRACE(test.name);
    const OvenTexts texts = ovenTexts(test.facts, strings);
    EXPECT_EQ(texts.title, test.title.empty() ? "presented title" : strings.t(test.title));
    EXPECT_EQ(texts.detail, test.detail.empty() ? "presented detail" : strings.t(test.detail));
  }
}

// A finished batch's detail is what the window found its drives hold, never
// a fixed all-clear; while it runs, the batch's own words.
TEST(OvenTexts, AFinishedBatchSaysWhatItDidAndARunningOneThatItRuns) {
  const AlphaStrings strings = stringsIn("en");
  // The same facts serve both halves of the test, and busy is the one that changes between them.
  OvenFacts facts = running("Copying");
  facts.multipleTargetBatch = true;
  // Set while the batch still runs, to show that a result already known does not replace the
  // running text before the end.
  facts.batchResultDetail = "Stick A (sdb): failed.";
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.t("multipleMorvDetail"));
  facts.busy = false;
  // Compares title and detail together, so the end must bring the result's title along with the
  // given detail, which is passed on word for word.
  EXPECT_EQ(ovenTexts(facts, strings), (OvenTexts{strings.t("batchResultTitle"), "Stick A (sdb): failed."}));
}

// Every phase the runner names from the one table of append phases comes
// to the window's title as that phase's own title, in each language; the
// copy, the check and the clean-up keep the presentation's title, as every
// phase of a MORV does.
TEST(OvenTexts, EveryPhaseTheRunnerNamesGetsItsOwnTitle) {
  // The title key of each phase by its number; empty for the presentation's.
  const std::array<std::string, append_phase::kCount> appendKeys = {
      "appendExistingReadTitle", "", "", "appendCommitTitle", "appendFinalVerifyTitle", ""};
  for (const char* language : {"en", "ja"}) {
    const AlphaStrings strings = stringsIn(language);
    // Walks the runner's own table instead of a list of names kept here, so a phase renamed there
    // is tested under its new name.
    for (const append_phase::Phase& phase : append_phase::kPhases) {
      SCOPED_TRACE(std::string(language) + " " + std::string(phase.id));
      // Looked up by the phase's number, not by its place in the table, so the keys above must
      // stay in number order.
      const std::string& key = appendKeys[static_cast<std::size_t>(phase.number)];
      const std::string shown(runner_phase::text(phase.shown));
      EXPECT_EQ(ovenTexts(running(shown, JobOperation::append), strings).title,
                key.empty() ? "presented title" : strings.t(key));
      // A phase name the window does not know gets the preparing title. This asks the title
      // function directly and makes sure that a phase with its own title does not end in that
      // fallback, nor share its wording in this language.
      if (!key.empty()) EXPECT_NE(appendPhaseTitle(shown, strings), strings.t("appendPreparingTitle"));
      // The same phase text under a MORV must leave the title to the presentation: the operation
      // decides, not the words alone.
      EXPECT_EQ(ovenTexts(running(shown, JobOperation::morv), strings).title, "presented title");
    }
    for (const char* morvPhase : {"Waiting", "Preparing", "Formatting", "Copying", "Verifying", "Host Returning"}) {
      SCOPED_TRACE(std::string(language) + " " + morvPhase);
      EXPECT_EQ(ovenTexts(running(morvPhase, JobOperation::morv), strings).title, "presented title");
    }
  }
}

// One set of facts is changed step by step, so each check depends on what the lines before it set
// or cleared.
TEST(OvenTexts, AWaitIsARunsDetailUntilItEnds) {
  const AlphaStrings strings = stringsIn("ja");
  OvenFacts facts = running("Copying", JobOperation::append);
  // Only the sentence is set here, without a kind. It is shown as it stands, even though the
  // window's language is Japanese.
  facts.waiting = "the copy has not moved for 30 s; it is stopped after 300 s";
  EXPECT_EQ(ovenTexts(facts, strings).detail, facts.waiting);
  // With the sentence gone, the detail goes back to the presentation's and nothing of the wait
  // stays behind.
  facts.waiting.clear();
  EXPECT_EQ(ovenTexts(facts, strings).detail, "presented detail");
  // In a commit and in a stop, the wait comes before the phase's own words.
  facts = running("Append Commit", JobOperation::append);
  facts.waiting = "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)";
  EXPECT_EQ(ovenTexts(facts, strings).title, strings.t("appendCommitTitle"));
  EXPECT_EQ(ovenTexts(facts, strings).detail, facts.waiting);
  // The phase and the stop are changed while the wait stays. The title then turns to the stop's,
  // and the detail is still the wait, not the text for the host's return.
  facts.phase = "Host Returning";
  facts.cancelRequestPending = true;
  EXPECT_EQ(ovenTexts(facts, strings).title, strings.t("cancelTitle"));
  EXPECT_EQ(ovenTexts(facts, strings).detail, facts.waiting);
  // A MORV of one drive shows its drive's return as an append does; a
  // batch of several drives keeps its own detail for any other wait, and
  // shows a drive's return, a minute in which nothing else is said.
  facts = running("Host Returning", JobOperation::morv);
  facts.waiting = "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)";
  // With a kind given, the detail is built from the table with these two numbers, and the sentence
  // above is no longer shown.
  facts.wait = RunnerMessages::LiveWait{.kind = "HOST_RETURN", .waitedSeconds = 20, .limitSeconds = 180};
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.format("appendWaitHostReturn", {std::uint64_t{20}, std::uint64_t{180}}));
  facts.waiting.clear();
  // The sentence and the kind are separate fields, so both are cleared before the presentation's
  // detail is expected again.
  facts.wait.reset();
  EXPECT_EQ(ovenTexts(facts, strings).detail, "presented detail");
  facts.waiting = "giving the drive back to this computer (about a minute; 20 s so far, at most 180 s)";
  // The sentence speaks of a drive's return but has no kind, so the batch keeps its own detail:
  // the kind is what lets a wait through, not the wording.
  facts.multipleTargetBatch = true;
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.t("multipleMorvDetail"));
  // The same batch with the kind told: now the drive's return replaces the batch's detail, with 30
  // seconds and not the 20 in the sentence, so the numbers come from this field.
  facts.wait = RunnerMessages::LiveWait{.kind = "HOST_RETURN", .waitedSeconds = 30, .limitSeconds = 180};
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.format("appendWaitHostReturn", {std::uint64_t{30}, std::uint64_t{180}}));
  // Another known kind does not get through in a batch, although a run of one drive would show it.
  facts.wait = RunnerMessages::LiveWait{.kind = "COPY_STALLED", .waitedSeconds = 30, .limitSeconds = 300};
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.t("multipleMorvDetail"));
}

// A wait the runner tells apart is worded in the user's language from its
// kind and seconds: in English as the runner's own sentence, in Japanese in
// the table's words, the seconds in their places. A kind the window does
// not know, or a wait not told apart, reads as the runner's sentence.
TEST(OvenTexts, AWaitOfAKnownKindIsWordedInTheUsersLanguage) {
  using AppendProgressRecord::Wait;
  // Pairs a kind of wait with its full Japanese text, written out here with the seconds 20 and 180
  // in place, so the expected words do not come from the table under test.
  struct WaitCase {
    Wait wait;
    const char* japanese;
  };
  const WaitCase cases[] = {
      {Wait::hostReturn, "ドライブをこのコンピュータに戻しています（約 1 分。経過 20 秒、最長 180 秒）。"},
      {Wait::driveClose, "デーモンがドライブを閉じるのを待っています（経過 20 秒、最長 180 秒）。"},
      {Wait::machineEnd, "キャンセル後にフェーズのマシンが終了するのを待っています（経過 20 秒。180 秒で強制終了します）。"},
      {Wait::phase, "実行中ですが、20 秒間新しい表示がありません（180 秒応答がなければマシンを停止します）。"},
      {Wait::copyStalled, "コピーが 20 秒間進んでいません。180 秒進まなければ停止します。"},
  };
  const AlphaStrings english = stringsIn("en");
  const AlphaStrings japanese = stringsIn("ja");
  for (const WaitCase& entry : cases) {
    // Takes the word from the runner's side of the protocol, so the window is tested with the word
    // the runner sends and not with a copy of it.
    const std::string kind(AppendProgressRecord::waitWord(entry.wait));
    SCOPED_TRACE(kind);
    // Uses the same 20 and 180 as the wait below; the English check compares the table's text with
    // this sentence and would fail if the numbers differed.
    const std::string sentence = AppendProgressRecord::waitingWords({entry.wait, 20, 180});
    OvenFacts facts = running("Append Commit", JobOperation::append);
    facts.waiting = sentence;
    facts.wait = RunnerMessages::LiveWait{.kind = kind, .waitedSeconds = 20, .limitSeconds = 180};
    std::string capitalized = sentence;
    // The English text differs from the runner's sentence in its capital and its full stop alone.
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    capitalized[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalized[0])));
    EXPECT_EQ(ovenTexts(facts, english).detail, capitalized + ".");
    EXPECT_EQ(ovenTexts(facts, japanese).detail, entry.japanese);
    EXPECT_EQ(ovenTexts(facts, japanese).title, japanese.t("appendCommitTitle")) << "the phase keeps its title";
    // Without the kind the bare sentence comes back, uncapitalized and with no full stop, even in
    // Japanese.
    facts.wait.reset();
    EXPECT_EQ(ovenTexts(facts, japanese).detail, sentence) << "a wait not told apart";
  }
  OvenFacts unknown = running("Append Commit", JobOperation::append);
  unknown.waiting = "waiting for something new";
  // The lower-case "host_return" is here to show that kinds are matched exactly: it counts as
  // unknown, just as an empty kind does.
  for (const char* kind : {"", "SOMETHING_NEW", "host_return"}) {
    SCOPED_TRACE(kind);
    unknown.wait = RunnerMessages::LiveWait{.kind = kind, .waitedSeconds = 20, .limitSeconds = 180};
    // The seconds in the wait are not used for an unknown kind; the sentence alone is shown, so a
    // newer runner's wait can still be read.
    EXPECT_EQ(ovenTexts(unknown, japanese).detail, unknown.waiting);
  }
}

TEST(OvenTexts, TheFormattingNamesTheRunsFileSystemOrEXT) {
  const AlphaStrings strings = stringsIn("ja");
  OvenFacts facts = running("Formatting");
  // Needed because the helper leaves the stage at copying, which would not agree with the phase.
  facts.stage = RoroMorvStage::formatting;
  // With no file system named for the run, the general "EXT" fills the place in the text.
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.format("formatDetail", {std::string("EXT")}));
  facts.runningFilesystem = "EXT2";
  EXPECT_EQ(ovenTexts(facts, strings).detail, strings.format("formatDetail", {std::string("EXT2")}));
  // The comparison above would also hold if the Japanese text had no place for the name, since
  // both sides come from the same entry. This makes sure the name is really shown.
  EXPECT_NE(ovenTexts(facts, strings).detail.find("EXT2"), std::string::npos);
  EXPECT_EQ(ovenTexts(facts, strings).title, "presented title");
}

// The size goes down from the first argument until the text fits the width, and stops at that size
// times the factor, rounded up. For a width of 150 that is 15, as 16 would take 160; a text
// exactly as wide as the room fits.
TEST(OvenTexts, ALongTitleShrinksToFitButNoFurtherThanItsSmallestSize) {
  // A text ten pixels wide per pixel of size.
  const auto widthAt = [](int size) { return size * 10; };
  EXPECT_EQ(fittedPixelSize(19, 0.65, widthAt, 400), 19) << "fits as it is";
  EXPECT_EQ(fittedPixelSize(19, 0.65, widthAt, 150), 15);
  EXPECT_EQ(fittedPixelSize(19, 0.65, widthAt, 130), 13) << "19 x 0.65 rounds up to 13";
  // The text is 130 wide at size 13 and does not fit in 20, but the size stays there.
  EXPECT_EQ(fittedPixelSize(19, 0.65, widthAt, 20), 13) << "never below its smallest size";
  // Here 12 * 0.82 = 9.84 rounds up to 10, which takes 100 of the 105; size 11 would need 110.
  EXPECT_EQ(fittedPixelSize(12, 0.82, widthAt, 105), 10);
}

// With nothing running, the button follows ready. While a job runs ready is false in these cases
// and the button can still work, as a stop. It is off during a MORV's authorization or
// confirmation, where an append keeps it on, and while a single target is stopping. A parallel
// batch keeps it on in the cancelling stage until the user's own stop is pending.
TEST(OvenTexts, TheStartButtonStopsARunningJobUnlessAStopIsOnItsWay) {
  using Stage = RoroMorvStage;
  struct Case {
    const char* name;
    bool ready;
    bool running;
    Stage stage;
    JobOperation operation;
    bool parallel;
    bool cancelPending;
    bool enabled;
  };
  const Case cases[] = {
      {"not ready, nothing running", false, false, Stage::idle, JobOperation::morv, false, false, false},
      {"ready", true, false, Stage::idle, JobOperation::morv, false, false, true},
      {"running, as a stop button", false, true, Stage::copying, JobOperation::morv, false, false, true},
      {"a MORV asking for its authorization", false, true, Stage::authorizing, JobOperation::morv, false, false, false},
      {"an append asking for its authorization", false, true, Stage::authorizing, JobOperation::append, false, false, true},
      {"an erase waiting for the user's answer in its sheet", false, true, Stage::confirming, JobOperation::morv, true, false, false},
      {"an append waiting for Tozzle's answer", false, true, Stage::confirming, JobOperation::append, false, false, true},
      {"a single target stopping", false, true, Stage::cancelling, JobOperation::morv, false, false, false},
      {"a parallel batch stopping, before the user's stop", false, true, Stage::cancelling, JobOperation::morv, true, false, true},
      {"the user's stop on its way", false, true, Stage::copying, JobOperation::morv, true, true, false},
  };
  for (const Case& c : cases) {
    // The flags are plain bools, so two swapped arguments would still compile; their order here
    // has to follow the function's own.
    EXPECT_EQ(startButtonEnabled(c.ready, c.running, c.stage, c.operation, c.parallel, c.cancelPending), c.enabled) << c.name;
  }
}

}  // namespace
}  // namespace morve::app::window
