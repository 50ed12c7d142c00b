/*
 * Turns a result notice into plain texts and draws them as a window-modal sheet. The work has two
 * steps: resultNoticeTexts reads the workspace and resolves every wording, and the sheet then
 * draws those texts without asking the workspace again, so it shows the state of the moment the
 * texts were made. A notice takes one of two forms, a single drive's result or the summary of a
 * batch with one block for each drive that has a progress row. Reports are opened and the notice
 * is closed through the two callbacks handed to the sheet.
 */
#include "app/window/result_notice_sheet.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app-records/error_report.h"
#include "app/window/window_records.h"

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A drive with no entry in the names gets the general media title, so a heading is not left
// without words for want of a name.
std::string nameOf(const std::string& serial, const std::map<std::string, std::string>& names,
                   const AlphaStrings& strings) {
  const auto found = names.find(serial);
  return found != names.end() ? found->second : strings.v1("targetMediaTitle");
}

// Null when the run has no row for the drive, which the callers must allow for. The pointer leads
// into the run's own rows, so use it at once and do not keep it.
const CanonicalTargetProgress* rowOf(const CanonicalWorkspace& workspace, const std::string& serial) {
  const auto found = workspace.run().targetRows().find(serial);
  return found != workspace.run().targetRows().end() ? &found->second : nullptr;
}

// What a stopped drive holds, from its stages and bytes once the batch's
// result is in; before that, that it was stopped.
std::string stopDetail(const CanonicalTargetProgress* row, const char* fallback, const CanonicalWorkspace& workspace,
                       const AlphaStrings& strings) {
  // The wording is chosen in this order: the line worked out from the row, the row's own key, the
  // caller's fallback. Without a row only the fallback is left.
  const std::optional<std::string> key = row != nullptr ? row->userStopDetailKey() : std::nullopt;
  if (row != nullptr) {
    // A negative total is raised to 0 before the cast; as an unsigned number -1 would become the
    // largest possible size.
    const auto sourceBytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, totalBytes(dcpRows(workspace.snapshot().items))));
    if (auto line = stoppedDriveLine(*row, workspace.reports().presented(), sourceBytes, strings)) return *line;
  }
  return strings.t(key ? *key : fallback);
}

// The outcome code picks the wording. Only a completed drive is told with the counts of the whole
// batch; the others get the result text and a detail of their own.
ResultNoticeTexts targetNoticeTexts(const CanonicalTargetNotice& notice, const CanonicalWorkspace& workspace,
                                    const std::map<std::string, std::string>& names, const AlphaStrings& strings) {
  ResultNoticeTexts texts{.id = notice.id};
  texts.name = nameOf(notice.serialSHA256, names, strings);
  const CanonicalTargetProgress* row = rowOf(workspace, notice.serialSHA256);
  if (notice.outcome == "COMPLETE") {
    const auto targets = static_cast<std::int64_t>(workspace.resultTargetIDs().size());
    // The count handed over is the number of targets, not of successes: with 2 of 3 drives done,
    // the call gets 3 as its count and 2 and 3 as its values.
    texts.outcome = strings.countedFormat("intermediateMorvComplete", targets,
                                          {static_cast<std::int64_t>(workspace.successfulTargetCount()), targets});
    texts.detail = strings.t("intermediateMorvCompleteDetail");
  } else {
    texts.outcome = targetResultText(notice.outcome, strings);
    if (notice.outcome == "CANCELLED") {
      // This case and the next differ only in the fallback, used when neither the row nor its
      // bytes say more.
      texts.detail = stopDetail(row, "userCancelledTargetDetail", workspace, strings);
    } else if (notice.outcome == "SKIPPED") {
      texts.detail = stopDetail(row, "targetNotStartedDetail", workspace, strings);
    } else {
      // The diagnostic goes through redact before it is put into words for the screen; keep that
      // order, or the unredacted text reaches the sheet.
      texts.detail = strings.displayDiagnostic(RoroErrorDiagnosticReport::redact(notice.diagnostic, false));
    }
  }
  // The single form keeps the serial here for its report button; in a summary each target carries
  // its own.
  texts.reportSerial = notice.serialSHA256;
  texts.reportAvailable = workspace.existingTargetReport(notice.serialSHA256).has_value();
  texts.button = strings.v1("ok");
  texts.reportTitle = strings.t("showReport");
  return texts;
}

// The heading and the counts come from the summary, while the blocks come from the run's rows as
// they stand now, in the order of resultTargetIDs.
ResultNoticeTexts summaryTexts(const CanonicalBatchSummary& summary, const CanonicalWorkspace& workspace,
                               const std::map<std::string, std::string>& names, const AlphaStrings& strings) {
  ResultNoticeTexts texts{.id = summary.id, .summary = true};
  texts.outcome =
      strings.countedFormat(summary.titleKey(), summary.selectedCount, {summary.complete, summary.selectedCount});
  texts.detail =
      strings.format("batchResultCounts", {summary.complete, summary.cancelled, summary.failed, summary.skipped});
  for (const std::string& serial : workspace.resultTargetIDs()) {
    const CanonicalTargetProgress* row = rowOf(workspace, serial);
    // A drive without a row gets no block but stays in the counts: 3 chosen drives with 2 rows
    // give a heading for 3 above 2 blocks.
    if (row == nullptr) continue;
    ResultNoticeTarget target{.serial = serial, .name = nameOf(serial, names, strings)};
    target.result = targetResultText(row->state, strings);
    // The order of the stages is kept, and the sheet's grid follows it.
    for (const std::string& stage : CanonicalCompletionTimings::stages()) {
      target.timings.emplace_back(stageTimeName(stage, strings), workspace.completionTiming(serial, stage, strings));
    }
    // Asked for only when the row has a stop key, so drives that were not stopped keep an empty
    // detail and the sheet leaves that line out.
    if (row->userStopDetailKey()) target.stopDetail = stopDetail(row, "userCancelledTargetDetail", workspace, strings);
    // A completed drive shows no diagnostic, even when its row still carries one.
    if (!row->displayedDiagnostic().empty() && row->state != "COMPLETE") {
      // The redacted text is kept apart from the displayed one, because it also serves as the
      // tooltip.
      target.diagnosticHelp = RoroErrorDiagnosticReport::redact(row->displayedDiagnostic(), false);
      target.diagnostic = strings.displayDiagnostic(target.diagnosticHelp);
      // A known cause is told in the words the panel and the row use.
      if (const std::optional<TargetFailureCause> cause = workspace.failureCauseOf(serial)) {
        // Replaces the displayed wording: the cause comes first and the redacted diagnostic
        // follows on a line of its own.
        target.diagnostic = strings.t(cause->key) + "\n" + target.diagnosticHelp;
      }
    }
    target.reportAvailable = workspace.existingTargetReport(serial).has_value();
    texts.targets.push_back(std::move(target));
  }
  texts.button = strings.v1("close");
  texts.reportTitle = strings.t("showReport");
  return texts;
}

QLabel* headline(const std::string& text) {
  auto* label = new QLabel(q(text));
  QFont font = label->font();
  font.setBold(true);
  font.setPixelSize(15);
  label->setFont(font);
  return label;
}

QLabel* caption(const std::string& text) {
  auto* label = new QLabel(q(text));
  QFont font = label->font();
  font.setPixelSize(11);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QLabel* productHeader() {
  auto* label = new QLabel(q("QEL DCP Morve v2"));
  label->setObjectName("productHeader");
  label->setStyleSheet("color: rgba(255,255,255,0.66);");
  return label;
}

// The block's object name carries the serial and is distinct for each drive. The names inside it
// repeat from block to block, so a search for "showReport" must start from the right block.
QWidget* targetBlock(const ResultNoticeTarget& target, const std::string& reportTitle,
                     const std::function<void(const std::string&)>& openReport) {
  auto* block = new QWidget;
  block->setObjectName(q("result-" + target.serial));
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 6, 0, 6);
  column->setSpacing(6);
  auto* top = new QHBoxLayout;
  auto* names = new QVBoxLayout;
  names->setSpacing(4);
  QLabel* name = headline(target.name);
  name->setObjectName("name");
  name->setToolTip(q(target.name));
  names->addWidget(name);
  auto* result = new QLabel(q(target.result));
  result->setObjectName("result");
  names->addWidget(result);
  top->addLayout(names);
  top->addStretch(1);
  auto* report = new QPushButton(q(reportTitle));
  report->setObjectName("showReport");
  report->setEnabled(target.reportAvailable);
  // The serial and the callback are copied, since the target is only borrowed while the sheet is
  // built and the click comes later. The block as context ends the connection with it.
  QObject::connect(report, &QPushButton::clicked, block, [openReport, serial = target.serial] { openReport(serial); });
  top->addWidget(report, 0, Qt::AlignTop);
  column->addLayout(top);
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(3);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);
  // One width for every stage name, so the times line up: the widest name
  // (a Japanese one is wider than the English column) and never less.
  int stageWidth = 58;
  for (const auto& [name, timing] : target.timings) {
    // Measured in the font the labels get below; another font would give a wrong width. A widest
    // name of 70 pixels gives 72, while one of 40 leaves the 58.
    stageWidth = std::max(stageWidth, QFontMetrics(mono).horizontalAdvance(q(name)) + 2);
  }
  for (std::size_t index = 0; index < target.timings.size(); ++index) {
    auto* cell = new QWidget;
    auto* pair = new QHBoxLayout(cell);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(10);
    auto* stage = new QLabel(q(target.timings[index].first));
    stage->setFixedWidth(stageWidth);
    auto* time = new QLabel(q(target.timings[index].second));
    time->setMinimumWidth(78);
    for (QLabel* label : {stage, time}) label->setFont(mono);
    pair->addWidget(stage);
    pair->addWidget(time);
    // Fills two columns row by row: index 0 goes to row 0, column 0, index 1 to row 0, column 1,
    // and index 2 to row 1, column 0. Five timings take three rows.
    grid->addWidget(cell, static_cast<int>(index / 2), static_cast<int>(index % 2));
  }
  column->addLayout(grid);
  if (!target.stopDetail.empty()) column->addWidget(caption(target.stopDetail));
  if (!target.diagnostic.empty()) {
    QLabel* diagnostic = caption(target.diagnostic);
    diagnostic->setObjectName("diagnostic");
    diagnostic->setToolTip(q(target.diagnosticHelp));
    diagnostic->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(diagnostic);
  }
  return block;
}

}  // namespace

// Used for a notice's outcome and for a row's state alike. Any code but the four, an empty one
// included, reads as recovery blocked, so a new code needs a line of its own here.
std::string targetResultText(const std::string& code, const AlphaStrings& strings) {
  if (code == "COMPLETE") return strings.t("parallelTargetComplete");
  if (code == "CANCELLED") return strings.t("parallelTargetCancelled");
  if (code == "FAILED") return strings.t("parallelTargetFailed");
  if (code == "SKIPPED") return strings.t("parallelTargetSkipped");
  return strings.t("parallelTargetRecoveryBlocked");
}

ResultNoticeTexts resultNoticeTexts(const CanonicalMultipleResultNotice& notice, const CanonicalWorkspace& workspace,
                                    const std::map<std::string, std::string>& names, const AlphaStrings& strings) {
  // The summary wins should a notice hold both; one that holds neither gives default texts.
  if (notice.summary) return summaryTexts(*notice.summary, workspace, names, strings);
  if (notice.target) return targetNoticeTexts(*notice.target, workspace, names, strings);
  return {};
}

// The texts are needed only during construction: the labels copy what they show, and the id is
// kept for the closing callback.
ResultNoticeSheet::ResultNoticeSheet(const ResultNoticeTexts& texts, std::function<void(const std::string&)> openReport,
                                     std::function<void(const std::string&)> close, QWidget* parent)
    : QDialog(parent), id_(texts.id) {
  setObjectName("resultNoticeSheet");
  setWindowModality(Qt::WindowModal);
  setMinimumWidth(560);
  setMaximumWidth(720);
  resize(600, sizeHint().height());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);
  layout->addWidget(productHeader());
  if (texts.summary) {
    QLabel* title = headline(texts.outcome);
    title->setObjectName("noticeTitle");
    title->setWordWrap(true);
    layout->addWidget(title);
    auto* counts = new QLabel(q(texts.detail));
    counts->setObjectName("noticeDetail");
    layout->addWidget(counts);
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setMaximumHeight(420);
    auto* host = new QWidget;
    auto* blocks = new QVBoxLayout(host);
    blocks->setContentsMargins(0, 0, 0, 0);
    for (const ResultNoticeTarget& target : texts.targets) blocks->addWidget(targetBlock(target, texts.reportTitle, openReport));
    area->setWidget(host);
    // Taken once all blocks are in the host, since its size hint grows with them. Blocks 250
    // pixels high give an area of at least 250; blocks of 900 give 420 and scroll.
    area->setMinimumHeight(std::min(420, host->sizeHint().height()));
    layout->addWidget(area);
  } else {
    QLabel* name = headline(texts.name);
    name->setObjectName("noticeName");
    layout->addWidget(name);
    QLabel* outcome = headline(texts.outcome);
    outcome->setObjectName("noticeTitle");
    layout->addWidget(outcome);
    auto* detail = new QLabel(q(texts.detail));
    detail->setObjectName("noticeDetail");
    detail->setWordWrap(true);
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(detail);
    auto* report = new QPushButton(q(texts.reportTitle));
    report->setObjectName("showReport");
    // Without a report the button stays in place but cannot be pressed, as in the blocks of a
    // summary.
    report->setEnabled(texts.reportAvailable);
    // The serial is copied for the later click; texts without one would pass an empty serial.
    connect(report, &QPushButton::clicked, this, [openReport, serial = texts.reportSerial.value_or("")] {
      openReport(serial);
    });
    layout->addWidget(report, 0, Qt::AlignLeft);
  }
  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  auto* button = new QPushButton(q(texts.button));
  button->setObjectName("closeNotice");
  button->setDefault(true);
  connect(button, &QPushButton::clicked, this, [this, close] {
    // The callback gets the id before accept ends the dialog, so whoever listens for the dialog's
    // end finds the notice already reported as closed.
    close(id_);
    accept();
  });
  footer->addWidget(button);
  layout->addLayout(footer);
}

}  // namespace morve::app::window
