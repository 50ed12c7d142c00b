/*
 * The constructor builds one drive's status area and gives the changing widgets object names; the
 * other methods find them again by those names instead of through members. showWaiting() reduces
 * the area to its waiting state, show() draws a running or ended state from a TargetProgressView,
 * and showTimes() fills the stage times and enables the report buttons separately from both. The
 * lookups are used without a null test, so a name changed in the constructor must be changed in
 * these methods too.
 */
#include "app/window/target_progress_area.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/window/window_look.h"
#include "app/window/window_records.h"

namespace morve::app::window {
namespace {

// These words build the object names of the time labels and are also what showTimes() passes to
// its callback. Their order is the order in the grid, whose loop counts to four by itself, so a
// new stage needs a change there as well.
const char* const kStages[] = {"format", "copy", "verify", "total"};

QLabel* captionLine(const char* name, const char* colour) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setStyleSheet(QString("color: %1; font-size: 11px;").arg(colour));
  return label;
}

QFont monospacedCaption() {
  // Digits of equal width keep the percentage and the times from jittering as they change.
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(10);
  return mono;
}

QPushButton* smallButton(const QString& title, const char* name) {
  auto* button = new QPushButton(title);
  button->setObjectName(name);
  // The second QPushButton rule comes after the shared style, so its padding and font size win
  // over equally specific rules before it.
  button->setStyleSheet(QString(kButtonStyle) + " QPushButton { padding: 1px 8px; font-size: 11px; }");
  return button;
}

QLabel* monospacedLine(const QString& text = {}) {
  auto* label = new QLabel(text);
  label->setFont(monospacedCaption());
  label->setStyleSheet(QString("color: %1;").arg(kSecondaryText));
  return label;
}

// The indeterminate spinner of the pause before verifying, in its frame.
QWidget* verifyPreparationSpinner(const QString& accessibleName) {
  auto* frame = new QWidget;
  frame->setObjectName("verifyPreparation");
  frame->setFixedHeight(29);
  auto* line = new QHBoxLayout(frame);
  line->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new QProgressBar;
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(28, 8);
  // The bar shows no text, so this name is what a screen reader can tell about it.
  spinner->setAccessibleName(accessibleName);
  line->addWidget(spinner);
  line->addStretch(1);
  return frame;
}

// The orange bar and, under it, the percentage and the time left.
void addProgressBar(QVBoxLayout* column) {
  auto* bar = new QProgressBar;
  bar->setObjectName("bar");
  // A thousand steps let the bar move by tenths of a percent; show() scales its fraction to this
  // range.
  bar->setRange(0, 1000);
  bar->setTextVisible(false);
  bar->setFixedHeight(8);
  bar->setStyleSheet("QProgressBar { background: #24272c; border: 1px solid #444950; border-radius: 4px; }"
                     " QProgressBar::chunk { background: #f0a030; border-radius: 3px; }");
  column->addWidget(bar);
  // Percentage and time left sit in one widget, so show() can hide or reveal them together.
  auto* line = new QWidget;
  line->setObjectName("progressLine");
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  QLabel* percent = monospacedLine();
  percent->setObjectName("percent");
  QLabel* detail = monospacedLine();
  detail->setObjectName("detail");
  layout->addWidget(percent);
  layout->addStretch(1);
  layout->addWidget(detail);
  column->addWidget(line);
}

// The four stage times, two by two.
QGridLayout* stageTimes(const AlphaStrings& strings) {
  auto* times = new QGridLayout;
  times->setHorizontalSpacing(6);
  times->setVerticalSpacing(1);
  for (int cell = 0; cell < 4; ++cell) {
    QLabel* name = monospacedLine(QString::fromStdString(stageTimeName(kStages[cell], strings)));
    name->setObjectName(QString("stage-") + kStages[cell]);
    QLabel* value = monospacedLine();
    value->setObjectName(QString("timing-") + kStages[cell]);
    name->setMinimumWidth(54);
    value->setMinimumWidth(68);
    // Each stage takes a name column and a value column. Cell 2, "verify", lands in row 1, columns
    // 0 and 1; cell 3, "total", in row 1, columns 2 and 3.
    times->addWidget(name, cell / 2, (cell % 2) * 2);
    times->addWidget(value, cell / 2, (cell % 2) * 2 + 1);
  }
  return times;
}

}  // namespace

// The lines are not hidden here, so showWaiting() or show() has to follow before the area looks
// right.
TargetProgressArea::TargetProgressArea(const MediaItem& item, const AlphaStrings& strings, Actions actions)
    : strings_(strings), actions_(std::move(actions)) {
  setObjectName(q("progress-" + item.serialSHA256));
  setMinimumHeight(48);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // Hidden lines leave spare height; this keeps the remaining ones at the top.
  column->setAlignment(Qt::AlignTop);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->addWidget(captionLine("state", kSecondaryText));
  header->addStretch(1);
  QPushButton* cancel = smallButton(q(strings_.v1("cancel")), "cancelTarget");
  // Several drives show the same Cancel title, so the accessible name adds the drive's model to
  // tell them apart.
  cancel->setAccessibleName(q(strings_.format("parallelCancelTarget", {item.model})));
  connect(cancel, &QPushButton::clicked, this, [this] { actions_.cancel(); });
  header->addWidget(cancel);
  column->addLayout(header);
  column->addWidget(verifyPreparationSpinner(q(strings_.t("verifyPreparationTitle"))));
  addProgressBar(column);
  column->addWidget(captionLine("stopDetail", kSecondaryText));
  QLabel* diagnostic = captionLine("diagnostic", kWarningText);
  diagnostic->setWordWrap(true);
  // Lets the user copy the diagnostic text.
  diagnostic->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(diagnostic);
  auto* results = new QHBoxLayout;
  results->setContentsMargins(0, 1, 0, 0);
  results->addLayout(stageTimes(strings_));
  results->addStretch(1);
  QPushButton* report = smallButton(q(strings_.t("showReport")), "showReport");
  connect(report, &QPushButton::clicked, this, [this] { actions_.openReport(); });
  QPushButton* save = smallButton(q(strings_.t("saveTargetReport")), "saveReport");
  connect(save, &QPushButton::clicked, this, [this] { actions_.saveReport(); });
  results->addWidget(report, 0, Qt::AlignBottom);
  results->addWidget(save, 0, Qt::AlignBottom);
  column->addLayout(results);
}

// Calls timing once for each stage and shows the text it returns as it is. The report buttons can
// be pressed only when reported is true.
void TargetProgressArea::showTimes(const std::function<std::string(const std::string& stage)>& timing, bool reported) {
  for (const char* stage : kStages) {
    findChild<QLabel*>(q(std::string("timing-") + stage))->setText(q(timing(stage)));
  }
  findChild<QPushButton*>("showReport")->setEnabled(reported);
  findChild<QPushButton*>("saveReport")->setEnabled(reported);
}

void TargetProgressArea::showWaiting() {
  auto* label = findChild<QLabel*>("state");
  label->setText(q(strings_.t("parallelTargetWaiting")));
  // Replaces the whole style sheet, which also drops the bold weight an earlier show() may have
  // set.
  label->setStyleSheet(QString("color: %1; font-size: 11px;").arg(kSecondaryText));
  // The stage times and report buttons stay visible. show() sets the visibility of all six widgets
  // named here, so nothing hidden now stays hidden by accident.
  for (const char* name : {"cancelTarget", "verifyPreparation", "bar", "progressLine", "stopDetail", "diagnostic"}) {
    findChild<QWidget*>(name)->hide();
  }
}

void TargetProgressArea::show(const TargetProgressView& view) {
  auto* label = findChild<QLabel*>("state");
  label->setText(q(strings_.t(view.stateKey)));
  // A tone other than done or warning falls back to the secondary colour.
  const char* colour = view.tone == TargetProgressView::Tone::done      ? kSelectedColour
                       : view.tone == TargetProgressView::Tone::warning ? kWarningText
                                                                        : kSecondaryText;
  label->setStyleSheet(QString("color: %1; font-size: 11px; font-weight: 600;").arg(colour));
  auto* cancel = findChild<QPushButton*>("cancelTarget");
  cancel->setVisible(view.cancelShown);
  cancel->setEnabled(view.cancelEnabled);
  findChild<QWidget*>("verifyPreparation")->setVisible(view.preparingVerification);
  auto* bar = findChild<QProgressBar*>("bar");
  // Without a fraction the bar and its line are hidden and keep their old values, which are
  // overwritten before they show again.
  bar->setVisible(view.fraction.has_value());
  findChild<QWidget*>("progressLine")->setVisible(view.fraction.has_value());
  if (view.fraction) {
    // Clamping comes before scaling, so 1.2 gives 1000 and not a value outside the bar's range.
    // The cast cuts the rest off: 0.4567 gives 456.
    bar->setValue(static_cast<int>(std::clamp(*view.fraction, 0.0, 1.0) * 1000));
    findChild<QLabel*>("percent")->setText(q(view.line.percent));
    findChild<QLabel*>("detail")->setText(q(view.line.detail));
  }
  auto* stopDetail = findChild<QLabel*>("stopDetail");
  stopDetail->setVisible(view.stopDetail.has_value() || view.stopText.has_value());
  // stopText is ready to show and wins when both are set; stopDetail is a key and has to go
  // through the strings first.
  stopDetail->setText(view.stopText     ? q(*view.stopText)
                      : view.stopDetail ? q(strings_.t(*view.stopDetail))
                                        : QString());
  auto* diagnostic = findChild<QLabel*>("diagnostic");
  diagnostic->setVisible(view.diagnostic.has_value());
  // Emptied when there is no diagnostic, so that an earlier message does not linger in the hidden
  // label.
  diagnostic->setText(view.diagnostic ? q(strings_.displayDiagnostic(*view.diagnostic)) : QString());
}

}  // namespace morve::app::window
