// The Settings form: the user's lasting choices (the chime, the update
// check at launch, the report folder, the file system of new targets and
// the default mode of several targets), each stored at once under its
// preference key.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>
#include <string>

#include "app/window/window_records.h"
#include "strings/localization.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;

namespace morve::app::window {

class SettingsForm : public QDialog {
 public:
  // `onChange` gets the stored preferences after every change; `locked`
  // and `operation` are asked each time the form is refreshed.
  SettingsForm(AlphaStrings strings, std::function<bool()> locked,
               std::function<RunnerMessages::JobOperation()> operation,
               std::function<std::string()> existingFilesystem,
               std::function<void(const PreparationPreferences&)> onChange, QWidget* parent);

  void refresh();

  QCheckBox* soundToggle() const { return sound_; }
  QCheckBox* updateToggle() const { return updates_; }
  QComboBox* filesystemPicker() const { return filesystem_; }
  QLabel* filesystemText() const { return filesystemText_; }
  QComboBox* modePicker() const { return mode_; }
  QLabel* reportFolder() const { return reportFolder_; }
  QPushButton* chooseButton() const { return choose_; }
  QFileDialog* folderPanel() const { return panel_; }

 private:
  void store(const std::function<void(PreparationPreferences&)>& change);
  void chooseReportFolder();

  AlphaStrings strings_;
  std::function<bool()> locked_;
  std::function<RunnerMessages::JobOperation()> operation_;
  std::function<std::string()> existingFilesystem_;
  std::function<void(const PreparationPreferences&)> onChange_;
  QCheckBox* sound_ = nullptr;
  QCheckBox* updates_ = nullptr;
  QLabel* reportFolder_ = nullptr;
  QPushButton* choose_ = nullptr;
  QComboBox* filesystem_ = nullptr;
  QLabel* filesystemText_ = nullptr;
  QComboBox* mode_ = nullptr;
  QPointer<QFileDialog> panel_;
};

}  // namespace morve::app::window
