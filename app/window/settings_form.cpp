/*
 * Builds a dialog of preference rows and keeps it in step with the stored preferences. A user's
 * change goes through store, which loads the preferences, changes one field, saves them, calls
 * refresh and then tells onChange_. refresh reads the stored values again and writes them into the
 * widgets, while callbacks supply the lock, the operation and the existing file system. The folder
 * panel ends in the same store call.
 */
#include "app/window/settings_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <filesystem>

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* rowLabel(const std::string& text) {
  auto* label = new QLabel(q(text));
  label->setFixedWidth(170);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return label;
}

}  // namespace

SettingsForm::SettingsForm(AlphaStrings strings, std::function<bool()> locked,
                           std::function<RunnerMessages::JobOperation()> operation,
                           std::function<std::string()> existingFilesystem,
                           std::function<void(const PreparationPreferences&)> onChange, QWidget* parent)
    : QDialog(parent),
      strings_(std::move(strings)),
      locked_(std::move(locked)),
      operation_(std::move(operation)),
      existingFilesystem_(std::move(existingFilesystem)),
      onChange_(std::move(onChange)) {
  setObjectName("settingsForm");
  setWindowTitle(q(strings_.v1("settings")));
  setFixedWidth(518);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(24, 24, 24, 24);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(18);

  sound_ = new QCheckBox(q(strings_.v1("playNotificationSounds")));
  connect(sound_, &QCheckBox::toggled, this, [this](bool on) { store([on](auto& p) { p.playCompletionSound = on; }); });
  grid->addWidget(rowLabel(strings_.v1("notificationSoundToggleAccessibility")), 0, 0);
  grid->addWidget(sound_, 0, 1, 1, 2);

  updates_ = new QCheckBox(q(strings_.v1("checkForUpdatesOnLaunch")));
  connect(updates_, &QCheckBox::toggled, this, [this](bool on) { store([on](auto& p) { p.checkUpdatesAtLaunch = on; }); });
  grid->addWidget(rowLabel(strings_.v1("updates")), 1, 0);
  grid->addWidget(updates_, 1, 1, 1, 2);

  reportFolder_ = new QLabel;
  reportFolder_->setObjectName("reportFolder");
  reportFolder_->setFixedWidth(180);
  reportFolder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  choose_ = new QPushButton(q(strings_.t("choose")));
  choose_->setFixedWidth(100);
  connect(choose_, &QPushButton::clicked, this, &SettingsForm::chooseReportFolder);
  grid->addWidget(rowLabel(strings_.t("reportDestination")), 2, 0);
  grid->addWidget(reportFolder_, 2, 1);
  grid->addWidget(choose_, 2, 2);

  filesystem_ = new QComboBox;
  filesystem_->setFixedWidth(140);
  // Each entry carries its text as data, which the handler stores. refresh goes by position
  // instead, so EXT2 must stay first and EXT3 second.
  for (const char* raw : {"EXT2", "EXT3"}) filesystem_->addItem(raw, raw);
  connect(filesystem_, &QComboBox::activated, this, [this](int index) {
    const std::string raw = filesystem_->itemData(index).toString().toStdString();
    store([raw](auto& p) { p.filesystem = raw; });
  });
  filesystemText_ = new QLabel;
  filesystemText_->setFixedWidth(140);
  auto* filesystemCell = new QWidget;
  auto* cell = new QHBoxLayout(filesystemCell);
  cell->setContentsMargins(0, 0, 0, 0);
  cell->addWidget(filesystem_);
  cell->addWidget(filesystemText_);
  cell->addStretch(1);
  grid->addWidget(rowLabel(strings_.t("targetFilesystem")), 3, 0);
  grid->addWidget(filesystemCell, 3, 1, 1, 2);

  mode_ = new QComboBox;
  mode_->setFixedWidth(180);
  // The order is the mapping: index 0 is serial and 1 parallel, both in the handler below and in
  // refresh.
  mode_->addItem(q(strings_.t("executionSerial")));
  mode_->addItem(q(strings_.t("executionParallel")));
  connect(mode_, &QComboBox::activated, this, [this](int index) {
    const auto mode = index == 1 ? RunnerMessages::JobExecution::parallel : RunnerMessages::JobExecution::serial;
    store([mode](auto& p) { p.defaultMultipleTargetMode = mode; });
  });
  grid->addWidget(rowLabel(strings_.t("defaultMultipleTargetMode")), 4, 0);
  grid->addWidget(mode_, 4, 1, 1, 2);

  // Each change is stored at once; Close (or Escape) only puts the window away.
  auto* close = new QPushButton(q(strings_.v1("close")));
  close->setObjectName("closeSettings");
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  grid->addWidget(close, grid->rowCount(), 2, Qt::AlignRight);
  // Runs last because it writes to widgets that must exist and have a parent by now; one made
  // visible without a parent would open as its own window. It calls operation_,
  // existingFilesystem_ and locked_ without a null test, so all three must be callable during
  // construction.
  refresh();
}

void SettingsForm::refresh() {
  const PreparationPreferences stored = PreparationPreferences::load();
  // setChecked emits toggled when the value differs, which would call store and from there refresh
  // again, halfway through this one. The blockers last until the function returns.
  const QSignalBlocker soundBlock(sound_), updatesBlock(updates_), filesystemBlock(filesystem_), modeBlock(mode_);
  sound_->setChecked(stored.playCompletionSound);
  updates_->setChecked(stored.checkUpdatesAtLaunch);
  const std::string shown = reportDisplayPath(stored.reportDirectory, QDir::homePath().toStdString());
  // The label is 180 pixels wide, so a long path loses its middle and keeps both ends; the tooltip
  // carries the whole stored path, or the default folder when none is stored.
  reportFolder_->setText(reportFolder_->fontMetrics().elidedText(q(shown), Qt::ElideMiddle, 180));
  reportFolder_->setToolTip(q(stored.reportDirectory.empty()
                                  ? QDir::homePath().toStdString() + "/Documents/QEL DCP Morve/Reports"
                                  : stored.reportDirectory));
  // For an append the picker gives way to plain text from existingFilesystem_.
  const bool append = operation_() == RunnerMessages::JobOperation::append;
  filesystem_->setVisible(!append);
  filesystemText_->setVisible(append);
  filesystemText_->setText(q(existingFilesystem_()));
  // Any stored value other than EXT2, an empty one included, shows as EXT3 without being written
  // back.
  filesystem_->setCurrentIndex(stored.filesystem == "EXT2" ? 0 : 1);
  filesystem_->setEnabled(!locked_());
  mode_->setCurrentIndex(stored.defaultMultipleTargetMode == RunnerMessages::JobExecution::parallel ? 1 : 0);
}

void SettingsForm::store(const std::function<void(PreparationPreferences&)>& change) {
  // A fresh load keeps fields that were saved elsewhere since the last refresh.
  PreparationPreferences preferences = PreparationPreferences::load();
  change(preferences);
  preferences.save();
  refresh();
  // Comes after the save, so a listener that loads the preferences itself finds the new value. An
  // empty callback is allowed.
  if (onChange_) onChange_(preferences);
}

void SettingsForm::chooseReportFolder() {
  // panel_ is a QPointer and turns null once the panel, deleted on close, is gone; until then
  // another click does nothing.
  if (panel_) return;
  auto* panel = new QFileDialog(this);
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setFileMode(QFileDialog::Directory);
  panel->setOption(QFileDialog::ShowDirsOnly, true);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setObjectName("reportPanel");
  connect(panel, &QFileDialog::filesSelected, this, [this](const QStringList& chosen) {
    if (chosen.isEmpty()) return;
    // Tidies the path as text only: /a/b/../c becomes /a/c, and no symbolic link is resolved.
    const std::string folder = std::filesystem::path(chosen.front().toStdString()).lexically_normal().string();
    store([folder](auto& p) { p.reportDirectory = folder; });
  });
  panel_ = panel;
  // open returns at once, so the choice arrives through filesSelected; a cancelled panel stores
  // nothing.
  panel->open();
}

}  // namespace morve::app::window
