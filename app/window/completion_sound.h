// The sound at the end of a write run: the session that decides once per
// run what is played, the chime's sound file (an AIFF the build makes with
// our own generator, read back here), and the player that plays it through
// Qt Multimedia. A chime that cannot be played is logged, never shown.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/window/completion_chime.h"
#include "platform/uuid.h"

class QAudioSink;
class QBuffer;

namespace morve::app::window {

enum class ProcessingCompletionRunKind { createNew, morv };
// Exactly "createNew" and "morv"; any other text gives no kind.
std::optional<ProcessingCompletionRunKind> runKindFromRawValue(std::string_view raw);

enum class ProcessingCompletionOutcome { intermediate, success, failure, cancelled };
enum class ProcessingCompletionSoundAction { none, playSuccessChime, playFailureAlert };

// Remembers the one run in progress; a value the owner stores back.
class ProcessingCompletionSoundSession {
 public:
  struct ActiveRun {
    Uuid token;
    ProcessingCompletionRunKind kind;
    bool operator==(const ActiveRun&) const = default;
  };

  // The new run replaces any still active, which then ends silently.
  Uuid begin(ProcessingCompletionRunKind kind, Uuid token = Uuid::random());
  // The first ending outcome with the active run's token ends the run; any
  // other token, or no run, gives `none` and changes nothing.
  ProcessingCompletionSoundAction finish(const Uuid& token, ProcessingCompletionOutcome outcome, bool soundEnabled);
  void cancel(const Uuid& token);

  std::optional<Uuid> activeToken() const;
  std::optional<ProcessingCompletionRunKind> activeKind() const;
  bool isActive() const { return activeRun_.has_value(); }

 private:
  std::optional<ActiveRun> activeRun_;
};

struct ProcessingCompletionSoundPlaybackResult {
  enum class Kind { unavailable, notRequested, started };
  Kind kind = Kind::notRequested;
  std::string reason;  // only for `unavailable`

  static ProcessingCompletionSoundPlaybackResult unavailable(std::string reason) {
    return {Kind::unavailable, std::move(reason)};
  }
  bool operator==(const ProcessingCompletionSoundPlaybackResult&) const = default;
};

class ProcessingCompletionSoundPlayer : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* successChimeResourceName = "QELDCPMorveCompletionChime";
  static constexpr const char* successChimeResourceExtension = "aiff";
  static constexpr const char* successChimeResourceSubdirectory = "Sounds";
  static constexpr const char* logFormatPrefix = "QEL DCP Morve completion sound unavailable: ";

  // The system's alert sound.
  using Beep = std::function<void()>;

  // `bundle` holds Contents/Resources/Sounds/QELDCPMorveCompletionChime.aiff.
  explicit ProcessingCompletionSoundPlayer(std::string bundle, Beep beep = {}, QObject* parent = nullptr);
  ~ProcessingCompletionSoundPlayer() override;

  // The application's one player, over its own bundle.
  static ProcessingCompletionSoundPlayer& shared();

  ProcessingCompletionSoundPlaybackResult perform(ProcessingCompletionSoundAction action);

  std::string chimePath() const;
  bool chimePlaying() const { return retainedSuccessSound_ != nullptr; }

 private:
  ProcessingCompletionSoundPlaybackResult playChime();
  ProcessingCompletionSoundPlaybackResult unavailable(const std::string& reason) const;
  void stopRetained();

  std::string bundle_;
  Beep beep_;
  QAudioSink* retainedSuccessSound_ = nullptr;
  QBuffer* retainedSamples_ = nullptr;
};

}  // namespace morve::app::window
