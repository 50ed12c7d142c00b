// The target block's switch between MORV and APPEND. An append adds DCPs to
// one drive that already holds ext2 or ext3, so it is offered only for
// exactly one such drive, and entering it needs the user's agreement;
// leaving it does not. While an append is chosen the drive list is fixed.
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "app/model/selection_rules.h"
#include "app/window/alert_text_width.h"
#include "app/window/preparation_window.h"

namespace morve::app::window {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The listing names file systems in lower case; the workspace and the job
// name the two an append can use in upper case.
std::string jobFilesystem(const ShownFormat& format) {
  if (!format) return std::string(kCheckingFormatText);
  if (format->kind == FormatKind::fileSystem) {
    if (format->name == "ext2" || format->name == "EXT2") return "EXT2";
    if (format->name == "ext3" || format->name == "EXT3") return "EXT3";
  }
  return format->text();
}

}  // namespace

std::string PreparationWindow::existingFilesystem() const {
  const std::vector<MediaItem> chosen = chosenTargets();
  return chosen.size() == 1 ? jobFilesystem(shownFormat(chosen.front().serialSHA256)) : std::string();
}

// The runner's reading for the running append, else the window's own
// read-only inspection of the drive while it is fresh.
std::string PreparationWindow::appendCapacityLine() const {
  const std::vector<MediaItem> chosen = chosenTargets();
  if (chosen.empty()) return strings_.t("appendCapacityReadCheck");
  const MediaItem& first = chosen.front();
  const AppendCapacityTarget target{first.serialSHA256, first.exactBytes, first.mediaRegistryID.value_or(0)};
  const CanonicalAppendCapacityPresentation shown = workspace_.appendCapacityPresentation(
      target, appendCapacityProbe(first.serialSHA256), inspectingTarget(first.serialSHA256), inspectionClock_);
  const std::string separator = " \u00B7 ";
  using Kind = CanonicalAppendCapacityPresentation::Kind;
  switch (shown.kind) {
    case Kind::observed:
      return byteCountText(shown.bytes, strings_) + separator + strings_.t("appendCapacityObserved");
    case Kind::beforeStart:
      return byteCountText(shown.bytes, strings_) + separator + strings_.t("appendCapacityBeforeStart");
    case Kind::checking:
      return strings_.t("checking");
    case Kind::unchecked:
      break;
  }
  return strings_.t("appendCapacityReadCheck");
}

void PreparationWindow::refreshAppend(const WorkspaceSnapshot& state) {
  const bool append = state.append();
  const bool locked = workspace_.locked() || state.busy;
  QPushButton* button = targetBlock_->appendButton();
  button->setText(q(strings_.t(append ? "ui_back" : "ui_append")));
  button->setEnabled(!locked && (append || CanonicalSelectionRules::canAppend(targets_.size(), existingFilesystem())));
  // An append keeps its one drive: none is removed (the target sheet stays
  // closed to it, see refreshTargets).
  if (append) {
    for (const std::string& serial : targets_) {
      if (auto* remove = findChild<QPushButton*>(q("remove-" + serial))) remove->setEnabled(false);
    }
    targetBlock_->executionPicker()->setEnabled(false);
  }
  QLabel* message = targetBlock_->message();
  message->setVisible(!message->text().isEmpty());
}

void PreparationWindow::toggleAppend() {
  if (workspace_.locked() || workspace_.busy()) return;
  if (workspace_.snapshot().append()) {
    workspace_.setOperation(RunnerMessages::JobOperation::morv);
    targetBlock_->message()->clear();
    return scheduleRefresh();
  }
  // Checked again here: the selection may have changed since the button was drawn.
  if (!CanonicalSelectionRules::canAppend(targets_.size(), existingFilesystem()) || appendAlert_) return;
  auto* alert = new QMessageBox(QMessageBox::Question, q(strings_.t("ui_appendTitle")), q(strings_.t("ui_appendTitle")),
                                QMessageBox::NoButton, this);
  keepAlertTextReadable(*alert);
  alert->setObjectName("appendAlert");
  alert->setInformativeText(q(strings_.t("ui_appendMessage")));
  QPushButton* agree = alert->addButton(q(strings_.t("ui_append")), QMessageBox::AcceptRole);
  agree->setObjectName("appendAgree");
  alert->addButton(q(strings_.v1("cancel")), QMessageBox::RejectRole)->setObjectName("appendCancel");
  alert->setDefaultButton(agree);
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->setPalette(palette());
  alert->setWindowModality(Qt::WindowModal);
  connect(alert, &QMessageBox::buttonClicked, this, [this, agree](QAbstractButton* chosen) {
    if (chosen != agree || workspace_.locked() || workspace_.busy()) return;
    if (!CanonicalSelectionRules::canAppend(targets_.size(), existingFilesystem())) return;
    workspace_.setOperation(RunnerMessages::JobOperation::append);
    if (dcps().size() > 1) targetBlock_->message()->setText(q(strings_.t("ui_singlePackage")));
    scheduleRefresh();
  });
  appendAlert_ = alert;
  alert->open();
}

}  // namespace morve::app::window
