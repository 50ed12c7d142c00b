#include "app/window/preparation_window.h"
#include "app/window/report_viewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QFileDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <tuple>

#include "app/model/preparation_timing.h"
#include "app/model/selection_rules.h"
#include "app/window/alert_text_width.h"
#include "app/window/confirmation_sheet.h"
#include "app/window/dropped_media.h"
#include "app/window/label_focus_release.h"
#include "app/window/target_progress_area.h"
#include "app/window/window_look.h"
#include "app/window/installed_documents.h"
#include "app-records/capacity_preview.h"
#include "app-records/error_report.h"
#include "app-records/oven_presentation.h"
#include "core/model/runner_phase.h"
#include "platform/bytes.h"
#include "platform/durable_file.h"
#include "platform/json_fields.h"

namespace morve::app::window {

namespace {

// The About panel's credits link names the notices, not a place.
const char* kLicenseLink = "morve-third-party-licenses";

}  // namespace

PreparationWindow::PreparationWindow(CanonicalWorkspace& workspace, AlphaStrings strings, Options options)
    : workspace_(workspace), strings_(std::move(strings)), options_(std::move(options)) {
  inspectionClock_ = options_.wallClock();
  setObjectName("morve-main");
  setWindowTitle(q("QEL DCP Morve v2"));
  setMinimumSize(720, 720);
  resize(760, 720);
  setPalette(darkPalette());
  // A widget under a style sheet takes the application's palette, not its
  // window's: without this the block titles and the oven's title are drawn
  // in the desktop's dark text on the dark screen.
  QApplication::setPalette(darkPalette());
  buildMenus();
  sheetBackdrop_ = new SheetBackdrop(this);

  auto* screen = new QWidget;
  auto* layout = new QVBoxLayout(screen);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  QWidget* ovenPanel = buildOvenPanel();
  layout->addWidget(ovenPanel);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* workflow = new QWidget;
  workflow->setObjectName("workflow");
  auto* blocks = new QVBoxLayout(workflow);
  blocks->setContentsMargins(19, 4, 19, 12);
  blocks->setSpacing(4);
  QWidget* dcpBlock = buildDCPBlock();
  QWidget* targetBlock = buildTargetBlock();
  blocks->addWidget(dcpBlock);
  blocks->addWidget(targetBlock);
  blocks->addWidget(buildSummaryBlock());
  blocks->addStretch(1);
  scroll->setWidget(workflow);
  auto* framed = new QWidget;
  auto* frameLayout = new QVBoxLayout(framed);
  frameLayout->setContentsMargins(24, 0, 24, 12);
  frameLayout->addWidget(scroll);
  layout->addWidget(framed, 1);
  setCentralWidget(screen);
  new LabelFocusRelease(volumeLabel_, {ovenPanel, dcpBlock, targetBlock}, {workflow}, this);

  connect(&workspace_, &CanonicalWorkspace::changed, this, &PreparationWindow::scheduleRefresh);
  // The Quit shortcut works over the window's sheets too, which hold the
  // keyboard while they show.
  qApp->installEventFilter(this);
  // The final stop alert's close button: the quit sequence then lets the
  // application go at once.
  connect(&workspace_, &CanonicalWorkspace::terminationRequested, this, [this] { requestQuit(); });
  // What ages with the clock (a drive's inspection) is looked at again on
  // the workspace's tick.
  connect(&workspace_, &CanonicalWorkspace::ticked, this, &PreparationWindow::advanceInspectionClock);
  mediaSearchTimer_ = new QTimer(this);
  mediaSearchTimer_->setInterval(5000);
  connect(mediaSearchTimer_, &QTimer::timeout, this, &PreparationWindow::searchMediaAgain);
  if (options_.searchTimer) mediaSearchTimer_->start();
  watchVolumes();
  workspace_.setFilesystem(options_.preferences.filesystem);
  quitDelegate_.attach(&workspace_, [this] {
    show();
    raise();
    activateWindow();
  });
  if (options_.updates != nullptr) options_.updates->checkAtLaunch([this] { return !workspace_.locked(); });
  seenAuthorizationCancellations_ = workspace_.authorizationCancellationRevision();
  seenSourceSelectionNotice_ = workspace_.sources().noticeRevision();
  seenServiceGuidance_ = workspace_.service().guidanceRevision();
  seenDiagnostic_ = workspace_.diagnostic();
  if (workspace_.terminalNotice()) seenTerminalNotice_ = workspace_.terminalNotice()->id;
  refresh();
}

PreparationWindow::~PreparationWindow() = default;

void PreparationWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu(q(strings_.t("menuFile")));
  QAction* choose = file->addAction(q(strings_.t("menuChooseDCP")), this, &PreparationWindow::chooseDCP);
  choose->setShortcut(QKeySequence::Open);
  file->addAction(q(strings_.t("menuRefreshMedia")), this, &PreparationWindow::refreshMedia);
  openSavedResultAction_ =
      file->addAction(q(strings_.t("openSavedMorvResult")), this, &PreparationWindow::openSavedResult);
  QAction* settings = file->addAction(q(strings_.v1("menuSettings")), this, &PreparationWindow::openSettings);
  settings->setShortcut(QKeySequence::Preferences);
  // The work folder can change only while nothing is selected or under way.
  QAction* storage = file->addAction(q(strings_.t("chooseWorkStorage") + "\u2026"), this,
                                     [this] { workspace_.chooseStorage(); });
  storage->setObjectName("chooseWorkStorage");
  connect(file, &QMenu::aboutToShow, storage, [this, storage] { storage->setEnabled(workspace_.storageChoosable()); });
  file->addSeparator();
  QAction* quit = file->addAction(q(strings_.t("menuQuit")), this, [this] { quitAsked(); });
  quit->setShortcut(QKeySequence::Quit);
  QMenu* help = menuBar()->addMenu(q(strings_.v1("menuHelp")));
  if (options_.updates != nullptr) {
    checkUpdatesAction_ = help->addAction(q(strings_.v1("menuCheckForUpdates")), this, &PreparationWindow::checkForUpdates);
  }
  help->addAction(q(strings_.t("menuAboutMorve")), this, &PreparationWindow::showAbout);
  help->addSeparator();
  help->addAction(q(strings_.v1("menuUserGuide")), this, [this] { openDocument(InstalledDocument::userGuide); });
  help->addAction(q(strings_.v1("menuQuickStart")), this, [this] { openDocument(InstalledDocument::quickStart); });
  help->addSeparator();
  help->addAction(q(strings_.t("menuThirdPartyLicenses")), this, &PreparationWindow::openThirdPartyLicenses);
  // The style draws a disabled item's text over a copy of it in the
  // palette's light colour; the dark palette keeps the desktop's white
  // there, which on the dark menu reads as a line run through the item
  // (the work folder's choice, off while anything is chosen).
  QPalette menus = darkPalette();
  menus.setColor(QPalette::Light, menus.color(QPalette::Base));
  for (QMenu* menu : {file, help}) menu->setPalette(menus);
}

// The screen's message line: one alert at a time, the newest message in
// it, window-modal so that the run's sheets and the poll go on meanwhile.
void PreparationWindow::showMessage(const std::string& message) {
  if (messageAlert_) {
    messageAlert_->setText(q(message));
    return;
  }
  auto* alert = new QMessageBox(QMessageBox::Warning, q("QEL DCP Morve v2"), q(message), QMessageBox::Ok, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName("messageAlert");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(darkPalette());
  alert->setWindowModality(Qt::WindowModal);
  messageAlert_ = alert;
  alert->open();
}

// The product's name and version, with the notices of other software used
// as the credits line's link.
void PreparationWindow::showAbout() {
  if (aboutPanel_) return aboutPanel_->raise();
  const std::string version = bundleShortVersion(options_.bundlePath);
  auto* panel = new QMessageBox(QMessageBox::Information, q(strings_.t("menuAboutMorve")),
                                q("QEL DCP Morve v2" + (version.empty() ? std::string() : " " + version)),
                                QMessageBox::Ok, this);
  keepAlertTextReadable(*panel);
  panel->setObjectName("aboutPanel");
  panel->setTextFormat(Qt::PlainText);
  panel->setInformativeText(QString("<a href=\"%1\">%2</a>")
                                .arg(kLicenseLink, q(strings_.t("menuThirdPartyLicenses")).toHtmlEscaped()));
  for (QLabel* label : panel->findChildren<QLabel*>()) {
    label->setOpenExternalLinks(false);
    connect(label, &QLabel::linkActivated, this, [this](const QString& link) {
      if (link == kLicenseLink) openThirdPartyLicenses();
    });
  }
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setPalette(darkPalette());
  aboutPanel_ = panel;
  panel->open();
}

// A document that is missing or that the desktop does not open says so.
void PreparationWindow::openDocument(InstalledDocument document) {
  const std::optional<std::string> file =
      installedDocument(document, options_.bundlePath, strings_.languageCode());
  if (file && QDesktopServices::openUrl(QUrl::fromLocalFile(q(*file)))) return;
  const bool guide = document == InstalledDocument::userGuide;
  showDocumentAlert(strings_.v1(guide ? "userGuideUnavailableTitle" : "quickStartUnavailableTitle"),
                    strings_.v1(guide ? "userGuideUnavailableMessage" : "quickStartUnavailableMessage"));
}

void PreparationWindow::openThirdPartyLicenses() {
  const std::optional<std::string> folder = licenseFolder(options_.bundlePath);
  if (folder && QDesktopServices::openUrl(QUrl::fromLocalFile(q(*folder)))) return;
  showDocumentAlert(strings_.t("thirdPartyLicensesMissingTitle"), strings_.t("thirdPartyLicensesMissingMessage"));
}

void PreparationWindow::showDocumentAlert(const std::string& title, const std::string& message) {
  auto* alert = new QMessageBox(QMessageBox::Warning, q("QEL DCP Morve v2"), q(title), QMessageBox::Ok, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName("documentAlert");
  alert->setInformativeText(q(message));
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(darkPalette());
  alert->setWindowModality(Qt::WindowModal);
  documentAlert_ = alert;
  alert->open();
}


QWidget* PreparationWindow::buildOvenPanel() {
  ovenPanel_ = new OvenPanel(strings_, {.start = [this] { startMorv(); },
                                        .toggleSound = [this] { toggleCompletionSound(); },
                                        .tick = [this] { tickOvenStatus(); }});
  return ovenPanel_;
}

QWidget* PreparationWindow::buildDCPBlock() {
  dcpBlock_ = new DCPBlock(strings_, {.chooseFolder = [this] { chooseDCP(); },
                                      .chooseSourceMedia = [this] { openSourceSheet(); },
                                      .dropFolders =
                                          [this](const std::vector<std::string>& paths) {
                                            // A drop while a request is in flight waits for it.
                                            if (workspace_.busy()) return false;
                                            addFolders(paths);
                                            return true;
                                          },
                                      .remove = [this](const std::string& id) {
                                        if (previewDCP_ && previewDCP_->row.id == id) {
                                          previewDCP_.reset();
                                          return scheduleRefresh();
                                        }
                                        workspace_.exclude(id);
                                      }});
  return dcpBlock_;
}

QWidget* PreparationWindow::buildTargetBlock() {
  targetBlock_ = new TargetBlock(
      strings_, {.dropMedia = [this](const std::vector<std::string>& paths) { return acceptMediaDrop(paths); },
                 .chooseTargets = [this] { openTargetSheet(); },
                 .toggleAppend = [this] { toggleAppend(); },
                 .chooseExecution = [this](RunnerMessages::JobExecution mode) { setExecution(mode); },
                 .remove =
                     [this](const std::string& serial) {
                       workspace_.invalidatePreparationObservation();
                       setTargetChosen(serial, false);
                     },
                 .progressArea = [this](const MediaItem& item) { return buildTargetProgress(item); }});
  return targetBlock_;
}

QWidget* PreparationWindow::buildSummaryBlock() {
  summaryBlock_ = new SummaryBlock(strings_);
  volumeLabel_ = summaryBlock_->volumeLabel();
  connect(volumeLabel_, &QLineEdit::textChanged, this, &PreparationWindow::scheduleRefresh);
  auto* summary = new QFrame;
  layOutBlock(summary, q(strings_.t("morvSummary")), nullptr, nullptr, summaryBlock_);
  summaryTitle_ = summary->findChild<QLabel*>("blockTitle");
  return summary;
}

QWidget* PreparationWindow::dcpDropArea() const { return dcpBlock_->dropArea(); }

QWidget* PreparationWindow::targetDropArea() const { return targetBlock_->dropArea(); }

// Actions --------------------------------------------------------------------

// The folder panel opens only once the workspace's cleanup session has its
// baseline; the panel tells the session every directory it shows or has
// selected, and the chosen folders are handed over only after the session
// has closed and the workspace still takes them.
void PreparationWindow::chooseDCP() {
  if (workspace_.locked() || workspace_.busy() || folderPanel_ || panelPending_) return;
  panelPending_ = true;
  QPointer<PreparationWindow> self(this);
  workspace_.beginSourceCleanupPanel([this, self](std::shared_ptr<SourceCleanupPanelSession> session) {
    if (!self) return;
    panelPending_ = false;
    if (!session) return;
    if (folderPanel_ || workspace_.quitting()) return workspace_.cancelSourceCleanupPanel();
    openFolderPanel(std::move(session));
  });
}

void PreparationWindow::openFolderPanel(std::shared_ptr<SourceCleanupPanelSession> session) {
  const std::shared_ptr<SourceCleanupPanelObserver> observer = SourceCleanupPanelObserver::of(session);
  auto* panel = new QFileDialog(this);
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setFileMode(QFileDialog::Directory);
  panel->setOption(QFileDialog::ShowDirsOnly, true);
  panel->setLabelText(QFileDialog::Accept, q(strings_.t("add")));
  panel->setWindowModality(Qt::WindowModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setObjectName("dcpPanel");
  panel->setPalette(darkPalette());
  const std::vector<DCPRow> chosen = dcps();
  if (!chosen.empty()) panel->setDirectory(q(std::filesystem::path(chosen.front().path).parent_path().string()));
  const auto observeFolder = [observer](const QString& path) {
    if (!path.isEmpty()) observer->observe(QUrl::fromLocalFile(path));
  };
  connect(panel, &QFileDialog::directoryEntered, this, observeFolder);
  connect(panel, &QFileDialog::currentChanged, this, observeFolder);
  connect(panel, &QFileDialog::finished, this, [this, panel, observer, session](int outcome) {
    if (folderPanel_ != panel) {
      observer->finish();
      workspace_.cancelSourceCleanupPanel();
      return;
    }
    const bool confirmed = outcome == QDialog::Accepted;
    std::vector<std::string> paths;
    QList<QUrl> selection;
    if (confirmed) {
      for (const QString& path : panel->selectedFiles()) {
        paths.push_back(path.toStdString());
        selection.push_back(QUrl::fromLocalFile(path));
      }
    }
    observer->selectionChanged(QUrl::fromLocalFile(panel->directory().absolutePath()), selection);
    observer->finish();
    folderPanel_ = nullptr;
    QPointer<PreparationWindow> self(this);
    workspace_.finishSourceCleanupPanel(session, [this, self, paths](bool mayAdd) {
      if (!self || !mayAdd || workspace_.quitting()) return;
      addFolders(paths);
    });
  });
  folderPanel_ = panel;
  observer->observe(QUrl::fromLocalFile(panel->directory().absolutePath()));
  panel->open();
}

void PreparationWindow::openSettings() {
  if (!settingsForm_) {
    settingsForm_ = new SettingsForm(
        strings_, [this] { return workspace_.locked(); },
        [this] { return workspace_.snapshot().operation; },
        [this] { return existingFilesystem(); },
        [this](const PreparationPreferences& stored) {
          options_.preferences = stored;
          if (!workspace_.busy()) workspace_.setFilesystem(stored.filesystem);
          // The workspace keeps the default mode for later jobs of several targets.
          if (stored.defaultMultipleTargetMode != workspace_.defaultMultipleTargetMode()) {
            workspace_.setDefaultMultipleTargetMode(stored.defaultMultipleTargetMode);
          }
          scheduleRefresh();
        },
        this);
    settingsForm_->setPalette(darkPalette());
    settingsForm_->setAttribute(Qt::WA_DeleteOnClose);
  }
  settingsForm_->refresh();
  settingsForm_->show();
  settingsForm_->raise();
}

void PreparationWindow::checkForUpdates() {
  if (options_.updates != nullptr) options_.updates->checkNow([this] { return !workspace_.locked(); });
}

void PreparationWindow::showUpdateAlert(const ProductUpdateCheckResult& result) {
  const ProductUpdateAlert shown = ProductUpdateUI::feedbackAlert(result, strings_);
  if (updateAlert_) updateAlert_->close();
  auto* alert = new QMessageBox(QMessageBox::Information, q("QEL DCP Morve v2"), q(shown.message), QMessageBox::NoButton, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName("updateAlert");
  alert->setInformativeText(q(shown.informative));
  std::vector<QAbstractButton*> buttons;
  for (const std::string& title : shown.buttons) {
    buttons.push_back(alert->addButton(q(title), buttons.empty() ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
  }
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(darkPalette());
  alert->setWindowModality(Qt::WindowModal);
  QAbstractButton* first = buttons.empty() ? nullptr : buttons.front();
  connect(alert, &QMessageBox::buttonClicked, this, [first, page = shown.pageURL](QAbstractButton* chosen) {
    // Only the built-in product page, in the default browser.
    if (chosen == first && !page.empty()) QDesktopServices::openUrl(QUrl(q(page)));
  });
  updateAlert_ = alert;
  alert->open();
}

void PreparationWindow::addFolders(const std::vector<std::string>& paths) {
  const std::vector<DCPRow> chosen = dcps();
  std::vector<std::string> added;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    const bool known = std::any_of(chosen.begin(), chosen.end(), [&](const DCPRow& row) { return row.path == path; });
    if (!known) added.push_back(path);
  }
  if (!added.empty()) workspace_.addFolderURLs(added);
}

void PreparationWindow::refreshMedia() {
  const auto span = std::make_shared<PreparationTiming::Span>(PreparationTiming::begin(PreparationTiming::Operation::diskEnumeration));
  workspace_.listMedia([this, span](const std::vector<RunnerMessages::MediaEntry>* listed) {
    if (listed == nullptr) return span->finish(PreparationTiming::Result::failed);
    candidates_ = mediaItems(*listed);
    span->finish(PreparationTiming::Result::completed, static_cast<long>(candidates_.size()));
    mediaKnown_ = true;
    // This listing's own request is still in flight while its answer is
    // read: only the other holds on the selection keep the old descriptions.
    if (!workspace_.sourceSelectionLocked() && !workspace_.targetSnapshotInProgress() &&
        !workspace_.sourcePanelCleanupInProgress()) {
      forgetChangedInspections();
    }
    for (const MediaItem& item : candidates_) {
      if (std::find(targets_.begin(), targets_.end(), item.serialSHA256) != targets_.end()) {
        chosenItems_[item.serialSHA256] = item;
      }
    }
    // A drive that went away is no target any more, once the selection is
    // free: a running job, or a result still shown, keeps its description,
    // and its failure is the drive's removal.
    for (const std::string& serial : targets_) {
      if (targetGone(serial) && (workspace_.busy() || workspace_.locked())) workspace_.targetRemovedDuringRun(serial);
    }
    dropGoneTargets();
    syncSelection();
    scheduleRefresh();
  });
}

void PreparationWindow::setTargetChosen(const std::string& serial, bool chosen) {
  // A locked selection keeps its drives, as its remove buttons are off; an
  // append's one drive stays chosen until the user goes back to MORV.
  if (workspace_.locked() || workspace_.busy() || workspace_.snapshot().append()) return;
  const bool present = std::find(targets_.begin(), targets_.end(), serial) != targets_.end();
  const bool known = std::any_of(candidates_.begin(), candidates_.end(),
                                 [&](const MediaItem& item) { return item.serialSHA256 == serial; });
  if (chosen && !present && known && targets_.size() < kTargetLimit) {
    targets_.push_back(serial);
    for (const MediaItem& item : candidates_) {
      if (item.serialSHA256 != serial) continue;
      chosenItems_[serial] = item;
      refreshCurrentFilesystem(item);
    }
  }
  if (!chosen && present) {
    std::erase(targets_, serial);
    chosenItems_.erase(serial);
    // Its fresher format was of the drive as chosen.
    formats_.erase(serial);
    writtenVolumes_.erase(serial);
  }
  syncSelection();
  scheduleRefresh();
}

void PreparationWindow::setExecution(RunnerMessages::JobExecution execution) {
  workspace_.selectExecutionForCurrentJob(execution);
  scheduleRefresh();
}

void PreparationWindow::syncSelection() {
  workspace_.setOrderedTargets(targets_);
  workspace_.setExistingFilesystem(existingFilesystem());
  workspace_.observeSelectionIdentity(currentSelectionIdentity());
  // A job that comes to have several targets starts in the user's default
  // mode, unless a mode was already chosen for it.
  workspace_.applyDefaultExecutionToTargets();
}

// The running job is stopped only when the user says so; a stop asked for by
// a quit ends the application once the run has ended.
void PreparationWindow::askToStop(bool thenQuit) {
  const char* title = thenQuit ? "quitDuringRunTitle" : "stopMorvTitle";
  auto* alert = new QMessageBox(QMessageBox::Warning, q(strings_.t(title)), q(strings_.t(title)), QMessageBox::NoButton,
                                this);
  keepAlertTextReadable(*alert);
  alert->setObjectName(thenQuit ? "quitStopQuestion" : "stopQuestion");
  const bool parallel = workspace_.snapshot().activeExecution == RunnerMessages::JobExecution::parallel;
  std::string informative = strings_.t(parallel ? "parallelCancelAllDetail" : "stopMorvMessage");
  if (thenQuit) informative += "\n\n" + strings_.t("quitDuringRunMessage");
  alert->setInformativeText(q(informative));
  alert->addButton(q(strings_.t("continue")), QMessageBox::RejectRole);
  QPushButton* stop = alert->addButton(q(strings_.t(thenQuit ? "stopAndQuit" : "stop")), QMessageBox::DestructiveRole);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(darkPalette());
  alert->setWindowModality(Qt::WindowModal);
  connect(alert, &QMessageBox::buttonClicked, this, [this, stop, thenQuit](QAbstractButton* chosen) {
    if (chosen != stop) return;
    if (thenQuit) quitAfterRun_ = true;
    // The run may have ended while the question was open.
    if (workspace_.busy()) {
      cancelRequestPending_ = true;
      workspace_.cancel();
    }
    scheduleRefresh();
  });
  alert->open();
}

void PreparationWindow::quitAsked() {
  if (quitAfterRun_) return showMessage(strings_.t("quitUnderWay"));
  if (workspace_.busy()) return askToStop(true);
  requestQuit();
}

void PreparationWindow::startMorv() {
  if (workspace_.busy()) return askToStop(false);
  // The stored default mode is to apply to a job after a finished one.
  workspace_.prepareExecutionPreferenceForNewJob();
  if (!ready()) return;
  // A label the drive cannot carry is told at the press; nothing is sent.
  if (!volumeLabelValid()) return showMessage(strings_.t("volumeLabelTooLong"));
  workspace_.setFilesystem(options_.preferences.filesystem);
  workspace_.setVolumeLabel(volumeLabel_->text().toStdString());
  confirmationAnswered_ = false;
  runningFilesystem_ = options_.preferences.filesystem;
  beginMorvSound();
  beginStart();
}

void PreparationWindow::beginMorvSound() {
  morvSoundToken_ = morvSoundSession_.begin(ProcessingCompletionRunKind::morv);
}

void PreparationWindow::finishMorvSound(ProcessingCompletionOutcome outcome) {
  if (!morvSoundToken_) return;
  const ProcessingCompletionSoundAction action =
      morvSoundSession_.finish(*morvSoundToken_, outcome, options_.preferences.playCompletionSound);
  morvSoundToken_.reset();
  ProcessingCompletionSoundPlayer& player =
      options_.soundPlayer != nullptr ? *options_.soundPlayer : ProcessingCompletionSoundPlayer::shared();
  const ProcessingCompletionSoundPlaybackResult result = player.perform(action);
  if (action != ProcessingCompletionSoundAction::none) lastSoundResult_ = result;
}

// The events that end a run, each seen once; the first one closes the run's
// sound and a later one for the same run finds no token.
void PreparationWindow::observeRunEnd(const WorkspaceSnapshot& state) {
  const bool busy = state.busy;
  const bool blocked = state.recoveryBlocked;
  const std::string result = state.resultWord();
  if (result != seenResult_) {
    seenResult_ = result;
    if (result == "COMPLETE" && !busy && !blocked) finishMorvSound(ProcessingCompletionOutcome::success);
  }
  const std::optional<RoroTerminalNotice>& notice = workspace_.terminalNotice();
  const std::optional<std::string> noticeID = notice ? std::optional<std::string>(notice->id) : std::nullopt;
  if (noticeID != seenTerminalNotice_) {
    seenTerminalNotice_ = noticeID;
    if (notice) {
      finishMorvSound(notice->kind == RoroTerminalNotice::Kind::failed ? ProcessingCompletionOutcome::failure
                                                                       : ProcessingCompletionOutcome::cancelled);
    }
  }
  if (seenBusy_ && !busy && workspace_.isMultipleTargetBatch() && !blocked && !result.empty() && result != "COMPLETE") {
    finishMorvSound(result == "CANCELLED" ? ProcessingCompletionOutcome::cancelled : ProcessingCompletionOutcome::failure);
  }
  seenBusy_ = busy;
  if (quitAfterRun_ && !busy) {
    quitAfterRun_ = false;
    QTimer::singleShot(0, this, [this] { requestQuit(); });
  }
  // The user cancelled at the authorization prompt: nothing was written,
  // the screen is back to choosing and the drives are read again.
  if (workspace_.authorizationCancellationRevision() != seenAuthorizationCancellations_) {
    seenAuthorizationCancellations_ = workspace_.authorizationCancellationRevision();
    cancelRequestPending_ = false;
    finishMorvSound(ProcessingCompletionOutcome::cancelled);
    refreshMedia();
  }
}

QuitDelegate::TerminateReply PreparationWindow::requestQuit() {
  // A quit while one is under way starts nothing new, but is answered: the
  // first one is stopping the run and ends the application when it can.
  if (quitDelegate_.waiting()) showMessage(strings_.t("quitUnderWay"));
  return quitDelegate_.shouldTerminate([this](bool mayEnd) {
    if (!mayEnd) return;
    quitGranted_ = true;
    options_.terminate();
  });
}

// Reading the model ------------------------------------------------------------

std::vector<DCPRow> PreparationWindow::dcps() const {
  std::vector<DCPRow> rows = dcpRows(workspace_.snapshot().items);
  if (previewDCP_) rows.push_back(previewDCP_->row);
  return rows;
}

std::vector<std::string> PreparationWindow::targetSerials() const { return targets_; }

std::string PreparationWindow::currentSelectionIdentity() const { return selectionIdentity(dcps(), targets_); }

std::vector<MediaItem> PreparationWindow::chosenTargets() const {
  std::vector<MediaItem> chosen;
  for (const std::string& serial : targets_) {
    const auto listed = std::find_if(candidates_.begin(), candidates_.end(),
                                     [&](const MediaItem& item) { return item.serialSHA256 == serial; });
    if (listed != candidates_.end()) {
      chosen.push_back(*listed);
    } else if (const auto known = chosenItems_.find(serial); known != chosenItems_.end()) {
      chosen.push_back(known->second);
    }
  }
  return chosen;
}

std::string PreparationWindow::targetName(const std::string& serial) const {
  for (const MediaItem& item : chosenTargets()) {
    if (item.serialSHA256 == serial) return driveTitle(item);
  }
  for (const MediaItem& item : candidates_) {
    if (item.serialSHA256 == serial) return driveTitle(item);
  }
  return serial.substr(0, 12);
}

namespace {

// A removed drive's row says what was proven of it before it went.
std::string_view removedRowKey(std::string_view removal) {
  if (removal == kTargetRemovedVerifiedKey) return "targetRemovedVerifiedFailure";
  if (removal == kTargetRemovedUnverifiedKey) return "targetRemovedUnverifiedFailure";
  return "targetRemovedFailure";
}

}  // namespace

std::string PreparationWindow::targetFailureText(const std::string& serial) const {
  if (targetGone(serial)) return strings_.t(removedRowKey(workspace_.removedTargetKey(serial)));
  const std::optional<TargetFailureCause> cause = workspace_.failureCauseOf(serial);
  return cause ? strings_.t(cause->key) : std::string();
}

std::string PreparationWindow::failureCauseText(const std::string& serial) const {
  if (targetGone(serial)) return strings_.t(workspace_.removedTargetKey(serial));
  if (const std::optional<TargetFailureCause> cause = workspace_.failureCauseOf(serial)) return strings_.t(cause->key);
  const auto row = workspace_.run().targetRows().find(serial);
  if (row == workspace_.run().targetRows().end() || row->second.displayedDiagnostic().empty()) return {};
  return strings_.displayDiagnostic(RoroErrorDiagnosticReport::redact(row->second.displayedDiagnostic(), false));
}

// What the finished batch did to each of its drives, for the panel's header.
std::string PreparationWindow::batchResultText() const {
  const std::optional<RoroMorvPresentedResult>& presented = workspace_.reports().presented();
  const TargetRows& rows = workspace_.run().targetRows();
  std::vector<BatchDriveOutcome> drives;
  for (const std::string& serial : workspace_.resultTargetIDs()) {
    const auto row = rows.find(serial);
    if (row == rows.end()) continue;
    BatchDriveOutcome drive{.name = targetName(serial), .state = row->second.state};
    if (drive.state == "FAILED") drive.cause = failureCauseText(serial);
    const auto operation = row->second.binding.find("operationId");
    if (presented && operation != row->second.binding.end()) drive.job = presentedJob(*presented, operation->second);
    drives.push_back(std::move(drive));
  }
  const auto sourceBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totalBytes(dcps())));
  return batchResultDetail(drives, sourceBytes, strings_);
}

bool PreparationWindow::targetGone(const std::string& serial) const {
  return mediaKnown_ && std::none_of(candidates_.begin(), candidates_.end(),
                                     [&](const MediaItem& item) { return item.serialSHA256 == serial; });
}

bool PreparationWindow::dropGoneTargets() {
  if (workspace_.locked() || workspace_.busy()) return false;
  const std::size_t before = targets_.size();
  // A drive the last run lost keeps its red row, with its cause, until the
  // user removes it or starts again.
  std::erase_if(targets_, [&](const std::string& serial) { return targetGone(serial) && !workspace_.targetRemoved(serial); });
  std::erase_if(chosenItems_, [&](const auto& entry) {
    return std::find(targets_.begin(), targets_.end(), entry.first) == targets_.end();
  });
  return targets_.size() != before;
}

bool PreparationWindow::volumeLabelValid() const { return isValidVolumeLabel(volumeLabel_->text().toStdString()); }

bool PreparationWindow::selectionAllowsStart() const {
  const WorkspaceSnapshot state = workspace_.snapshot();
  if (state.busy || state.requesting || workspace_.gesturesQueued()) return false;
  if (state.recoveryBlocked) return false;
  const std::size_t count = targets_.size();
  if (count < 1 || count > kTargetLimit) return false;
  if (!CanonicalSelectionRules::permitsExecution(workspace_.selectedExecution(), state.operation, count)) {
    return false;
  }
  if (dcps().empty() || !workspace_.sourceClassificationReady()) return false;
  // A drive still being read may turn out to hold something else.
  if (!targetLoading_.empty()) return false;
  if (!startRulesHold(state)) return false;
  return enoughCapacity(state.items, chosenTargets(), options_.preferences.filesystem, state.operation);
}

std::optional<std::string> PreparationWindow::selectionRefusal(const WorkspaceSnapshot& state) const {
  for (const std::string& serial : targets_) {
    if (targetGone(serial) && workspace_.targetRemoved(serial)) {
      return strings_.t(workspace_.removedTargetKey(serial)) + "\n" + targetName(serial);
    }
  }
  if (dcps().size() > 1) return strings_.t(state.append() ? "appendOneDcpDetail" : "morvOneDcpDetail");
  if (dcps().empty() || targets_.empty() || !workspace_.sourceClassificationReady()) return std::nullopt;
  const std::optional<std::string_view> key =
      capacityRefusalKey(state.items, chosenTargets(), options_.preferences.filesystem, state.operation);
  if (key) return strings_.t(*key);
  return std::nullopt;
}

void PreparationWindow::scheduleRefresh() {
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshScheduled_ = false;
    refresh();
  });
}

void PreparationWindow::refresh() {
  if (dropGoneTargets()) syncSelection();
  const WorkspaceSnapshot state = workspace_.snapshot();
  refreshDCPs(state);
  refreshTargets(state);
  refreshSummary(state);
  refreshOven(state);
  refreshProgress(state);
  refreshSheets(state);
  observeRunEnd(state);
  // The label field lets go of the keyboard when the sources, the first
  // target or the run's stage change under it.
  std::string focusKey = std::to_string(static_cast<int>(stageOf(state)));
  for (const DCPRow& row : dcps()) focusKey += "|" + row.path;
  focusKey += "|" + (targets_.empty() ? std::string() : targets_.front());
  if (focusKey != labelFocusKey_) {
    labelFocusKey_ = focusKey;
    volumeLabel_->clearFocus();
  }
  // The drives read while the start-up inspection held the workspace may
  // be stale: once it ends they are read again.
  const bool inspecting = workspace_.service().startupInspectionInProgress();
  if (seenStartupInspection_ && !inspecting && !workspace_.locked()) launchWork();
  seenStartupInspection_ = inspecting;
  // Preview options that name a drive wait for its listing and a free workspace.
  if (pendingPreview_ && mediaKnown_ && !workspace_.gesturesQueued() && !workspace_.locked()) applyPendingPreview();
  observeDiagnostic(state);
  if (workspace_.service().guidanceRevision() != seenServiceGuidance_) {
    seenServiceGuidance_ = workspace_.service().guidanceRevision();
    serviceGuidanceShown();
  }
  // A folder the runner already holds under another name is told once.
  if (workspace_.sources().noticeRevision() != seenSourceSelectionNotice_) {
    seenSourceSelectionNotice_ = workspace_.sources().noticeRevision();
    showMessage(strings_.t("sourceSelectionPossibleDuplicate"));
  }
  if (checkUpdatesAction_ != nullptr) checkUpdatesAction_->setEnabled(!workspace_.locked());
  openSavedResultAction_->setEnabled(!workspace_.locked());
  // An outcome held back while the selection was locked shows now.
  if (options_.updates != nullptr && !workspace_.locked()) options_.updates->presentPendingIfIdle();
  if (settingsForm_ && settingsForm_->isVisible()) settingsForm_->refresh();
}

void PreparationWindow::refreshDCPs(const WorkspaceSnapshot& state) {
  if (sourceSheet_ && sourceSheet_->isVisible()) sourceSheet_->refresh(sourceSheetState());
  const bool changed = dcpBlock_->present(
      {.rows = dcps(), .locked = state.busy || state.requesting, .sourceMediaAllowed = !workspace_.locked()});
  if (changed) {
    syncSourceIdentity();
    reconcileSourceAndMedia();
    // The selection now names other sources.
    if (!workspace_.busy()) workspace_.observeSelectionIdentity(currentSelectionIdentity());
  }
  observeSourceClassifications();
}

namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

void PreparationWindow::refreshTargets(const WorkspaceSnapshot& state) {
  keepWrittenDescriptions(state);
  TargetBlockState shown{.chosen = targets_.size(),
                         .targetButtonEnabled = !workspace_.locked() && !state.append() && !workspace_.gesturesQueued(),
                         .editable = !workspace_.locked(),
                         .observing = workspace_.targetWatch().observationInProgress(),
                         .closedBatch = workspace_.closedBatchResult(),
                         .warning = mediaWarning_};
  for (MediaItem item : chosenTargets()) {
    const ShownFormat format = shownFormat(item.serialSHA256);
    if (const auto written = writtenVolumes_.find(item.serialSHA256); written != writtenVolumes_.end()) {
      item.volume = written->second;
    }
    shown.rows.push_back({.item = item,
                          .format = localizedFormat(format, strings_),
                          .description = targetRowDescription(item, format, strings_),
                          .unavailable = workspace_.targetWatch().unavailable().contains(item.serialSHA256),
                          .failure = targetFailureText(item.serialSHA256)});
  }
  // After a finished job the next one takes the default mode, unless one is
  // chosen for it: the picker shows the mode the next start will use.
  shown.execution =
      workspace_.nextJobExecutionDefaultPending() ? workspace_.defaultMultipleTargetMode() : workspace_.execution();
  // While a run or its batch's summary shows, the picker shows the mode it
  // ran in; once the summary is closed, the next job's.
  if (state.busy) ranExecution_ = state.activeExecution;
  if ((state.busy || workspace_.batchSummary()) && ranExecution_) shown.execution = *ranExecution_;
  shown.executionShown = targets_.size() >= 2 && state.operation == RunnerMessages::JobOperation::morv;
  shown.hint = executionHint(shown.execution, targets_.size(), workspace_.sources().parallelEligible());
  targetBlock_->present(shown);
  refreshAppend(state);
  if (targetSheet_ && targetSheet_->isVisible()) targetSheet_->refresh(targetSheetState());
}

// The shown MORV result's record of the drive `serial`, for a drive it
// formatted.
std::optional<RoroMorvPresentedResult::Job> PreparationWindow::writtenJob(const WorkspaceSnapshot& state,
                                                                           const std::string& serial) const {
  const std::optional<RoroMorvPresentedResult>& presented = workspace_.reports().presented();
  if (state.busy || !state.lastResult || !presented || state.append()) return std::nullopt;
  std::string operation;
  for (const auto& [row, progress] : workspace_.run().targetRows()) {
    if (const auto found = progress.binding.find("operationId"); progress.serialSHA256 == serial && found != progress.binding.end()) {
      operation = found->second;
    }
  }
  // A one-drive run has no target rows: its one job wrote its one drive.
  if (operation.empty() && targets_.size() != 1) return std::nullopt;
  const std::optional<RoroMorvPresentedResult::Job> job = presentedJob(*presented, operation);
  if (job && job->formatResult == "PASS") return job;
  return std::nullopt;
}

// A drive the shown result formatted holds what the run wrote: its file
// system and label describe it (its row, the append it now allows, the
// erase sheet's current file system) from the result on. The listing read
// just before may still say what it held before the run, so the written
// description stands until a listing describes the drive otherwise than the
// record kept with it here; the free space an earlier inspection saw is of
// the old volume and goes.
void PreparationWindow::keepWrittenDescriptions(const WorkspaceSnapshot& state) {
  bool changed = false;
  for (const MediaItem& item : chosenTargets()) {
    const std::optional<RoroMorvPresentedResult::Job> written = writtenJob(state, item.serialSHA256);
    if (!written || written->filesystem.empty()) continue;
    const ShownFormat format = MediaFormat::fileSystem(lowerCase(written->filesystem));
    // The label the run gave the volume: the one typed, or the default the
    // runner writes for an empty field.
    const std::string label = written->volumeLabel && !written->volumeLabel->empty()
                                  ? *written->volumeLabel
                                  : std::string(RunnerMessages::JobSpec::kDefaultVolumeLabel);
    // Taken once per result: a later listing that describes the drive
    // otherwise is believed over it while the result still shows.
    if (!describedResults_.insert(item.serialSHA256 + "|" + written->operationId + "|" + written->completedAt).second) {
      continue;
    }
    formats_[item.serialSHA256] = {format, item};
    writtenVolumes_[item.serialSHA256] = label;
    targetInspections_.erase(item.serialSHA256);
    changed = true;
  }
  if (changed) syncSelection();
}

// The source media sheet ----------------------------------------------------------

SourceSheetState PreparationWindow::sourceSheetState() const {
  SourceSheetState state;
  state.candidates = sourceCandidates_;
  state.pending = pendingSource_;
  state.searching = searchingSources_;
  state.locked = workspace_.locked() || workspace_.targetWatch().observationInProgress();
  state.targets = targets_;
  state.sourceSerials = workspace_.sources().serials();
  state.warning = sourceWarning_;
  return state;
}

void PreparationWindow::openSourceSheet() {
  if (workspace_.locked()) return;
  pendingSource_.reset();
  sourceWarning_.reset();
  searchSourceMedia();
  if (!sourceSheet_) {
    SourceMediaSheet::Actions actions;
    actions.tick = [this](const MediaItem& item, bool on) {
      pendingSource_ = on ? std::optional<MediaItem>(item) : std::nullopt;
      scheduleRefresh();
    };
    actions.rescan = [this] {
      pendingSource_.reset();
      searchSourceMedia();
      scheduleRefresh();
    };
    actions.close = [this] {
      pendingSource_.reset();
      if (sourceSheet_) sourceSheet_->done(QDialog::Rejected);
      scheduleRefresh();
    };
    actions.add = [this] { addSelectedSourceMedia(); };
    auto* sheet = new SourceMediaSheet(strings_, std::move(actions), this);
    sheet->setPalette(darkPalette());
    for (QPushButton* button : sheet->findChildren<QPushButton*>()) button->setStyleSheet(kButtonStyle);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sourceSheet_ = sheet;
  }
  sourceSheet_->refresh(sourceSheetState());
  sourceSheet_->open();
}

// One search at a time; a search that saw the drives change under it starts
// again, and only the latest search's list is kept.
void PreparationWindow::searchSourceMedia() {
  if (searchingSources_) return;
  const std::uint64_t epoch = workspace_.targetWatch().epoch();
  const long long generation = ++sourceSearchGeneration_;
  sourceCandidates_.clear();
  searchingSources_ = true;
  workspace_.listMedia([this, epoch, generation](const std::vector<RunnerMessages::MediaEntry>* listed) {
    if (generation != sourceSearchGeneration_) return;
    searchingSources_ = false;
    if (workspace_.targetWatch().epoch() != epoch) return searchSourceMedia();
    sourceCandidates_ = sourceCandidates(listedMedia(listed));
    scheduleRefresh();
  });
}

void PreparationWindow::addSelectedSourceMedia() {
  if (!mayAddSource(sourceSheetState())) return;
  const MediaItem chosen = *pendingSource_;
  const std::optional<Uuid> token = workspace_.beginPreparationObservation();
  if (!token) return;
  scheduleRefresh();
  workspace_.listMedia([this, chosen, token = *token](const std::vector<RunnerMessages::MediaEntry>* listed) {
    std::optional<MediaItem> fresh;
    for (const MediaItem& item : listedMedia(listed)) {
      if (item.wholeDisk == chosen.wholeDisk) fresh = item;
    }
    // The observation ends once the reply's request is through.
    QTimer::singleShot(0, this, [this, chosen, token, fresh] { resolveSourceAddition(token, chosen, fresh); });
  });
}

void PreparationWindow::resolveSourceAddition(const Uuid& token, const MediaItem& chosen,
                                              const std::optional<MediaItem>& fresh) {
  const bool current = workspace_.finishPreparationObservation(token);
  if (!current || pendingSource_ != chosen) return refreshMedia();
  const std::optional<RunnerMessages::MediaEntry> record = sourceRecord(chosen, fresh, sourceSheetState(), workspace_.media());
  if (!record) {
    sourceWarning_ = strings_.t("mediaRefreshFailed");
    scheduleRefresh();
    return refreshMedia();
  }
  pendingSource_.reset();
  if (sourceSheet_) sourceSheet_->done(QDialog::Accepted);
  workspace_.loadSource(*record);
  refreshMedia();
}

// The target media sheet ----------------------------------------------------------

// The whole media that hold a chosen folder: a drive among them holds a
// source even when the runner did not name its serial.
std::set<std::uint64_t> PreparationWindow::sourceRegistryIDs() const {
  std::set<std::uint64_t> media;
  for (const RunnerMessages::SourceItem& item : workspace_.snapshot().items) {
    if (const std::string* path = item.folderPath()) media.merge(workspace_.wholeMediaHolding(*path));
  }
  if (previewDCP_) media.insert(previewDCP_->registryID);
  return media;
}

// While targets are chosen the drives are read again now and then, so an
// unplugged target shows as gone; a search still on its way is not doubled.
void PreparationWindow::searchMediaAgain() {
  if (targets_.empty() || workspace_.locked() || workspace_.targetWatch().observationInProgress()) return;
  if (!workspace_.mediaListingQueued() && !workspace_.requesting()) refreshMedia();
}

TargetSheetState PreparationWindow::targetSheetState() const {
  TargetSheetState state;
  state.candidates = candidates_;
  const std::set<std::string>& sources = workspace_.sources().serials();
  const std::set<std::uint64_t> sourceMedia = sourceRegistryIDs();
  for (const MediaItem& item : candidates_) {
    const bool holdsSource = item.mediaRegistryID && !permitsTarget(sourceMedia, *item.mediaRegistryID);
    if (!sources.contains(item.serialSHA256) && !holdsSource) state.eligible.push_back(item);
  }
  state.targets = targets_;
  state.pending = pendingMedia_;
  state.searching = !mediaKnown_;
  state.observing = workspace_.targetWatch().observationInProgress();
  state.locked = workspace_.locked() || workspace_.gesturesQueued();
  state.operation = workspace_.snapshot().operation;
  state.sourceSerials = sources;
  state.warning = mediaWarning_;
  return state;
}

void PreparationWindow::openTargetSheet() {
  if (workspace_.locked() || workspace_.snapshot().append()) return;
  pendingMedia_.clear();
  mediaWarning_.reset();
  refreshMedia();
  if (!targetSheet_) {
    TargetMediaSheet::Actions actions;
    actions.tick = [this](const MediaItem& item, bool on) { tickMedia(item, on); };
    actions.rescan = [this] { refreshMedia(); };
    actions.close = [this] { closeTargetSheet(); };
    actions.add = [this] { addSelectedMedia(); };
    auto* sheet = new TargetMediaSheet(strings_, std::move(actions), this);
    sheet->setPalette(darkPalette());
    for (QPushButton* button : sheet->findChildren<QPushButton*>()) button->setStyleSheet(kButtonStyle);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    targetSheet_ = sheet;
  }
  targetSheet_->refresh(targetSheetState());
  targetSheet_->open();
}

void PreparationWindow::tickMedia(const MediaItem& item, bool on) {
  workspace_.invalidatePreparationObservation();
  if (on) {
    pendingMedia_[item.serialSHA256] = item;
  } else {
    pendingMedia_.erase(item.serialSHA256);
  }
  scheduleRefresh();
}

void PreparationWindow::closeTargetSheet() {
  workspace_.invalidatePreparationObservation();
  pendingMedia_.clear();
  if (targetSheet_) targetSheet_->done(QDialog::Rejected);
  scheduleRefresh();
}

// The ticked drives are read again by a fresh search and added only when
// they are still the same drives, in the same order, and the rules allow
// them all.
void PreparationWindow::addSelectedMedia() {
  const TargetSheetState state = targetSheetState();
  if (!mayAddPending(state)) return;
  const std::vector<MediaItem> selected = pendingInOrder(state);
  const std::optional<Uuid> token = workspace_.beginPreparationObservation();
  if (!token) return;
  scheduleRefresh();
  workspace_.listMedia([this, selected, token = *token](const std::vector<RunnerMessages::MediaEntry>* listed) {
    const std::vector<MediaItem> fresh = listedMedia(listed);
    // The observation ends once the reply's request is through.
    QTimer::singleShot(0, this, [this, selected, token, fresh] { resolveTargetAddition(token, selected, {}, fresh); });
  });
}

bool PreparationWindow::acceptMediaDrop(const std::vector<std::string>& locations) {
  if (locations.empty() || workspace_.locked()) return false;
  if (workspace_.snapshot().append()) return false;
  const std::optional<Uuid> token = workspace_.beginPreparationObservation();
  if (!token) return false;
  scheduleRefresh();
  workspace_.listMedia([this, locations, token = *token](const std::vector<RunnerMessages::MediaEntry>* listed) {
    const std::vector<MediaItem> fresh = listedMedia(listed);
    QTimer::singleShot(0, this, [this, locations, token, fresh] { resolveTargetAddition(token, std::nullopt, locations, fresh); });
  });
  return true;
}

void PreparationWindow::resolveTargetAddition(const Uuid& token, const std::optional<std::vector<MediaItem>>& selected,
                                              const std::vector<std::string>& dropped, const std::vector<MediaItem>& fresh) {
  const PreparationTiming::Span span = PreparationTiming::begin(PreparationTiming::Operation::targetAddition);
  if (!workspace_.finishPreparationObservation(token)) {
    span.finish(PreparationTiming::Result::discarded);
    return refreshMedia();
  }
  const auto record = [&](const std::string& wholeDisk) -> std::optional<MediaItem> {
    const auto found = std::find_if(fresh.begin(), fresh.end(),
                                    [&](const MediaItem& again) { return again.wholeDisk == wholeDisk; });
    return found != fresh.end() ? std::optional<MediaItem>(*found) : std::nullopt;
  };
  std::vector<MediaItem> resolved;
  if (selected) {
    for (const MediaItem& item : *selected) {
      if (const std::optional<MediaItem> again = record(item.wholeDisk)) resolved.push_back(*again);
    }
  } else {
    // Every dropped location must be a listed drive's mount root.
    for (const std::string& disk : droppedWholeDisks(dropped, kTargetLimit, options_.kernelFacts)) {
      const std::optional<MediaItem> again = record(disk);
      if (!again) {
        resolved.clear();
        break;
      }
      resolved.push_back(*again);
    }
  }
  const auto identities = [](const std::vector<MediaItem>& items) {
    std::vector<std::tuple<std::string, std::uint64_t, std::uint32_t>> made;
    for (const MediaItem& item : items) made.emplace_back(item.serialSHA256, item.exactBytes, item.logicalSectorBytes);
    return made;
  };
  if (resolved.empty() || (selected && !CanonicalSelectionRules::snapshotsMatch(identities(*selected), identities(resolved)))) {
    span.finish(PreparationTiming::Result::failed);
    mediaWarning_ = strings_.t("mediaRefreshFailed");
    return refreshMedia();
  }
  std::vector<std::string> serials;
  for (const MediaItem& item : resolved) serials.push_back(item.serialSHA256);
  const bool append = workspace_.snapshot().append();
  const std::set<std::uint64_t> sourceMedia = sourceRegistryIDs();
  const bool holdsNoSource = std::all_of(resolved.begin(), resolved.end(), [&](const MediaItem& item) {
    return !item.mediaRegistryID || permitsTarget(sourceMedia, *item.mediaRegistryID);
  });
  if (!CanonicalSelectionRules::canAddBatch(targets_, serials, workspace_.sources().serials(), append) ||
      !holdsNoSource) {
    span.finish(PreparationTiming::Result::failed);
    mediaWarning_ = strings_.t("sourceOnMedia");
    return refreshMedia();
  }
  span.finish(PreparationTiming::Result::completed, static_cast<long>(resolved.size()));
  targets_.insert(targets_.end(), serials.begin(), serials.end());
  pendingMedia_.clear();
  mediaWarning_.reset();
  for (const MediaItem& item : resolved) refreshCurrentFilesystem(item);
  syncSelection();
  if (targetSheet_) targetSheet_->done(QDialog::Accepted);
  refreshMedia();
}

void PreparationWindow::refreshSummary(const WorkspaceSnapshot& state) {
  const std::vector<DCPRow> rows = dcps();
  const std::vector<MediaItem> targets = chosenTargets();
  const RunnerMessages::JobOperation operation = state.operation;
  // An append keeps the file system the drive already holds.
  const std::string filesystem = state.append() ? existingFilesystem() : options_.preferences.filesystem;
  summaryBlock_->present(
      {.dcpTotal = rows.empty() ? strings_.t("unselected") : byteCountText(static_cast<std::uint64_t>(totalBytes(rows)), strings_),
       .filesystem = filesystemFromRawValue(filesystem) ? filesystem : strings_.t("checkSettings"),
       .capacity = state.append() ? appendCapacityLine() : capacityText(state.items, targets, filesystem, operation, strings_),
       .mediaCapacity = mediaCapacityText(targets, strings_),
       .append = state.append(),
       .labelEditable = !workspace_.locked() && !state.busy && !state.append()});
  summaryTitle_->setText(q(strings_.t(state.append() ? "ui_appendSummary" : "morvSummary")));
}

void PreparationWindow::refreshOven(const WorkspaceSnapshot& state) {
  const bool busy = state.busy;
  if (!busy) cancelRequestPending_ = false;
  const RunnerMessages::JobOperation operation = state.operation;
  // The presentation's records take the operation's word.
  const std::string operationWord(RunnerMessages::operationText(operation));
  // A stopped run is over once its result is in: the panel says so and the
  // button starts again, while its notice still waits for the user's OK.
  const bool stopped = !busy && state.resultWord() == "CANCELLED";
  const RoroMorvStage stage = stopped ? RoroMorvStage::idle : stageOf(state);
  const bool running = (busy || state.awaitingCancelAcknowledgement) && !stopped;
  const RoroOvenPresentation oven =
      RoroOvenPresentation::resolve(!dcps().empty(), !targets_.empty(), ready(), false, false, running, stage,
                                    strings_, operationWord);
  const bool cancelling = cancelRequestPending_ || state.cancelRequested ||
                          state.awaitingCancelAcknowledgement;
  const std::optional<RunnerMessages::LiveProgress>& live = state.liveProgress;
  const bool verifying = busy && stage == RoroMorvStage::verifying && !state.recoveryBlocked &&
                         !workspace_.failureRecoveryPending();
  OvenFacts facts;
  facts.cancelRequestPending = cancelRequestPending_ || state.cancelRequested;
  facts.phase = runner_phase::text(state.phase);
  facts.waiting = state.waiting;
  facts.wait = state.wait;
  facts.multipleTargetBatch = workspace_.isMultipleTargetBatch();
  facts.busy = busy;
  if (facts.multipleTargetBatch && !busy) facts.batchResultDetail = batchResultText();
  facts.activeExecution = state.activeExecution;
  facts.sourceLoading = workspace_.sources().loadingStartedAt().has_value();
  facts.operation = operation;
  facts.preparingVerification = RoroOvenPresentation::isPreparingVerification(
      operationWord, facts.phase, live ? std::optional(live->completedBytes) : std::nullopt,
      live ? std::optional(live->totalBytes) : std::nullopt, verifying, cancelling);
  facts.stage = stage;
  facts.runningFilesystem = runningFilesystem_;
  facts.targetLoading = !targetLoading_.empty();
  facts.presentationTitle = oven.title;
  facts.presentationDetail = oven.detail;
  if (stopped) {
    facts.presentationTitle = strings_.t(state.append() ? "appendCancelledTitle" : "cancelledTitle");
    facts.presentationDetail = strings_.t(state.append() ? "appendCancelledMessage" : "cancelledMessage");
  } else if (!running && stage == RoroMorvStage::idle && !ready()) {
    // A chosen selection that cannot start says why, never asks for what
    // is already chosen.
    if (const std::optional<std::string> why = selectionRefusal(state)) facts.presentationDetail = *why;
  }
  if (stage == RoroMorvStage::failed) {
    facts.failureReleased = workspace_.failureRecoveryComplete() && !workspace_.failureRecoveryPending();
    for (const std::string& serial : targets_) {
      if (const auto cause = workspace_.failureCauseOf(serial); cause && facts.failureCause.empty()) {
        facts.failureCause = strings_.t(cause->key) + "\n" + targetName(serial);
      }
    }
    // A refusal that will come again says why, not that it may be tried again.
    const std::optional<RoroErrorDiagnosticReport> report = workspace_.failureReport();
    if (facts.failureCause.empty() && report && report->refusalRecurs()) {
      facts.failureCause = report->explanation(strings_.languageCode());
    }
  }
  const OvenTexts texts = ovenTexts(facts, strings_);
  ovenStatus_ = currentOvenStatus(state, stage, facts.preparingVerification);
  ovenPanel_->present(
      {.title = texts.title,
       .detail = texts.detail,
       .prepLamp = oven.prepLamp,
       .startLamp = oven.morvLamp,
       .startRunning = oven.morvRunningVisual,
       // The fixed word "MORV" outside a run, for an append too: the panel's
       // detail tells the user to press it, and a translated word may not
       // fit the round button.
       .startTitle = oven.morvButtonTitle,
       .startAccessibleName = oven.morvButtonTitle,
       .startEnabled = startButtonEnabled(ready(), running, stage, operation, workspace_.isParallelBatch(),
                                          cancelRequestPending_),
       .pulse = oven.morvPulse && !options_.reduceMotion(),
       .status = ovenStatus_});
  ovenPanel_->showSound(options_.preferences.playCompletionSound);
}

// A phase's start is taken when the window first sees it; the progress of
// a phase starts when its stage or its reported phase is new.
void PreparationWindow::observeProgressStart(const WorkspaceSnapshot& state) {
  const runner_phase::Id phase = state.phase;
  const double now = options_.wallClock();
  if (phase != seenPhase_) {
    seenPhase_ = phase;
    phaseStartedAt_ = now;
    progressPace_.reset();
    seenProgress_.reset();
  }
  const std::optional<RoroMorvProgress> progress = progressOf(state.liveProgress);
  if (!progress) return;
  const bool continues = seenProgress_ && seenProgress_->stage == progress->stage && seenProgress_->phaseID == progress->phaseID;
  if (!continues) progressPace_.reset();
  ProgressPace::observe(progressPace_, progress->completedBytes, now);
  seenProgress_ = progress;
}

OvenStatus PreparationWindow::currentOvenStatus(const WorkspaceSnapshot& state, RoroMorvStage stage,
                                                bool preparingVerification) {
  observeProgressStart(state);
  OvenStatusFacts facts;
  facts.multipleTargetBatch = workspace_.isMultipleTargetBatch();
  for (const auto& [serial, row] : workspace_.run().targetRows()) facts.closedRows += row.terminal() ? 1 : 0;
  facts.selectedTargets = static_cast<int>(targets_.size());
  facts.sourceLoading = workspace_.sources().loadingStartedAt().has_value();
  facts.sourceLoadingStartedAt = workspace_.sources().loadingStartedAt();
  facts.phase = runner_phase::text(state.phase);
  facts.phaseStartedAt = phaseStartedAt_;
  facts.operation = state.operation;
  facts.busy = state.busy;
  facts.confirmationPending = workspace_.destructiveConfirmation().has_value();
  facts.preparingVerification = preparingVerification;
  facts.morvRunning = facts.busy;
  facts.stage = stage;
  facts.liveProgress = progressOf(state.liveProgress);
  facts.progressPace = progressPace_;
  for (const auto& [serial, startedAt] : targetLoading_) facts.targetLoading.push_back(startedAt);
  facts.now = options_.wallClock();
  return ovenStatus(facts, strings_);
}

void PreparationWindow::tickOvenStatus() {
  const WorkspaceSnapshot state = workspace_.snapshot();
  refreshOven(state);
  // Each target's time left moves with the clock too.
  refreshProgress(state);
}

void PreparationWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The text block has its new width once the layout has run.
  QTimer::singleShot(0, this, [this] { ovenPanel_->fitTitle(); });
}


// The chime's toggle is the same lasting choice as the Settings form's.
void PreparationWindow::toggleCompletionSound() {
  PreparationPreferences stored = PreparationPreferences::load();
  stored.playCompletionSound = !options_.preferences.playCompletionSound;
  stored.save();
  options_.preferences.playCompletionSound = stored.playCompletionSound;
  ovenPanel_->showSound(stored.playCompletionSound);
  if (settingsForm_ && settingsForm_->isVisible()) settingsForm_->refresh();
}

QWidget* PreparationWindow::progressRow(const std::string& serial) const { return targetBlock_->progressArea(serial); }

// A target's status area inside its row: state label and its cancel, the
// bar or the spinner before verifying, the stop and failure lines, the
// stage times and the target's report. Filled by refreshProgress.
QWidget* PreparationWindow::buildTargetProgress(const MediaItem& item) {
  const std::string serial = item.serialSHA256;
  return new TargetProgressArea(item, strings_,
                                {.cancel = [this, serial] { confirmTargetCancel(serial); },
                                 .openReport = [this, serial] { openTargetReport(serial); },
                                 .saveReport = [this, serial] { saveTargetReport(serial); }});
}

// One target's cancel, once the user agrees in its alert.
void PreparationWindow::confirmTargetCancel(const std::string& serial) {
  if (!workspace_.run().targetRows().contains(serial)) return;
  std::string model = targetName(serial);
  for (const MediaItem& item : candidates_) {
    if (item.serialSHA256 == serial && !item.model.empty()) model = item.model;
  }
  auto* alert = new QMessageBox(QMessageBox::Warning, q(strings_.format("parallelCancelTarget", {model})),
                                q(strings_.format("parallelCancelTarget", {model})), QMessageBox::NoButton, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName("targetCancelAlert");
  alert->setInformativeText(q(strings_.t("parallelCancelTargetDetail")));
  alert->addButton(q(strings_.t("continue")), QMessageBox::RejectRole);
  QPushButton* stop = alert->addButton(q(strings_.v1("cancel")), QMessageBox::DestructiveRole);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(darkPalette());
  alert->setWindowModality(Qt::WindowModal);
  connect(alert, &QMessageBox::buttonClicked, this, [this, stop, serial](QAbstractButton* chosen) {
    if (chosen == stop) workspace_.cancelTarget(serial);
  });
  alert->open();
}

// The pause between a target's copy and its verification.
bool PreparationWindow::targetPreparingVerification(const CanonicalTargetProgress& row, const WorkspaceSnapshot& state) const {
  const std::set<std::string>& requests = state.targetCancelRequests;
  const bool active = state.busy && row.showsProgress() && !state.recoveryBlocked &&
                      !workspace_.failureRecoveryPending();
  const bool cancelling = state.cancelRequested || row.cancelPending || requests.contains(row.id());
  return RoroOvenPresentation::isPreparingVerification(std::string(RunnerMessages::operationText(state.operation)),
                                                       row.phase, row.completedBytes,
                                                       row.totalBytes, active, cancelling);
}

// Each target's status area, while two or more drives are chosen; a target
// the runner has not reported yet shows its waiting form.
void PreparationWindow::refreshProgress(const WorkspaceSnapshot& state) {
  for (const MediaItem& item : chosenTargets()) {
    auto* area = static_cast<TargetProgressArea*>(progressRow(item.serialSHA256));
    if (area == nullptr) continue;
    area->showTimes([&](const std::string& stage) { return workspace_.targetCardTiming(item.serialSHA256, stage); },
                    workspace_.existingTargetReport(item.serialSHA256).has_value());
    const auto found = workspace_.run().targetRows().find(item.serialSHA256);
    if (found != workspace_.run().targetRows().end()) {
      area->show(targetProgressView(found->second, state));
    } else {
      area->showWaiting();
    }
  }
}

// The progress form of a target the runner reports.
TargetProgressView PreparationWindow::targetProgressView(const CanonicalTargetProgress& row,
                                                         const WorkspaceSnapshot& state) {
  const bool requested = state.targetCancelRequests.contains(row.id());
  TargetProgressView view;
  view.preparingVerification = targetPreparingVerification(row, state);
  // The pause before verifying is told only of a row still running as such.
  const bool running = !row.terminal() && row.state != "RECOVERYREQUIRED" && !requested && !runner_phase::is(row.phase, runner_phase::Id::cancelling) &&
                       row.state != "RETURNING";
  view.stateKey = !running                   ? targetStateKey(row, requested)
                  : view.preparingVerification ? std::string("verifyPreparationTitle")
                                               : phaseKey(row.phase);
  using Tone = TargetProgressView::Tone;
  view.tone = row.state == "COMPLETE"                                   ? Tone::done
              : row.state == "FAILED" || row.state == "RECOVERYREQUIRED" ? Tone::warning
                                                                         : Tone::plain;
  const bool batchBusy = workspace_.isMultipleTargetBatch() && state.busy;
  view.cancelShown = batchBusy && (row.canCancel || requested);
  view.cancelEnabled = row.canCancel && !requested && !state.cancelRequested;
  const std::optional<double> fraction = row.fraction();
  const bool showsBar = !view.preparingVerification && row.showsProgress() && fraction && !requested;
  // Where the runner gives no estimate, the time left is extrapolated from
  // the bytes moved since the window first saw this phase's bytes move, as
  // the oven panel does for one drive.
  const double now = options_.wallClock();
  auto& seen = targetPhaseSeen_[row.serialSHA256];
  if (seen.first != row.phase) seen = {row.phase, std::nullopt};
  if (row.completedBytes) ProgressPace::observe(seen.second, *row.completedBytes, now);
  std::optional<std::int64_t> remaining = row.estimatedRemainingSeconds;
  if (!remaining && seen.second && row.completedBytes && row.totalBytes) {
    const RoroMorvProgress progress{.completedBytes = *row.completedBytes, .totalBytes = *row.totalBytes};
    remaining = seen.second->remaining(progress, now);
  }
  if (showsBar) {
    view.fraction = *fraction;
    view.line = progressLine(*fraction, row.completedBytes, row.totalBytes, remaining, row.phase, strings_);
  }
  view.stopDetail = row.userStopDetailKey();
  view.stopText = stoppedDriveLine(row, workspace_.reports().presented(),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, totalBytes(dcps()))), strings_);
  if (!row.displayedDiagnostic().empty() && !row.completedSuccessfully()) view.diagnostic = row.displayedDiagnostic();
  return view;
}

// Sheets -----------------------------------------------------------------------

void PreparationWindow::refreshSheets(const WorkspaceSnapshot& state) {
  const std::optional<std::string>& confirmation = state.destructiveConfirmationID;
  if (confirmation && shownConfirmation_ != *confirmation && !confirmationSheet_) {
    shownConfirmation_ = *confirmation;
    showConfirmation();
  }
  if (!confirmation && confirmationSheet_ && !confirmationAnswered_) {
    // The runner withdrew its question.
    confirmationAnswered_ = true;
    confirmationSheet_->reject();
  }
  if (!state.busy && state.lastResult && shownResult_ != state.lastResult->toJson().dump()) {
    shownResult_ = state.lastResult->toJson().dump();
    // A batch over several targets ends in its result notices instead, a
    // failure in its report and a stop in its notice.
    const bool told = state.resultWord() != "COMPLETE" &&
                      (workspace_.terminalNotice().has_value() || workspace_.operationFailureReport().has_value());
    if (!workspace_.isMultipleTargetBatch() && !told) showCompletion(state);
  }
  refreshResultNotices();
  refreshFailureReport();
  refreshCancellationNotice();
  refreshServiceAdmissionAlert();
  refreshStopAlerts();
}

// The workspace's failure report, once no multiple-target notice is shown;
// the sheet gone by any means acknowledges the failure it showed.
void PreparationWindow::refreshFailureReport() {
  if (reportSheet_ || multiplePresentation_.current() || (noticeSheet_ && noticeSheet_->isVisible())) return;
  if (confirmationSheet_ && confirmationSheet_->isVisible()) return;
  const std::optional<RoroErrorDiagnosticReport> report = workspace_.operationFailureReport();
  if (!report) return;
  auto* sheet = new ErrorReportSheet(workspace_, *report, strings_, {}, this);
  sheet->setPalette(darkPalette());
  for (QPushButton* button : sheet->findChildren<QPushButton*>()) button->setStyleSheet(kButtonStyle);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QDialog::finished, this, [this, sheet, id = report->id()] {
    if (reportSheet_ == sheet) reportSheet_ = nullptr;
    const std::optional<RoroErrorDiagnosticReport> still = workspace_.operationFailureReport();
    if (still && still->id() == id) workspace_.acknowledgeFailure(id);
    scheduleRefresh();
  });
  reportSheet_ = sheet;
  sheet->open();
}

// A stopped run's words, then what each of its drives now holds.
std::string PreparationWindow::cancellationDetail(const std::string& said) const {
  std::string text = said;
  const std::optional<RoroMorvPresentedResult>& presented = workspace_.reports().presented();
  if (!presented || workspace_.snapshot().append()) return text;
  const auto sourceBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, totalBytes(dcps())));
  for (const std::string& line : cancelledDriveLines(*presented, sourceBytes, strings_)) text += "\n\n" + line;
  return text;
}

// A stopped run's notice, until its button or its close acknowledges it.
void PreparationWindow::refreshCancellationNotice() {
  const std::optional<RoroTerminalNotice>& notice = workspace_.terminalNotice();
  if (cancellationAlert_ || !notice || notice->kind != RoroTerminalNotice::Kind::cancelled) return;
  auto* alert = new QMessageBox(QMessageBox::Information, q("QEL DCP Morve v2 \u2014 " + notice->title(strings_)),
                                q(notice->title(strings_)), QMessageBox::NoButton, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName("cancellationNotice");
  alert->setInformativeText(q(cancellationDetail(notice->detail(strings_))));
  alert->addButton(q(strings_.v1("ok")), QMessageBox::AcceptRole);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(darkPalette());
  alert->setWindowModality(Qt::WindowModal);
  connect(alert, &QDialog::finished, this, [this, alert, id = notice->id] {
    if (cancellationAlert_ == alert) cancellationAlert_ = nullptr;
    workspace_.acknowledgeTerminalNotice(id);
    scheduleRefresh();
  });
  cancellationAlert_ = alert;
  alert->open();
}

// The workspace's presentation picks the notice; the sheet shows it until
// its button dismisses it, and then the next one is chosen.
void PreparationWindow::refreshResultNotices() {
  const bool blocked = (confirmationSheet_ && confirmationSheet_->isVisible()) ||
                       (completionSheet_ && completionSheet_->isVisible()) ||
                       (reportSheet_ && reportSheet_->isVisible()) ||
                       workspace_.destructiveConfirmation().has_value();
  multiplePresentation_.synchronize(workspace_.multipleResultNotices(), workspace_.allTargetRowsClosed(), blocked);
  const std::optional<CanonicalMultipleResultNotice>& current = multiplePresentation_.current();
  if (noticeSheet_ && (!current || current->id() != noticeSheet_->noticeID())) {
    // Its notice went away or another took its place.
    ResultNoticeSheet* shown = noticeSheet_;
    noticeSheet_ = nullptr;
    shown->accept();
  }
  if (noticeReportSheet_ && (!current || current->id() != noticeReportID_)) {
    ErrorReportSheet* shown = noticeReportSheet_;
    noticeReportSheet_ = nullptr;
    shown->done(QDialog::Accepted);
  }
  if (multiplePresentation_.dismissalID() && !noticeSheet_ && !noticeReportSheet_) {
    if (const std::optional<std::string> dismissed = multiplePresentation_.didDismiss()) {
      workspace_.acknowledgeMultipleResult(*dismissed);
    }
    scheduleRefresh();
    return;
  }
  if (current && !noticeSheet_ && !noticeReportSheet_) showResultNotice(*current);
}

void PreparationWindow::showResultNotice(const CanonicalMultipleResultNotice& notice) {
  // A failed target with its failure's report is told by that report.
  if (notice.target && notice.target->outcome == "FAILED") {
    const std::optional<RoroErrorDiagnosticReport> report = workspace_.failureReport();
    if (report && report->id() == notice.target->id) return showFailedTargetReport(*notice.target, *report);
  }
  const ResultNoticeTexts texts = resultNoticeTexts(notice, workspace_, noticeTargetNames(), strings_);
  auto* sheet = new ResultNoticeSheet(
      texts, [this](const std::string& serial) { openTargetReport(serial); },
      [this](const std::string& id) { multiplePresentation_.dismiss(id); }, this);
  sheet->setPalette(darkPalette());
  for (QPushButton* button : sheet->findChildren<QPushButton*>()) button->setStyleSheet(kButtonStyle);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    if (noticeSheet_ == sheet) noticeSheet_ = nullptr;
    scheduleRefresh();
  });
  noticeSheet_ = sheet;
  sheet->open();
}

// Its OK closes the notice; any other way the sheet goes closes it too, so
// the next notice follows.
void PreparationWindow::showFailedTargetReport(const CanonicalTargetNotice& notice,
                                               const RoroErrorDiagnosticReport& report) {
  const std::map<std::string, std::string> names = noticeTargetNames();
  const auto named = names.find(notice.serialSHA256);
  const std::string name = named != names.end() ? named->second : strings_.v1("targetMediaTitle");
  ErrorReportSheet::Actions actions;
  actions.acknowledge = [this, id = notice.id] { multiplePresentation_.dismiss(id); };
  actions.resultTitle = strings_.format("parallelTargetFailedNotice", {name});
  actions.targetReport = [this, serial = notice.serialSHA256] { openTargetReport(serial); };
  actions.targetReportAvailable = workspace_.existingTargetReport(notice.serialSHA256).has_value();
  auto* sheet = new ErrorReportSheet(workspace_, report, strings_, std::move(actions), this);
  sheet->setObjectName("noticeReportSheet");
  sheet->setPalette(darkPalette());
  for (QPushButton* button : sheet->findChildren<QPushButton*>()) button->setStyleSheet(kButtonStyle);
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  connect(sheet, &QDialog::finished, this, [this, sheet, id = notice.id] {
    if (noticeReportSheet_ == sheet) {
      noticeReportSheet_ = nullptr;
      multiplePresentation_.dismiss(id);
    }
    scheduleRefresh();
  });
  noticeReportSheet_ = sheet;
  noticeReportID_ = notice.id;
  sheet->open();
}

void PreparationWindow::openTargetReport(const std::string& serial) {
  const std::optional<std::string> report = workspace_.existingTargetReport(serial);
  if (!report) return showMessage(strings_.t("reportUnavailable"));
  showReportFile(*report);
}

void PreparationWindow::showReportFile(const std::string& location) {
  const QUrl url = location.starts_with('/') ? QUrl::fromLocalFile(q(location)) : QUrl(q(location));
  if (options_.openLocation(url)) return;
  // No program opens it: the report itself, and where it lies.
  if (reportViewer_) reportViewer_->close();
  reportViewer_ = ReportViewer::open(url.isLocalFile() ? url.toLocalFile().toStdString() : location, strings_, this);
  if (!reportViewer_) showMessage(strings_.t("reportUnavailable"));
}

void PreparationWindow::saveTargetReport(const std::string& serial) {
  const std::optional<std::string> report = workspace_.existingTargetReport(serial);
  if (!report) return showMessage(strings_.t("reportUnavailable"));
  if (targetReportSavePanel_) return;
  auto* panel = new QFileDialog(this);
  panel->setObjectName("targetReportSavePanel");
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setWindowModality(Qt::WindowModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->selectFile(q(std::filesystem::path(*report).filename().string()));
  targetReportSavePanel_ = panel;
  connect(panel, &QFileDialog::fileSelected, this, [this, source = *report](const QString& chosen) {
    std::ifstream file(source, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file) {
      showMessage(strings_.format("saveTargetReportFailed", {source + ": " + std::strerror(errno)}));
      return;
    }
    try {
      const std::string content = text.str();
      publishFile(chosen.toStdString(), asBytes(content), IfExists::replace, PublishOptions{.mode = 0644});
      showMessage(strings_.t("reportSaved"));
    } catch (const std::exception& failure) {
      showMessage(strings_.format("saveTargetReportFailed", {std::string(failure.what())}));
    }
  });
  panel->open();
}

// The chosen drives by serial digest, as their headings name them.
std::map<std::string, std::string> PreparationWindow::noticeTargetNames() const {
  std::map<std::string, std::string> names;
  for (const MediaItem& item : chosenTargets()) names.emplace(item.serialSHA256, driveTitle(item));
  return names;
}

void PreparationWindow::showConfirmation() {
  const auto& held = workspace_.destructiveConfirmation();
  if (!held) return;
  const CanonicalDestructiveConfirmation proposal = *held;
  // The drives' formats as the target list shows them, for a question that
  // does not know a drive's current file system.
  std::map<std::string, MediaFormat> formats;
  for (const MediaItem& item : chosenTargets()) {
    if (const ShownFormat shown = shownFormat(item.serialSHA256)) formats.emplace(item.wholeDisk, *shown);
  }
  auto* sheet = new ConfirmationSheet(proposal, strings_, workspace_.volumeLabel(), this, formats);
  // The answer goes out once the sheet has closed, and only while the
  // workspace still asks this question for the same operation.
  const std::optional<CanonicalOperationProjection> asked = workspace_.operationProjection();
  connect(sheet, &QDialog::finished, this, [this, proposal, asked](int outcome) {
    if (confirmationAnswered_) return;
    confirmationAnswered_ = true;
    const auto& still = workspace_.destructiveConfirmation();
    if (workspace_.busy() && still && still->id == proposal.id && workspace_.operationProjection() == asked) {
      workspace_.decideDestructiveConfirmation(outcome == QDialog::Accepted);
    }
  });
  confirmationSheet_ = sheet;
  sheet->open();
}

void PreparationWindow::showCompletion(const WorkspaceSnapshot& state) {
  if (state.resultWord() == "COMPLETE") return showCompletionSheet();
  std::string code = state.lastResult ? state.lastResult->diagnostic.value_or("") : "";
  if (code.empty()) code = state.diagnostic.value_or("GENERIC");
  std::vector<CompletionButton> buttons;
  if (const std::optional<std::string> report = finishedRunReport()) {
    buttons.push_back({"showReport", strings_.t("showReport"), *report});
  }
  openCompletionSheet(strings_.t("operationMorvFailureTitle"), strings_.displayDiagnostic(code), buttons);
}

// A success, or a result reopened from its saved file: the result's own
// text, and a report button per target when it names several.
void PreparationWindow::showCompletionSheet() {
  const bool append = workspace_.snapshot().append();
  const std::string title = workspace_.reports().archived() ? strings_.t("recordedMorvResult")
                            : append                        ? strings_.t("appendCompleteTitle")
                                                            : strings_.v1("morvComplete");
  std::string text = workspace_.reports().popupText(strings_.selection()).value_or("");
  if (text.empty()) text = strings_.t(append ? "ui_appendSummary" : "morvSummary");
  std::vector<CompletionButton> buttons;
  const std::optional<RoroMorvPresentedResult>& presented = workspace_.reports().presented();
  if (presented && presented->reports().size() > 1) {
    for (const CanonicalWorkspace::ReportLink& link : workspace_.reports().links()) {
      buttons.push_back({"showTargetReport", strings_.format("showTargetReport", {link.target}), link.url});
    }
  } else if (const std::optional<std::string> report = workspace_.reports().existingURL()) {
    buttons.push_back({"showReport", strings_.t("showReport"), *report});
  } else if (const std::optional<std::string> report = finishedRunReport()) {
    buttons.push_back({"showReport", strings_.t("showReport"), *report});
  }
  workspace_.singleSuccessPresentationChanged(true);
  openCompletionSheet(title, text, buttons);
}

// A report the runner named by its path in a target's row, for a result
// that carries no presented report of its own.
std::optional<std::string> PreparationWindow::finishedRunReport() const {
  std::string report;
  for (const auto& [serial, row] : workspace_.run().targetRows()) {
    if (report.empty() && row.reportPath) report = *row.reportPath;
  }
  if (report.empty() || report.front() != '/') return std::nullopt;
  return report;
}

void PreparationWindow::openCompletionSheet(const std::string& title, const std::string& text,
                                            const std::vector<CompletionButton>& reports) {
  if (completionSheet_) completionSheet_->done(QDialog::Accepted);
  auto* sheet = new CompletionSheet(title, text, reports, strings_.t("done"),
                                    [this](CompletionSheet& shown, const std::string& location) {
                                      acknowledgeSingleSuccess();
                                      shown.accept();
                                      showReportFile(location);
                                    },
                                    this);
  completionTitle_ = sheet->title();
  completionReportButtons_ = sheet->reportButtons();
  connect(sheet, &QDialog::finished, this, [this] {
    acknowledgeSingleSuccess();
    workspace_.singleSuccessPresentationChanged(false);
    if (const auto& summary = workspace_.batchSummary()) workspace_.acknowledgeMultipleResult(summary->id);
  });
  completionSheet_ = sheet;
  sheet->open();
}

// The open panel chooses a saved result; the workspace reads it and its
// completion sheet shows it as a recorded result.
void PreparationWindow::openSavedResult() {
  if (workspace_.locked() || savedResultPanel_) return;
  auto* panel = new QFileDialog(this);
  panel->setObjectName("savedResultPanel");
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setAcceptMode(QFileDialog::AcceptOpen);
  panel->setFileMode(QFileDialog::ExistingFile);
  panel->setNameFilter(q(strings_.t("openSavedMorvResult")) + " (*.morvereport)");
  panel->setWindowModality(Qt::WindowModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setPalette(palette());
  connect(panel, &QFileDialog::finished, this, [this, panel](int outcome) {
    if (outcome != QDialog::Accepted || panel->selectedFiles().isEmpty()) return;
    const long long before = workspace_.reports().revision();
    workspace_.openSavedReport(panel->selectedFiles().front().toStdString());
    if (workspace_.reports().revision() == before || !workspace_.reports().archived()) {
      showMessage(strings_.t("reportUnavailable"));
    } else {
      showCompletionSheet();
    }
    scheduleRefresh();
  });
  savedResultPanel_ = panel;
  panel->open();
}

// The user has read the single target's success: the workspace records it
// and lets the next job start in the default mode.
void PreparationWindow::acknowledgeSingleSuccess() {
  if (const std::optional<std::string> id = workspace_.singleSuccessOperationID()) workspace_.acknowledgeSingleSuccess(*id);
}

QString PreparationWindow::shownText() const {
  QString text;
  const auto collect = [&](const QWidget* root) {
    if (root == nullptr || !root->isVisible()) return;
    for (const QLabel* label : root->findChildren<QLabel*>()) {
      if (label->isVisible()) text += label->text();
    }
    for (const QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
      if (button->isVisible()) text += button->text();
    }
  };
  collect(this);
  collect(confirmationSheet_);
  collect(completionSheet_);
  collect(noticeSheet_);
  collect(noticeReportSheet_);
  collect(reportSheet_);
  collect(cancellationAlert_);
  collect(updateAlert_);
  collect(messageAlert_);
  collect(documentAlert_);
  collect(aboutPanel_);
  return text;
}

// The screen's first appearance is timed as the view's start-up.
void PreparationWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (appeared_) return;
  appeared_ = true;
  const PreparationTiming::Span span = PreparationTiming::begin(PreparationTiming::Operation::viewStartup);
  volumeLabel_->clearFocus();
  if (options_.launchOnAppear) launchWork();
  span.finish(PreparationTiming::Result::completed);
}

bool PreparationWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QMainWindow::eventFilter(watched, event);
  const auto* widget = qobject_cast<QWidget*>(watched);
  const QWidget* sheet = widget != nullptr ? widget->window() : nullptr;
  const bool overThisWindow = sheet != nullptr && sheet != this && sheet->parentWidget() != nullptr &&
                              sheet->parentWidget()->window() == this;
  // Ctrl+Q where the platform binds no quit key of its own.
  const auto* key = static_cast<QKeyEvent*>(event);
  const bool quitKey = key->matches(QKeySequence::Quit) ||
                       (key->key() == Qt::Key_Q && key->modifiers() == Qt::ControlModifier);
  if (overThisWindow && quitKey) {
    QTimer::singleShot(0, this, [this] { quitAsked(); });
    return true;
  }
  return QMainWindow::eventFilter(watched, event);
}

void PreparationWindow::closeEvent(QCloseEvent* event) {
  // The application's quit closes every window before its loop ends; a
  // window that refused that close would cancel the quit it was asked for.
  if (quitGranted_) {
    event->accept();
    return;
  }
  // A running job is never left behind by closing the window: the user is
  // asked to stop it first, as by the Quit command, and the application
  // ends once it has ended.
  if (workspace_.busy() || quitAfterRun_) {
    event->ignore();
    quitAsked();
    return;
  }
  // Closing the last window is a quit, and the window stays until the
  // workspace has prepared for it.
  if (!QuitDelegate::shouldTerminateAfterLastWindowClosed() ||
      requestQuit() == QuitDelegate::TerminateReply::now) {
    event->accept();
    return;
  }
  event->ignore();
}

}  // namespace morve::app::window
