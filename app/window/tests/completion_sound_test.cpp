// The completion sound: the session's one decision per run, the chime file
// the build made, and the player's outcomes where the file is missing or
// unreadable and where there is no audio output (as on CI), each of which is
// one log line and never an error.
#include <QApplication>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/window/completion_sound.h"
#include "app/window/tests/window_fixture.h"
#include "platform/log.h"
#include "platform/testing/temporary_folder.h"

namespace morve::app::window {
namespace {

namespace fs = std::filesystem;
using Action = ProcessingCompletionSoundAction;
using Outcome = ProcessingCompletionOutcome;
using Result = ProcessingCompletionSoundPlaybackResult;

TEST(CompletionSoundSession, EachOutcomeDecidesTheSoundOnceAndEndsTheRunOrKeepsIt) {
  struct Case {
    Outcome outcome;
    bool soundEnabled;
    Action action;
    bool keepsRun;
  };
  const Case cases[] = {
      {Outcome::intermediate, true, Action::none, true},
      {Outcome::success, true, Action::playSuccessChime, false},
      {Outcome::success, false, Action::none, false},
      {Outcome::failure, true, Action::playFailureAlert, false},
      {Outcome::failure, false, Action::none, false},
      {Outcome::cancelled, true, Action::none, false},
  };
  for (const Case& c : cases) {
    ProcessingCompletionSoundSession session;
    const Uuid token = session.begin(ProcessingCompletionRunKind::morv);
    EXPECT_EQ(session.finish(token, c.outcome, c.soundEnabled), c.action) << static_cast<int>(c.outcome);
    EXPECT_EQ(session.isActive(), c.keepsRun) << static_cast<int>(c.outcome);
    // Whatever came first, a second success for the run plays only while
    // the run is still open.
    EXPECT_EQ(session.finish(token, Outcome::success, true), c.keepsRun ? Action::playSuccessChime : Action::none);
  }
}

TEST(CompletionSoundSession, OnlyTheActiveRunsTokenEndsIt) {
  ProcessingCompletionSoundSession session;
  EXPECT_EQ(session.finish(Uuid::random(), Outcome::success, true), Action::none);

  const Uuid first = session.begin(ProcessingCompletionRunKind::morv);
  EXPECT_EQ(session.finish(Uuid::random(), Outcome::success, true), Action::none);
  EXPECT_EQ(session.activeToken(), first);
  EXPECT_EQ(session.activeKind(), ProcessingCompletionRunKind::morv);

  // A new run replaces the old one, which then ends without a sound.
  const Uuid second = session.begin(ProcessingCompletionRunKind::createNew);
  EXPECT_EQ(session.finish(first, Outcome::failure, true), Action::none);
  session.cancel(first);
  EXPECT_EQ(session.activeToken(), second);
  session.cancel(second);
  EXPECT_FALSE(session.isActive());
  EXPECT_EQ(session.finish(second, Outcome::success, true), Action::none);
}

TEST(CompletionSoundSession, RunKindsComeFromTheirExactRawValues) {
  EXPECT_EQ(runKindFromRawValue("createNew"), ProcessingCompletionRunKind::createNew);
  EXPECT_EQ(runKindFromRawValue("morv"), ProcessingCompletionRunKind::morv);
  for (const char* other : {"createnew", "CreateNew", "MORV", "Morv", "", "mor", "create"}) {
    EXPECT_EQ(runKindFromRawValue(other), std::nullopt) << other;
  }
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file the build made is the generator's chime, and it reads back as
// a short mono sound.
TEST(CompletionChime, TheBuildsChimeIsAReadableAiff) {
  const std::string bytes = fileBytes(MORVE_TEST_COMPLETION_CHIME);
  EXPECT_EQ(bytes, completionChimeAiff());
  const std::optional<PcmSound> sound = readAiff(bytes);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->channels, 1);
  EXPECT_EQ(sound->sampleRate, 44100);
  EXPECT_EQ(sound->bitsPerSample, 16);
  const double seconds = static_cast<double>(sound->littleEndianSamples.size()) / 2 / sound->sampleRate;
  EXPECT_GT(seconds, 0.3);
  EXPECT_LT(seconds, 2.0);
  // Not silence: some sample reaches a tenth of full scale.
  int loudest = 0;
  for (std::size_t at = 0; at + 1 < sound->littleEndianSamples.size(); at += 2) {
    const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(sound->littleEndianSamples[at]) |
                                                  static_cast<unsigned char>(sound->littleEndianSamples[at + 1]) << 8);
    loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
  }
  EXPECT_GT(loudest, 3276);
}

TEST(CompletionChime, AFileThatIsNoWholeAiffGivesNoSound) {
  const std::string good = completionChimeAiff();
  std::string wrongForm = good;
  wrongForm.replace(8, 4, "AIFC");
  std::string overrun = good;
  overrun[7] = static_cast<char>(0x7F);  // the FORM runs past the file
  std::string stereoClaim = good;
  // COMM (at 12) says two channels: the samples then cover half the frames.
  stereoClaim[21] = 2;
  std::string noCommon = good;
  noCommon.replace(12, 4, "JUNK");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"empty", ""},
                        {"text", "not a sound file"},
                        {"AIFC form", wrongForm},
                        {"truncated", good.substr(0, good.size() / 2)},
                        {"overrunning form", overrun},
                        {"frames beyond the data", stereoClaim},
                        {"no COMM chunk", noCommon}};
  for (const Case& c : cases) EXPECT_EQ(readAiff(c.bytes), std::nullopt) << c.name;
}

// A bundle holding `chime` (or nothing) as its Sounds resource.
class ChimeBundle {
 public:
  explicit ChimeBundle(const std::optional<std::string>& chime) {
    if (!chime) return;
    const fs::path sounds = folder_.path() / "Contents" / "Resources" / "Sounds";
    fs::create_directories(sounds);
    std::ofstream(sounds / "QELDCPMorveCompletionChime.aiff", std::ios::binary) << *chime;
  }
  std::string path() const { return folder_.path().string(); }

 private:
  morve::testing::TemporaryFolder folder_{"morve-chime-bundle"};
};

TEST(CompletionSoundPlayer, AChimeThatCannotBePlayedIsOneLogLineAndNoAlertSound) {
  testing::offscreenApplication();
  struct Case {
    const char* name;
    std::optional<std::string> chime;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "completion_chime_resource_missing"},
      {"unreadable", std::string("FORM\0\0\0\4AIFF", 12), "completion_chime_resource_unreadable"},
  };
  for (const Case& c : cases) {
    const ChimeBundle bundle(c.chime);
    int beeps = 0;
    ProcessingCompletionSoundPlayer player(bundle.path(), [&] { ++beeps; });
    const LogCapture log;
    EXPECT_EQ(player.perform(Action::playSuccessChime), Result::unavailable(c.reason)) << c.name;
    EXPECT_EQ(log.messages(), std::vector<std::string>{"QEL DCP Morve completion sound unavailable: " + c.reason})
        << c.name;
    EXPECT_EQ(beeps, 0) << c.name;
    EXPECT_FALSE(player.chimePlaying()) << c.name;
  }
}

TEST(CompletionSoundPlayer, WithoutAnAudioOutputThePlaybackIsRejected) {
  testing::offscreenApplication();
  const ChimeBundle bundle(completionChimeAiff());
  int beeps = 0;
  ProcessingCompletionSoundPlayer player(bundle.path(), [&] { ++beeps; });
  const LogCapture log;
  EXPECT_EQ(player.perform(Action::none), Result{});
  EXPECT_TRUE(log.messages().empty());

  // The tests' application reaches no sound server, as on CI: the one
  // reason, logged once, and no alert sound in its place.
  EXPECT_EQ(player.perform(Action::playSuccessChime), Result::unavailable("completion_chime_playback_rejected"));
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"QEL DCP Morve completion sound unavailable: completion_chime_playback_rejected"});
  EXPECT_FALSE(player.chimePlaying());
  EXPECT_EQ(beeps, 0);
  EXPECT_EQ(player.perform(Action::playFailureAlert).kind, Result::Kind::started);
  EXPECT_EQ(beeps, 1);
}

}  // namespace
}  // namespace morve::app::window
