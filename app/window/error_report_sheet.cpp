/*
 * Shows a failure report and lets the user save it. errorReportTexts first turns the report and
 * the recovery state into plain strings, and the constructor lays them out once. After that only
 * the save message and the buttons change, through refresh, which follows the workspace's changed
 * signal. While the workspace reports a save in progress, the sheet can be neither acknowledged
 * nor dismissed.
 */
#include "app/window/error_report_sheet.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A report's next action writes its line breaks as a backslash and an "n".
std::string withLineBreaks(const std::string& text) {
  // A backslash followed by an n becomes one line break, and the extra step skips the n. Other
  // backslashes are copied as they are, and the length check keeps one at the very end from
  // reading past the text.
  std::string broken;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == 'n') {
      broken += '\n';
      ++at;
    } else {
      broken += text[at];
    }
  }
  return broken;
}

QLabel* caption(const std::string& text, bool selectable) {
  auto* label = new QLabel(q(text));
  label->setWordWrap(true);
  QFont font = label->font();
  font.setPixelSize(11);
  label->setFont(font);
  if (selectable) label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

// Touches no widgets, so the wording depends on the arguments alone. The recovery flags, the
// operation and the code together choose the failure's title, next action and technical detail.
ErrorReportTexts errorReportTexts(const RoroErrorDiagnosticReport& report, bool recoveryComplete, bool recoveryPending,
                                  const std::optional<std::string>& resultTitle, const AlphaStrings& strings) {
  const RoroOperationFailurePresentation failure = RoroOperationFailurePresentation::resolve(
      report.operation(), recoveryComplete, recoveryPending, report.code(), strings, report.refusalRecurs());
  const std::string& locale = strings.languageCode();
  ErrorReportTexts texts;
  // The caller's title replaces only the heading; the next action and the detail still come from
  // the resolved failure.
  texts.title = resultTitle.value_or(failure.title);
  texts.explanation = report.explanation(locale);
  for (const nlohmann::json& target : report.targets()) {
    // A target that is not an object, or has no text under "model", is still listed, as UNKNOWN.
    // Names from the report go through redact before they are shown.
    const auto model = target.is_object() ? target.find("model") : target.end();
    const bool named = target.is_object() && model != target.end() && model->is_string();
    texts.targets.push_back(RoroErrorDiagnosticReport::redact(named ? model->get<std::string>() : "UNKNOWN", false));
  }
  texts.nextAction = withLineBreaks(failure.nextAction);
  texts.technicalDetail = failure.technicalDetail;
  // Warnings in the report come first. Without them, a code containing SOURCE_WARN gives a note
  // that the details are unavailable; otherwise the text stays empty and the sheet leaves out its
  // caption.
  if (!report.warnings().empty()) {
    texts.warnings = report.warningText(locale);
  } else if (report.code().find("SOURCE_WARN") != std::string::npos) {
    texts.warnings = strings.t("warningDetailsUnavailable");
  }
  // The runner's detail beyond its code (a code alone is not told twice),
  // then where the run stopped and which operation it was.
  if (report.technical() != report.code() && !report.technical().empty()) texts.technical = report.technical() + "\n";
  // Appended rather than assigned, so a detail line set just above stays in front.
  texts.technical += strings.t("reportOperation") + ": " + report.operation() + " (" + report.writeMode() + ")\n" +
                     strings.t("reportPhase") + ": " + report.phase() + "\n" + strings.t("reportOperationID") + ": " +
                     report.operationId();
  return texts;
}

// The workspace is held by reference and must outlive the sheet, while the report, texts and
// actions are the sheet's own.
ErrorReportSheet::ErrorReportSheet(CanonicalWorkspace& workspace, RoroErrorDiagnosticReport report, AlphaStrings strings,
                                   Actions actions, QWidget* parent)
    : QDialog(parent),
      workspace_(workspace),
      report_(std::move(report)),
      strings_(std::move(strings)),
      actions_(std::move(actions)) {
  setObjectName("errorReportSheet");
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(500);
  setMaximumWidth(680);
  resize(560, height());
  const ErrorReportTexts texts = errorReportTexts(report_, workspace_.failureRecoveryComplete(),
                                                  workspace_.failureRecoveryPending(), actions_.resultTitle, strings_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);
  auto* product = new QLabel(q("QEL DCP Morve v2"));
  product->setStyleSheet("color: rgba(232,232,232,0.65);");
  layout->addWidget(product);
  title_ = new QLabel(q(texts.title));
  title_->setObjectName("title");
  title_->setWordWrap(true);
  QFont headline = title_->font();
  headline.setBold(true);
  headline.setPixelSize(15);
  title_->setFont(headline);
  layout->addWidget(title_);

  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  // A bar that is always present keeps the text's width the same whether or not the report needs
  // scrolling.
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setMaximumHeight(340);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  auto* explanation = new QLabel(q(texts.explanation));
  explanation->setWordWrap(true);
  column->addWidget(explanation);
  for (const std::string& target : texts.targets) column->addWidget(caption(target, false));
  auto* next = new QLabel(q(texts.nextAction));
  next->setObjectName("nextAction");
  next->setWordWrap(true);
  column->addWidget(next);
  auto* technicalDetail = caption(texts.technicalDetail, false);
  technicalDetail->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  column->addWidget(technicalDetail);
  if (!texts.warnings.empty()) column->addWidget(caption(texts.warnings, true));
  if (!texts.technical.empty()) column->addWidget(caption(texts.technical, true));
  column->addStretch(1);
  area->setWidget(body);
  // The area opens as tall as its content wants, up to 340: a hint of 180 gives 180, a hint of 600
  // gives 340.
  area->setMinimumHeight(std::min(340, body->sizeHint().height()));
  layout->addWidget(area);

  // Placed outside the scrolling area, so the result of a save is visible wherever the report is
  // scrolled to.
  saveMessage_ = caption(std::string(), true);
  saveMessage_->setObjectName("saveMessage");
  layout->addWidget(saveMessage_);

  auto* buttons = new QHBoxLayout;
  save_ = new QPushButton(q(strings_.t("saveErrorReport")));
  save_->setObjectName("saveErrorReport");
  // Push buttons in a dialog are auto-default unless told otherwise, and would take over the Enter
  // key when focused; OK is meant to keep it.
  save_->setAutoDefault(false);
  connect(save_, &QPushButton::clicked, this, &ErrorReportSheet::saveReport);
  buttons->addWidget(save_);
  // Without a callback the button is not created and its pointer stays null, which is why refresh
  // tests it.
  if (actions_.targetReport) {
    targetReport_ = new QPushButton(q(strings_.t("showReport")));
    targetReport_->setObjectName("showReport");
    targetReport_->setAutoDefault(false);
    connect(targetReport_, &QPushButton::clicked, this, [this] { actions_.targetReport(); });
    buttons->addWidget(targetReport_);
  }
  buttons->addStretch(1);
  ok_ = new QPushButton(q(strings_.v1("ok")));
  ok_->setObjectName("ok");
  ok_->setDefault(true);
  connect(ok_, &QPushButton::clicked, this, [this] {
    // Checked again at the click, so that a report is not acknowledged in the middle of a save.
    // After that, either the owner's callback or the workspace acknowledges it, not both, and the
    // sheet closes as accepted.
    if (workspace_.errorReportSaving()) return;
    if (actions_.acknowledge) {
      actions_.acknowledge();
    } else {
      workspace_.acknowledgeFailure(report_.id());
    }
    accept();
  });
  buttons->addWidget(ok_);
  layout->addLayout(buttons);
  connect(&workspace_, &CanonicalWorkspace::changed, this, &ErrorReportSheet::refresh);
  // The signal only tells of later changes, so the starting state has to be applied by hand.
  refresh();
}

void ErrorReportSheet::refresh() {
  const std::optional<std::string>& message = workspace_.errorReportSaveMessage();
  saveMessage_->setVisible(message.has_value());
  saveMessage_->setText(q(message.value_or("")));
  const bool saving = workspace_.errorReportSaving();
  save_->setEnabled(!saving);
  ok_->setEnabled(!saving);
  if (targetReport_ != nullptr) targetReport_->setEnabled(actions_.targetReportAvailable);
}

// Escape and closing the window both arrive here. Returning early keeps the sheet open during a
// save; otherwise it closes without acknowledging the failure.
void ErrorReportSheet::reject() {
  if (workspace_.errorReportSaving()) return;
  QDialog::reject();
}

void ErrorReportSheet::saveReport() {
  // A second request is dropped while a save is running or its panel still exists.
  if (workspace_.errorReportSaving() || savePanel_) return;
  workspace_.beginErrorReportSave();
  auto* panel = new QFileDialog(this);
  panel->setObjectName("errorReportSavePanel");
  panel->setOption(QFileDialog::DontUseNativeDialog, true);
  panel->setAcceptMode(QFileDialog::AcceptSave);
  panel->setFileMode(QFileDialog::AnyFile);
  panel->setNameFilter(q(strings_.t("textFilesFilter") + " (*.txt)"));
  // A name typed without an extension gets one: "report" becomes "report.txt".
  panel->setDefaultSuffix("txt");
  panel->selectFile(q(report_.suggestedFilename()));
  panel->setWindowModality(Qt::WindowModal);
  panel->setAttribute(Qt::WA_DeleteOnClose);
  panel->setPalette(palette());
  // Runs for a cancelled panel too, with no destination, so the save begun above is ended either
  // way. Qt defers the panel's deletion, so its selection can still be read here.
  connect(panel, &QFileDialog::finished, this, [this, panel](int outcome) {
    std::optional<std::string> destination;
    if (outcome == QDialog::Accepted && !panel->selectedFiles().isEmpty()) {
      destination = panel->selectedFiles().front().toStdString();
    }
    workspace_.finishErrorReportSave(report_, destination, strings_.languageCode());
  });
  savePanel_ = panel;
  // Returns at once instead of waiting for the user; the choice arrives later through the finished
  // signal.
  panel->open();
}

}  // namespace morve::app::window
