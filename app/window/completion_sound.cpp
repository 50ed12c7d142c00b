/*
 * Decides which sound a finished run gets and plays it. The session holds at most one active run,
 * identified by its token, and turns that run's outcome into an action; the player carries the
 * action out, as a beep or as the chime read from the bundle. The chime plays on after the call
 * returns, so the player retains its sink and sample buffer until playback ends, another chime
 * replaces it or the player is destroyed. A chime that cannot play is logged and returned as
 * unavailable with its reason.
 */
#include "app/window/completion_sound.h"

#include <QApplication>
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QMediaDevices>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>

#include "platform/log.h"
#include "strings/localization.h"

namespace morve::app::window {

namespace {

const Logger& soundLog() {
  static const Logger log("com.brindlemoss.qel-dcp-morve", "CompletionSound");
  return log;
}

}  // namespace

std::optional<ProcessingCompletionRunKind> runKindFromRawValue(std::string_view raw) {
  if (raw == "createNew") return ProcessingCompletionRunKind::createNew;
  if (raw == "morv") return ProcessingCompletionRunKind::morv;
  return std::nullopt;
}

// Replaces any run still active, so an older run's token matches nothing from here on and its late
// finish makes no sound.
Uuid ProcessingCompletionSoundSession::begin(ProcessingCompletionRunKind kind, Uuid token) {
  activeRun_ = ActiveRun{token, kind};
  return token;
}

ProcessingCompletionSoundAction ProcessingCompletionSoundSession::finish(const Uuid& token,
                                                                         ProcessingCompletionOutcome outcome,
                                                                         bool soundEnabled) {
  if (!activeRun_ || activeRun_->token != token) return ProcessingCompletionSoundAction::none;
  switch (outcome) {
    case ProcessingCompletionOutcome::intermediate:
      // The run stays active, so its final outcome can still sound.
      return ProcessingCompletionSoundAction::none;
    case ProcessingCompletionOutcome::success:
      // Cleared even when sound is off, so a repeated finish with the same token gives none.
      activeRun_.reset();
      return soundEnabled ? ProcessingCompletionSoundAction::playSuccessChime : ProcessingCompletionSoundAction::none;
    case ProcessingCompletionOutcome::failure:
      activeRun_.reset();
      return soundEnabled ? ProcessingCompletionSoundAction::playFailureAlert : ProcessingCompletionSoundAction::none;
    case ProcessingCompletionOutcome::cancelled:
      activeRun_.reset();
      return ProcessingCompletionSoundAction::none;
  }
  return ProcessingCompletionSoundAction::none;
}

void ProcessingCompletionSoundSession::cancel(const Uuid& token) {
  if (activeRun_ && activeRun_->token == token) activeRun_.reset();
}

std::optional<Uuid> ProcessingCompletionSoundSession::activeToken() const {
  return activeRun_ ? std::optional<Uuid>(activeRun_->token) : std::nullopt;
}

std::optional<ProcessingCompletionRunKind> ProcessingCompletionSoundSession::activeKind() const {
  return activeRun_ ? std::optional<ProcessingCompletionRunKind>(activeRun_->kind) : std::nullopt;
}

// An empty function falls back to QApplication's beep, so perform can call beep_ without a check.
ProcessingCompletionSoundPlayer::ProcessingCompletionSoundPlayer(std::string bundle, Beep beep, QObject* parent)
    : QObject(parent), bundle_(std::move(bundle)), beep_(beep ? std::move(beep) : Beep([] { QApplication::beep(); })) {}

ProcessingCompletionSoundPlayer::~ProcessingCompletionSoundPlayer() { stopRetained(); }

// The shared player is not deleted, so its destructor does not run during static teardown, when
// Qt's application object may be gone.
ProcessingCompletionSoundPlayer& ProcessingCompletionSoundPlayer::shared() {
  // A function-local static: made once even when first uses race.
  static ProcessingCompletionSoundPlayer* player = new ProcessingCompletionSoundPlayer(resourceBundle());
  return *player;
}

std::string ProcessingCompletionSoundPlayer::chimePath() const {
  return (std::filesystem::path(bundle_) / "Contents" / "Resources" / successChimeResourceSubdirectory /
          (std::string(successChimeResourceName) + "." + successChimeResourceExtension))
      .string();
}

ProcessingCompletionSoundPlaybackResult ProcessingCompletionSoundPlayer::perform(ProcessingCompletionSoundAction action) {
  switch (action) {
    case ProcessingCompletionSoundAction::none:
      return {ProcessingCompletionSoundPlaybackResult::Kind::notRequested, {}};
    case ProcessingCompletionSoundAction::playSuccessChime:
      return playChime();
    case ProcessingCompletionSoundAction::playFailureAlert:
      // The beep reports nothing back, so it counts as started once called.
      beep_();
      return {ProcessingCompletionSoundPlaybackResult::Kind::started, {}};
  }
  return {ProcessingCompletionSoundPlaybackResult::Kind::notRequested, {}};
}

ProcessingCompletionSoundPlaybackResult ProcessingCompletionSoundPlayer::unavailable(const std::string& reason) const {
  soundLog().error(logFormatPrefix + reason);
  return ProcessingCompletionSoundPlaybackResult::unavailable(reason);
}

ProcessingCompletionSoundPlaybackResult ProcessingCompletionSoundPlayer::playChime() {
  const std::string path = bundle_.empty() ? std::string() : chimePath();
  std::error_code ignored;
  // The error_code overload makes a failed lookup read as a missing file instead of throwing.
  if (path.empty() || !std::filesystem::is_regular_file(path, ignored)) {
    return unavailable("completion_chime_resource_missing");
  }
  // The whole file is read in now, not played from the path later.
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::optional<PcmSound> sound = file.bad() ? std::nullopt : readAiff(bytes);
  if (!sound) return unavailable("completion_chime_resource_unreadable");

  // An earlier chime is stopped only once the new one is decoded: a missing or unreadable file
  // leaves it playing, a refused device does not.
  stopRetained();
  QAudioFormat format;
  format.setSampleRate(sound->sampleRate);
  format.setChannelCount(sound->channels);
  format.setSampleFormat(QAudioFormat::Int16);
  const QAudioDevice device = QMediaDevices::defaultAudioOutput();
  if (device.isNull() || !device.isFormatSupported(format)) return unavailable("completion_chime_playback_rejected");
  // The sink pulls from this buffer while it plays, so both must live past this call.
  auto* samples = new QBuffer(this);
  samples->setData(QByteArray::fromStdString(sound->littleEndianSamples));
  samples->open(QIODevice::ReadOnly);
  auto* sink = new QAudioSink(device, format, this);
  // Stored before start, because the state handler compares its sink with this field.
  retainedSuccessSound_ = sink;
  retainedSamples_ = samples;
  connect(sink, &QAudioSink::stateChanged, this, [this, sink](QAudio::State state) {
    // Only the retained chime is dropped when it ends; an older one was
    // already stopped.
    if ((state == QAudio::IdleState || state == QAudio::StoppedState) && sink == retainedSuccessSound_) {
      stopRetained();
    }
  });
  sink->start(samples);
  // The handler may already have run stopRetained during start; the sink is still valid here
  // because its deletion is deferred, and a second stopRetained finds nothing to do.
  if (sink->error() != QAudio::NoError || sink->state() == QAudio::StoppedState) {
    stopRetained();
    return unavailable("completion_chime_playback_rejected");
  }
  return {ProcessingCompletionSoundPlaybackResult::Kind::started, {}};
}

void ProcessingCompletionSoundPlayer::stopRetained() {
  QAudioSink* sink = std::exchange(retainedSuccessSound_, nullptr);
  QBuffer* samples = std::exchange(retainedSamples_, nullptr);
  if (sink != nullptr) {
    // Disconnected before stop, whose state change would otherwise call the handler again.
    sink->disconnect(this);
    sink->stop();
    // Deferred because this can run inside the sink's own stateChanged signal, where deleting it
    // at once would destroy the sender while it is still emitting.
    sink->deleteLater();
  }
  if (samples != nullptr) samples->deleteLater();
}

}  // namespace morve::app::window
