// Ambrel's main window: the preparation screen over the workspace model.
// It shows what the model publishes (the chosen DCPs, the drives, the
// confirmation, the rows of a run and its result) and changes the model
// only through its public operations and requests. Sheets are window-modal
// dialogs; the folder panel is Qt's own dialog so that tests can drive it.
#pragma once

#include <QDialog>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QUrl>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/model/canonical_workspace.h"
#include "app/system/product_update_controller.h"
#include "strings/localization.h"
#include "disk-listing/backing_disks.h"
#include "disk-listing/read_only_probe.h"
#include "app/window/completion_sheet.h"
#include "app/window/completion_sound.h"
#include "app/window/dcp_block.h"
#include "app/window/error_report_sheet.h"
#include "app/window/installed_documents.h"
#include "app/window/oven_glow.h"
#include "app/window/oven_lamp.h"
#include "app/window/oven_panel.h"
#include "app/window/oven_status.h"
#include "app/window/sheet_backdrop.h"
#include "app/window/oven_texts.h"
#include "app/window/preview_arguments.h"
#include "app/window/quit_delegate.h"
#include "app/window/result_notice_sheet.h"
#include "app/window/settings_form.h"
#include "app/window/source_media_sheet.h"
#include "app/window/summary_block.h"
#include "app/window/target_block.h"
#include "app/window/target_media_sheet.h"
#include "app/window/target_progress_area.h"
#include "app/window/window_records.h"
#include "platform/mount_watch.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace morve::app::window {

class PreparationWindow : public QMainWindow {
  Q_OBJECT

 public:
  struct Options {
    // The drives searched again every five seconds; tests search
    // themselves, so that every request the runner sees is one they expect.
    bool searchTimer = true;
    PreparationPreferences preferences = PreparationPreferences::load();
    // Plays the sound at a run's end; none: the application's shared one.
    ProcessingCompletionSoundPlayer* soundPlayer = nullptr;
    // Ends the application once a quit was granted.
    std::function<void()> terminate = [] { QCoreApplication::quit(); };
    // The update check; none: no check and no menu command.
    ProductUpdateController* updates = nullptr;
    // The desktop asks for less motion: the start button does not pulse.
    std::function<bool()> reduceMotion = [] { return !QApplication::isEffectEnabled(Qt::UI_General); };
    // Wall-clock seconds, for the oven panel's elapsed and remaining times.
    std::function<double()> wallClock = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    // Where a dropped location's disk is looked up.
    KernelFacts kernelFacts;
    // The application bundle; its folder holds the installed documents.
    std::string bundlePath = resourceBundle();
    // The read-only inspection of a chosen drive whose listed format does not
    // tell which file system it holds; it runs on a thread of its own. None:
    // the drive keeps its listed format.
    std::function<ReadOnlyInspection(const MediaItem&)> readOnlyInspection;
    // The mount table watched for volumes that come and go (the kernel's,
    // in Ambrel). Empty: none, so that a test sees only the requests it makes.
    std::string mountTablePath;
    // The process's arguments, the program's path first: the preview
    // options among them are applied once the selection may change.
    std::vector<std::string> arguments;
    // The first appearance reads the drives (and applies the preview
    // options) when the workspace is free, as at Ambrel's launch. Off: a
    // test sees only the requests it makes.
    bool launchOnAppear = false;
    // Opens a file or folder with the desktop's program for it; false when
    // none took it (a report is then shown inside the window).
    std::function<bool(const QUrl&)> openLocation = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  };

  PreparationWindow(CanonicalWorkspace& workspace, AlphaStrings strings, Options options);
  ~PreparationWindow() override;

  // The user's actions.
  void chooseDCP();
  void addFolders(const std::vector<std::string>& paths);
  void refreshMedia();
  // The 5-second re-search of the drives while targets are chosen; tests
  // fire it by hand.
  QTimer* mediaSearchTimer() const { return mediaSearchTimer_; }
  void searchMediaAgain();
  // The mount table is watched (Options::mountTablePath could be read).
  bool watchingVolumes() const { return volumeWatch_ != nullptr; }
  // The target media sheet: opened by the target button, its ticks added
  // once a fresh search has read the same drives again.
  void openTargetSheet();
  void addSelectedMedia();
  // Locations dropped on the target block: taken when the workspace may
  // observe a preparation; the drives are added once read again.
  bool acceptMediaDrop(const std::vector<std::string>& locations);
  QWidget* targetDropArea() const;
  QLabel* targetWarning() const { return targetBlock_->warning(); }
  TargetMediaSheet* targetSheet() const { return targetSheet_; }
  // The source media sheet: one disk with a Linux or unknown file system,
  // loaded by the runner once it is read again and matches its record.
  void openSourceSheet();
  void addSelectedSourceMedia();
  SourceMediaSheet* sourceSheet() const { return sourceSheet_; }
  void setTargetChosen(const std::string& serial, bool chosen);
  // The execution picker's press: the workspace takes it for this job.
  void setExecution(RunnerMessages::JobExecution execution);
  void startMorv();
  void askToStop(bool thenQuit);
  // The target block's Append and Back button: back to MORV at once, or into
  // APPEND once the user agrees in its alert, for one drive holding ext2 or
  // ext3 (preparation_window_append.cpp).
  void toggleAppend();
  void openSettings();
  // The Help menu's documents, and the alert that one is missing.
  void openDocument(InstalledDocument document);
  void openThirdPartyLicenses();
  QMessageBox* documentAlert() const { return documentAlert_; }
  void showAbout();
  // A target's own report, or the message that it cannot be opened.
  void openTargetReport(const std::string& serial);
  // Copies a target's report to a file the user chooses in a save panel.
  void saveTargetReport(const std::string& serial);
  QFileDialog* targetReportSavePanel() const { return targetReportSavePanel_; }
  void showMessage(const std::string& message);
  QMessageBox* messageAlert() const { return messageAlert_; }
  QMessageBox* aboutPanel() const { return aboutPanel_; }
  // The menu command: a check whose outcome is shown whatever it is.
  void checkForUpdates();
  // Shows an outcome of the update check (the controller's presenter).
  void showUpdateAlert(const ProductUpdateCheckResult& result);
  QMessageBox* updateAlert() const { return updateAlert_; }
  // The application's quit (the Quit command, the last window closed):
  // answered once the workspace has prepared for it.
  QuitDelegate::TerminateReply requestQuit();
  // The user's Quit (the menu, its shortcut, the window's close): a running
  // job is stopped first if the user agrees, and the application ends once
  // it has ended.
  void quitAsked();
  // Another start of the application asked for the main window.
  void handleReopen() { quitDelegate_.shouldHandleReopen(isVisible()); }

  // What the window shows, for tests and the screenshots.
  // The start button may start: the selection allows it and no start is
  // already on its way (preparation_window_start.cpp).
  bool ready() const;
  bool startInFlight() const;
  // The privileged service's refusal of a start, while it shows.
  QMessageBox* serviceAdmissionAlert() const { return serviceAlert_; }
  // A stop that does not wind down: the offer to force it, and the alert
  // once it was forced (preparation_window_stop.cpp).
  QMessageBox* stopWaitAlert() const { return stopWaitAlert_; }
  QMessageBox* finalStopAlert() const { return finalStopAlert_; }
  const std::vector<MediaItem>& candidates() const { return candidates_; }
  std::vector<std::string> targetSerials() const;
  std::vector<DCPRow> dcps() const;
  std::string currentSelectionIdentity() const;
  QFileDialog* folderPanel() const { return folderPanel_; }
  // The folder button was taken: its panel opens once its cleanup session is there.
  bool folderPanelPending() const { return panelPending_; }
  QDialog* confirmationSheet() const { return confirmationSheet_; }
  QDialog* completionSheet() const { return completionSheet_; }
  const SheetBackdrop* sheetBackdrop() const { return sheetBackdrop_; }
  // The multiple-target result notice shown now, if any.
  ResultNoticeSheet* resultNoticeSheet() const { return noticeSheet_; }
  // A failed target's notice, told by the error report of its failure.
  ErrorReportSheet* noticeReportSheet() const { return noticeReportSheet_; }
  // The failed operation's report, and a stopped run's notice, if shown.
  ErrorReportSheet* errorReportSheet() const { return reportSheet_; }
  // A report shown in the window, where no program opened it.
  QDialog* reportViewer() const { return reportViewer_; }
  QMessageBox* cancellationNotice() const { return cancellationAlert_; }
  SettingsForm* settingsForm() const { return settingsForm_; }
  const PreparationPreferences& preferences() const { return options_.preferences; }
  QPushButton* startButton() const { return ovenPanel_->startButton(); }
  // The oven panel's two lamps: preparation, and the start button's.
  const OvenLamp* prepLamp() const { return ovenPanel_->prepLamp(); }
  const OvenLamp* morvLamp() const { return ovenPanel_->startButton(); }
  QPushButton* folderButton() const { return dcpBlock_->folderButton(); }
  QPushButton* appendButton() const { return targetBlock_->appendButton(); }
  QMessageBox* appendAlert() const { return appendAlert_; }
  QLabel* targetMessage() const { return targetBlock_->message(); }
  // The chime's toggle in the oven panel, and the start button's glow.
  QToolButton* soundToggle() const { return ovenPanel_->soundToggle(); }
  const OvenGlow* startGlow() const { return ovenPanel_->glow(); }
  QWidget* dcpDropArea() const;
  QLabel* ovenTitle() const { return ovenPanel_->title(); }
  QLabel* ovenDetail() const { return ovenPanel_->detail(); }
  // The oven panel's status line as last shown, its bar, and the timer that
  // counts its elapsed seconds while one shows (tests tick it by hand).
  const OvenStatus& ovenStatusShown() const { return ovenStatus_; }
  QProgressBar* ovenProgressBar() const { return ovenPanel_->bar(); }
  QLabel* ovenStatusText() const { return ovenPanel_->statusText(); }
  QTimer* ovenStatusTimer() const { return ovenPanel_->statusTimer(); }
  void tickOvenStatus();
  QLabel* capacityLabel() const { return summaryBlock_->capacityValue(); }
  // A chosen drive's format as the window shows it: the read-only
  // inspection's answer, nothing while it runs, else the listed format.
  ShownFormat shownFormat(const std::string& serial) const;
  bool inspectingTarget(const std::string& serial) const { return targetLoading_.contains(serial); }
  const std::vector<QPushButton*>& completionReportButtons() const { return completionReportButtons_; }
  QAction* openSavedResultAction() const { return openSavedResultAction_; }
  QFileDialog* savedResultPanel() const { return savedResultPanel_; }
  // "Open Saved Result…": the open panel, then the result's completion sheet.
  void openSavedResult();
  QLabel* completionTitle() const { return completionTitle_; }
  // A chosen drive's status area inside its row; none with one drive.
  QWidget* progressRow(const std::string& serial) const;
  const QuitDelegate& quitDelegate() const { return quitDelegate_; }
  // What the last run's end played, when it asked for a sound.
  const std::optional<ProcessingCompletionSoundPlaybackResult>& lastSoundResult() const { return lastSoundResult_; }
  // Every text the window and its open sheets show, for the font check.
  QString shownText() const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildMenus();
  void showDocumentAlert(const std::string& title, const std::string& message);
  void openFolderPanel(std::shared_ptr<SourceCleanupPanelSession> session);
  QWidget* buildOvenPanel();
  QWidget* buildDCPBlock();
  QWidget* buildTargetBlock();
  QWidget* buildSummaryBlock();
  QWidget* buildTargetProgress(const MediaItem& item);
  void confirmTargetCancel(const std::string& serial);
  bool targetPreparingVerification(const CanonicalTargetProgress& row, const WorkspaceSnapshot& state) const;
  // A reported target's form; moves the target's phase clock.
  TargetProgressView targetProgressView(const CanonicalTargetProgress& row, const WorkspaceSnapshot& state);

  void scheduleRefresh();
  void refresh();
  void refreshDCPs(const WorkspaceSnapshot& state);
  void refreshTargets(const WorkspaceSnapshot& state);
  void refreshSummary(const WorkspaceSnapshot& state);
  void refreshOven(const WorkspaceSnapshot& state);
  // The status line's content now; the progress's start observed first.
  OvenStatus currentOvenStatus(const WorkspaceSnapshot& state, RoroMorvStage stage, bool preparingVerification);
  void observeProgressStart(const WorkspaceSnapshot& state);
  TargetSheetState targetSheetState() const;
  SourceSheetState sourceSheetState() const;
  void searchSourceMedia();
  void resolveSourceAddition(const Uuid& token, const MediaItem& chosen, const std::optional<MediaItem>& fresh);
  void tickMedia(const MediaItem& item, bool on);
  void closeTargetSheet();
  // Ticked drives (`selected`) or dropped locations, against a fresh read.
  void resolveTargetAddition(const Uuid& token, const std::optional<std::vector<MediaItem>>& selected,
                             const std::vector<std::string>& dropped, const std::vector<MediaItem>& fresh);
  void toggleCompletionSound();
  void refreshProgress(const WorkspaceSnapshot& state);
  void refreshSheets(const WorkspaceSnapshot& state);
  bool selectionAllowsStart() const;
  // Why a chosen selection cannot start, in words, where the window knows.
  std::optional<std::string> selectionRefusal(const WorkspaceSnapshot& state) const;
  std::string cancellationDetail(const std::string& said) const;
  std::optional<RoroMorvPresentedResult::Job> writtenJob(const WorkspaceSnapshot& state, const std::string& serial) const;
  void keepWrittenDescriptions(const WorkspaceSnapshot& state);
  bool startRulesHold(const WorkspaceSnapshot& state) const;
  bool volumeLabelValid() const;
  std::set<std::uint64_t> sourceRegistryIDs() const;
  void beginStart();
  void refreshServiceAdmissionAlert();
  using AlertResponse = CanonicalWorkspace::AlertResponse;
  // A window-modal warning whose `answer` gets the place of the button
  // pressed, or other when it was ended without one.
  QMessageBox* openPlacedAlert(const char* name, const std::string& title, const std::string& informative,
                               const std::vector<std::string>& buttonTitles,
                               std::function<void(QMessageBox*, AlertResponse)> answer);
  static void endPlacedAlert(QMessageBox* alert);
  void refreshStopAlerts();
  void saveServiceAdmissionReport();
  void showConfirmation();
  void showCompletion(const WorkspaceSnapshot& state);
  using CompletionButton = CompletionSheet::Report;
  void showCompletionSheet();
  std::optional<std::string> finishedRunReport() const;
  void openCompletionSheet(const std::string& title, const std::string& text, const std::vector<CompletionButton>& reports);
  void acknowledgeSingleSuccess();
  void refreshResultNotices();
  void refreshFailureReport();
  void refreshCancellationNotice();
  void showResultNotice(const CanonicalMultipleResultNotice& notice);
  void showFailedTargetReport(const CanonicalTargetNotice& notice, const RoroErrorDiagnosticReport& report);
  std::map<std::string, std::string> noticeTargetNames() const;
  void syncSelection();
  void refreshAppend(const WorkspaceSnapshot& state);
  std::string existingFilesystem() const;
  // The append drive's free space as the workspace presents it.
  std::string appendCapacityLine() const;
  void beginMorvSound();
  void finishMorvSound(ProcessingCompletionOutcome outcome);
  void observeRunEnd(const WorkspaceSnapshot& state);
  // Volumes came or went (preparation_window_volumes.cpp).
  void watchVolumes();
  void volumesChanged(const MountTableChange& change);
  // The launch's work once the workspace is free: the preview options,
  // the window's search of the drives and the workspace's own
  // (preparation_window_preview.cpp).
  void launchWork();
  void loadPreviewArguments();
  void applyPendingPreview();
  // One drive added as a target through the same check as the sheet's.
  void selectMedia(const MediaItem& item);
  // Targets the chosen sources forbid are chosen no more.
  void reconcileSourceAndMedia();
  // Whether every chosen source's identity can be told here: a folder
  // needs its observed location and the drive or network share it lies on.
  void syncSourceIdentity();
  // The same again, and the targets checked again, when the runner's
  // classification of the chosen sources changes under the same rows.
  void observeSourceClassifications();
  // The service's guidance shows in its own alert: the screen's message
  // goes and a stop asked for is no longer pending
  // (preparation_window_reactions.cpp).
  void serviceGuidanceShown();
  // A new diagnostic of the workspace is the screen's message, unless a
  // failure report or a recovery tells it, or it is the result's own.
  void observeDiagnostic(const WorkspaceSnapshot& state);

  // The read-only inspection of a drive just chosen, and its end
  // (preparation_window_inspection.cpp).
  void refreshCurrentFilesystem(const MediaItem& item);
  void finishTargetInspection(const std::string& token, const MediaItem& item, const ReadOnlyInspection& inspection);
  // A drive listed again with another identity or format loses its
  // inspection's answer.
  void forgetChangedInspections();
  void advanceInspectionClock();
  std::optional<AppendCapacityProbe> appendCapacityProbe(const std::string& serial) const;

  std::vector<MediaItem> chosenTargets() const;
  std::string targetName(const std::string& serial) const;
  // A report opened with the desktop's program, else shown in the window
  // with its place; "reportUnavailable" when it cannot be read.
  void showReportFile(const std::string& location);
  // A chosen drive the last listing no longer holds (pulled out).
  bool targetGone(const std::string& serial) const;
  // What a chosen drive's row says of its failure; empty for none.
  std::string targetFailureText(const std::string& serial) const;
  // Why drive `serial` failed, in the user's words; empty when not known.
  std::string failureCauseText(const std::string& serial) const;
  std::string batchResultText() const;
  // The drives that went away leave the selection once it is free again
  // (the run over and its result closed); until then they keep their rows.
  // True when one went.
  bool dropGoneTargets();

  CanonicalWorkspace& workspace_;
  AlphaStrings strings_;
  Options options_;
  bool refreshScheduled_ = false;

  std::vector<MediaItem> candidates_;
  bool mediaKnown_ = false;
  std::vector<std::string> targets_;
  // Each chosen drive as last listed, so that a drive pulled out during a
  // run keeps its row, its name and its result.
  std::map<std::string, MediaItem> chosenItems_;
  QPointer<QDialog> reportViewer_;
  std::optional<std::string> shownConfirmation_;
  std::optional<std::string> shownResult_;
  bool confirmationAnswered_ = false;

  QuitDelegate quitDelegate_;
  // The workspace let the application end: the close that the application's
  // quit sends every window is then taken, not answered with a second quit.
  bool quitGranted_ = false;
  // A quit waits for the stop it asked for to end the run.
  bool quitAfterRun_ = false;
  ProcessingCompletionSoundSession morvSoundSession_;
  std::optional<Uuid> morvSoundToken_;
  std::optional<ProcessingCompletionSoundPlaybackResult> lastSoundResult_;
  // What the run's end is told from, as last seen.
  std::string seenResult_;
  bool seenBusy_ = false;
  // The execution of the last run the window saw under way.
  std::optional<RunnerMessages::JobExecution> ranExecution_;
  std::optional<std::string> seenTerminalNotice_;
  long long seenAuthorizationCancellations_ = 0;
  long long seenSourceSelectionNotice_ = 0;
  long long seenServiceGuidance_ = 0;
  std::optional<std::string> seenDiagnostic_;
  std::vector<std::string> seenClassificationDigests_;
  bool seenStartupInspection_ = false;
  bool appeared_ = false;
  std::string labelFocusKey_;

  QPointer<QFileDialog> folderPanel_;
  QPointer<QFileDialog> targetReportSavePanel_;
  // The cleanup session is taking its baseline before the panel opens.
  bool panelPending_ = false;
  QPointer<QDialog> confirmationSheet_;
  QPointer<QDialog> completionSheet_;
  CanonicalMultipleResultPresentation multiplePresentation_;
  QPointer<ResultNoticeSheet> noticeSheet_;
  QPointer<ErrorReportSheet> noticeReportSheet_;
  std::string noticeReportID_;
  QPointer<ErrorReportSheet> reportSheet_;
  QPointer<QMessageBox> cancellationAlert_;
  QPointer<QMessageBox> serviceAlert_;
  QPointer<QMessageBox> stopWaitAlert_;
  std::string shownStopWaitToken_;
  QPointer<QMessageBox> finalStopAlert_;
  QPointer<QFileDialog> serviceReportPanel_;
  QPointer<TargetMediaSheet> targetSheet_;
  std::map<std::string, MediaItem> pendingMedia_;
  std::optional<std::string> mediaWarning_;
  QPointer<SourceMediaSheet> sourceSheet_;
  std::vector<MediaItem> sourceCandidates_;
  std::optional<MediaItem> pendingSource_;
  std::optional<std::string> sourceWarning_;
  bool searchingSources_ = false;
  long long sourceSearchGeneration_ = 0;
  QPointer<SettingsForm> settingsForm_;
  QPointer<QMessageBox> updateAlert_;
  QPointer<QMessageBox> documentAlert_;
  QPointer<QMessageBox> aboutPanel_;
  QPointer<QMessageBox> messageAlert_;
  QAction* checkUpdatesAction_ = nullptr;
  QLabel* completionTitle_ = nullptr;
  std::vector<QPushButton*> completionReportButtons_;
  QAction* openSavedResultAction_ = nullptr;
  QTimer* mediaSearchTimer_ = nullptr;
  QObject* volumeWatch_ = nullptr;
  bool previewLoaded_ = false;
  // Preview options waiting for the drives to be listed.
  std::optional<PreviewArguments> pendingPreview_;
  // The collision preview's folder: shown as a chosen DCP lying on the
  // drive `registryID`, never handed to the runner.
  struct PreviewDCP {
    DCPRow row;
    std::uint64_t registryID = 0;
  };
  std::optional<PreviewDCP> previewDCP_;
  QPointer<QFileDialog> savedResultPanel_;

  OvenPanel* ovenPanel_ = nullptr;
  SheetBackdrop* sheetBackdrop_ = nullptr;
  OvenStatus ovenStatus_;
  // When the shown phase began, and where the bytes of the current phase
  // were first seen moving (a new stage or reported phase starts it again).
  std::optional<runner_phase::Id> seenPhase_;
  std::optional<double> phaseStartedAt_;
  // Each target's phase and where the window first saw its bytes move, by
  // serial digest.
  std::map<std::string, std::pair<std::string, std::optional<ProgressPace>>> targetPhaseSeen_;
  std::optional<RoroMorvProgress> seenProgress_;
  std::optional<ProgressPace> progressPace_;
  // The user asked to stop and the run has not ended yet.
  bool cancelRequestPending_ = false;
  std::optional<std::string> runningFilesystem_;
  DCPBlock* dcpBlock_ = nullptr;
  TargetBlock* targetBlock_ = nullptr;
  QPointer<QMessageBox> appendAlert_;
  QLabel* summaryTitle_ = nullptr;
  SummaryBlock* summaryBlock_ = nullptr;
  QLineEdit* volumeLabel_ = nullptr;
  // By serial digest: the shown format and the record it was taken for, the
  // last inspection's answer, and when a running inspection began.
  std::map<std::string, std::pair<ShownFormat, MediaItem>> formats_;
  // By serial digest: the label a finished MORV wrote on the drive, shown
  // until a listing describes the drive otherwise than at the run's end.
  std::map<std::string, std::string> writtenVolumes_;
  // The results whose written description was taken, by drive and job.
  std::set<std::string> describedResults_;
  std::map<std::string, RoroProductProbeMetadata> targetInspections_;
  std::map<std::string, double> targetLoading_;
  // The inspection that owns a drive's loading entry: a drive chosen again
  // while an earlier inspection of it runs is the later one's.
  std::map<std::string, std::string> loadingToken_;
  // The time the inspections' answers are judged fresh at; the poll moves it.
  double inspectionClock_ = 0;
  // Declared last: joined before anything an inspection's end reaches goes.
  std::map<std::string, std::jthread> inspections_;
};

}  // namespace morve::app::window
