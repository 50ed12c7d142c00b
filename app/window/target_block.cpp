/*
 * The constructor builds the block's widgets once, and present() then copies a TargetBlockState
 * into them as often as the owner likes. Nothing is decided here: presses and drops go out through
 * actions_, and their effect comes back with the next present(). The drive rows are the exception
 * to the fixed tree, since they are thrown away and built again when a text signature of the rows
 * changes. With several rows, a status area is asked for through actions_ and remembered by
 * serial, so that progressArea() can find it later.
 */
#include "app/window/target_block.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/window/drop_area.h"
#include "app/window/summary_block.h"
#include "app/window/window_look.h"

namespace morve::app::window {
namespace {

// The picker's half of a mode: its object name and its words' key.
const char* executionKey(RunnerMessages::JobExecution mode) {
  // present() finds the half to check by comparing object names with this result, so the two modes
  // must give different strings. A mode other than parallel counts as serial.
  return mode == RunnerMessages::JobExecution::parallel ? "executionParallel" : "executionSerial";
}

}  // namespace

// The strings are kept by reference and must outlive the block. The handlers call the functions in
// actions_ without testing them, so the owner has to fill in the whole struct.
TargetBlock::TargetBlock(const AlphaStrings& strings, Actions actions) : strings_(strings), actions_(std::move(actions)) {
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(5);
  rows->addWidget(buildDriveArea());
  rows->addWidget(buildExecutionLine());
  rows->addWidget(buildBatchResult());
  // present() leaves this line alone: it starts hidden and without text, and its words and
  // visibility are set through message().
  message_ = new QLabel;
  message_->setObjectName("targetMessage");
  message_->setStyleSheet("color: #f0a030;");
  message_->hide();
  rows->addWidget(message_);
  warning_ = new QLabel;
  warning_->setObjectName("targetWarning");
  warning_->setWordWrap(true);
  warning_->setStyleSheet("color: #f0a030;");
  warning_->hide();
  rows->addWidget(warning_);
  targetButton_ = new QPushButton(q(strings_.t("ui_target")));
  targetButton_->setObjectName("targetButton");
  targetButton_->setStyleSheet(kButtonStyle);
  // Passing this as the context ends the connection when the block is destroyed, so the handler
  // cannot run on a dead object.
  connect(targetButton_, &QPushButton::clicked, this, [this] { actions_.chooseTargets(); });
  appendButton_ = new QPushButton(q(strings_.t("ui_append")));
  appendButton_->setObjectName("appendButton");
  appendButton_->setStyleSheet(kButtonStyle);
  connect(appendButton_, &QPushButton::clicked, this, [this] { actions_.toggleAppend(); });
  auto* controls = new QWidget;
  auto* buttons = new QHBoxLayout(controls);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(targetButton_);
  buttons->addWidget(appendButton_);
  // badge_ is null until this call receives its address, and present() hands it to setBadge(), so
  // this must run before the first present().
  layOutBlock(this, q(strings_.v1("targetMediaTitle")), &badge_, controls, content);
}

// The drives' area: the search's spinner, the placeholder and the rows.
QWidget* TargetBlock::buildDriveArea() {
  // The whole block takes dropped drives.
  area_ = new DropArea("targetDropArea", [this](const std::vector<std::string>& paths) { return actions_.dropMedia(paths); });
  area_->setMinimumHeight(0);
  // The border is one pixel wide in both states and merely transparent when idle, so the rows do
  // not shift when the dashed outline appears. The selector names the object to keep the border
  // off the frames inside it.
  area_->setStyleSheet("QFrame#targetDropArea { border: 1px solid transparent; border-radius: 8px; }"
                       " QFrame#targetDropArea[dropActive=\"true\"] { border: 1px dashed #3d7eff; }");
  auto* area = new QVBoxLayout(area_);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(5);
  observing_ = new QWidget;
  observing_->setObjectName("targetObserving");
  auto* observing = new QHBoxLayout(observing_);
  observing->setContentsMargins(0, 0, 0, 0);
  auto* spinner = new QProgressBar;
  // A range of 0 to 0 turns the bar into a busy indicator, as the length of a search is not known.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedSize(28, 8);
  observing->addWidget(spinner);
  observing->addWidget(new QLabel(q(strings_.t("searchingMedia"))));
  observing->addStretch(1);
  area->addWidget(observing_);
  placeholder_ = new QLabel;
  placeholder_->setAlignment(Qt::AlignCenter);
  placeholder_->setMinimumHeight(48);
  area->addWidget(placeholder_);
  // The rows get a layout of their own, so showRows() can empty it without touching the spinner
  // and the placeholder above.
  list_ = new QVBoxLayout;
  area->addLayout(list_);
  return area_;
}

// The Serial/Parallel picker with its name and hint, shown for a MORV of two drives or more.
QWidget* TargetBlock::buildExecutionLine() {
  executionLine_ = new QWidget;
  auto* policy = new QHBoxLayout(executionLine_);
  policy->setContentsMargins(0, 3, 0, 0);
  policy->setSpacing(10);
  auto* policyName = new QLabel(q(strings_.t("executionPolicy")));
  policyName->setStyleSheet("color: rgba(232,232,232,0.6); font-size: 11px;");
  policy->addWidget(policyName);
  policy->addWidget(buildExecutionPicker());
  // Its words and colour are left to present(), because they depend on the state's hint.
  executionHint_ = new QLabel;
  executionHint_->setObjectName("executionHint");
  policy->addWidget(executionHint_);
  policy->addStretch(1);
  return executionLine_;
}

// The last batch's outcome counts, while the workspace keeps them.
QWidget* TargetBlock::buildBatchResult() {
  batchResult_ = new QWidget;
  batchResult_->setObjectName("batchResult");
  auto* batch = new QVBoxLayout(batchResult_);
  batch->setContentsMargins(0, 0, 0, 0);
  batch->setSpacing(3);
  auto* batchTitle = new QLabel(q(strings_.t("batchResultTitle")));
  QFont semibold = batchTitle->font();
  semibold.setWeight(QFont::DemiBold);
  batchTitle->setFont(semibold);
  batch->addWidget(batchTitle);
  batchCounts_ = selectableValue();
  batchCounts_->setObjectName("batchCounts");
  batch->addWidget(batchCounts_);
  return batchResult_;
}

// The segmented picker of the job's execution: two checkable halves, one of
// them always chosen; it shows the workspace's execution, and a press asks
// the workspace to take its half's mode for the job.
QWidget* TargetBlock::buildExecutionPicker() {
  executionPicker_ = new QWidget;
  executionPicker_->setObjectName("executionChoice");
  executionPicker_->setAccessibleName(q(strings_.t("executionPolicy")));
  executionPicker_->setFixedWidth(210);
  auto* halves = new QHBoxLayout(executionPicker_);
  halves->setContentsMargins(0, 0, 0, 0);
  halves->setSpacing(0);
  // The group is owned by the picker. Being exclusive, it unchecks one half when the other is
  // checked and ignores a second press on the checked half.
  executionChoices_ = new QButtonGroup(executionPicker_);
  executionChoices_->setExclusive(true);
  // %1 takes the corner rules, which differ between the halves.
  const char* segment =
      "QPushButton { background: #30343a; color: #e8e8e8; border: 1px solid #50555d; padding: 2px 8px; %1 }"
      " QPushButton:checked { background: #3d7eff; color: white; border-color: #3d7eff; }"
      " QPushButton:disabled { color: #777b82; background: #2a2d32; }"
      " QPushButton:checked:disabled { background: #34466a; color: #b8c0d0; }";
  using RunnerMessages::JobExecution;
  for (const JobExecution mode : {JobExecution::serial, JobExecution::parallel}) {
    auto* half = new QPushButton(q(strings_.t(executionKey(mode))));
    half->setObjectName(executionKey(mode));
    half->setCheckable(true);
    // The serial half rounds its left corners and the parallel half its right ones. The right half
    // also drops its left border, so the shared edge is one line and not two.
    half->setStyleSheet(QString(segment).arg(mode == RunnerMessages::JobExecution::serial
                                                 ? "border-top-left-radius: 5px; border-bottom-left-radius: 5px;"
                                                 : "border-top-right-radius: 5px; border-bottom-right-radius: 5px;"
                                                   " border-left: none;"));
    executionChoices_->addButton(half);
    halves->addWidget(half, 1);
    // The press has already checked the half when this runs. The next present() sets the halves
    // from the state again, so a mode the workspace did not take is undone there. The mode is
    // copied, as the loop variable is gone by then.
    connect(half, &QPushButton::clicked, this, [this, mode] { actions_.chooseExecution(mode); });
  }
  return executionPicker_;
}

// Defined here and not in the header, where DropArea is only declared and cannot yet be converted
// to a QWidget pointer.
QWidget* TargetBlock::dropArea() const { return area_; }

// Gives null for a serial without an area, which includes a lone drive's. It also gives null when
// the area has been deleted since, because the map holds QPointers that clear themselves.
QWidget* TargetBlock::progressArea(const std::string& serial) const {
  const auto found = progressAreas_.find(serial);
  return found != progressAreas_.end() ? found->second.data() : nullptr;
}

void TargetBlock::present(const TargetBlockState& state) {
  setBadge(badge_, state.chosen > 0, strings_);
  targetButton_->setEnabled(state.targetButtonEnabled);
  placeholder_->setText(q(strings_.t("dropMedia")));
  placeholder_->setVisible(state.chosen == 0);
  std::vector<std::string> shown;
  for (const TargetRowState& row : state.rows) {
    // One string stands for one row: serial "ab" on "disk4" with format "exFAT" and no readable
    // identity gives "abdisk4|exFAT!|". A change in a field left out of the string does not redraw
    // the row by itself.
    shown.push_back(row.item.serialSHA256 + row.item.wholeDisk + "|" + row.format + (row.unavailable ? "!" : "") + "|" +
                    row.failure);
  }
  // Rebuilding replaces the row widgets and asks for new status areas, so it is skipped while the
  // signatures match. The comparison covers order and count too, so a moved, added or removed row
  // triggers it.
  if (shown != shownRows_) {
    shownRows_ = shown;
    showRows(state.rows);
  }
  // Whether rows may be removed is not part of the signature, so it is applied on each call, after
  // a possible rebuild, to old and new buttons alike.
  for (const TargetRowState& row : state.rows) {
    if (auto* remove = findChild<QPushButton*>(q("remove-" + row.item.serialSHA256))) remove->setEnabled(state.editable);
  }
  executionPicker_->setEnabled(state.editable);
  // Unchecking the checked half of an exclusive group has no effect, so the order of the halves
  // does not matter: checking the right one releases the other. setChecked() does not emit
  // clicked, so this does not call chooseExecution back.
  for (QAbstractButton* half : executionChoices_->buttons()) {
    half->setChecked(half->objectName() == executionKey(state.execution));
  }
  executionLine_->setVisible(state.executionShown);
  executionHint_->setText(q(strings_.t(state.hint.key)));
  executionHint_->setStyleSheet(state.hint.warning ? "color: #f0a030; font-size: 11px;"
                                                   : "color: rgba(232,232,232,0.6); font-size: 11px;");
  observing_->setVisible(state.observing);
  batchResult_->setVisible(state.closedBatch.has_value());
  if (const std::optional<CanonicalBatchSummary>& closed = state.closedBatch) {
    // The counts are passed by position, so the text must expect them as complete, cancelled,
    // failed, skipped.
    batchCounts_->setText(q(strings_.format("batchResultCounts", {closed->complete, closed->cancelled, closed->failed,
                                                                  closed->skipped})));
  }
  warning_->setVisible(state.warning.has_value());
  warning_->setText(q(state.warning.value_or("")));
}

void TargetBlock::showRows(const std::vector<TargetRowState>& rows) {
  clearLayout(list_);
  progressAreas_.clear();
  // Counts the rows listed, not state.chosen: with two drives chosen and one still listed, the row
  // is drawn as a lone one, without a status area.
  const bool several = rows.size() > 1;
  for (const TargetRowState& row : rows) {
    list_->addWidget(rowLine(row, several));
    // A faint divider below every row but the last.
    if (row.item.serialSHA256 != rows.back().item.serialSHA256) {
      // The last row is told by its serial, so three drives with different serials get two
      // dividers.
      auto* divider = new QFrame;
      divider->setObjectName("targetDivider");
      divider->setFixedHeight(1);
      divider->setStyleSheet("background: rgba(255,255,255,0.08);");
      list_->addWidget(divider);
    }
  }
}

// One chosen drive's row: its model, description, size and remove mark,
// whether its identity can be told, and its status area among several.
QWidget* TargetBlock::rowLine(const TargetRowState& row, bool several) {
  const MediaItem& item = row.item;
  auto* line = new QWidget;
  line->setObjectName(q("target-" + item.serialSHA256));
  auto* column = new QVBoxLayout(line);
  // Rows among several are padded by 7 pixels above and below; a lone row has no padding and gets
  // a fixed height further down.
  column->setContentsMargins(10, several ? 7 : 0, 10, several ? 7 : 0);
  column->setSpacing(3);
  auto* main = new QHBoxLayout;
  main->setSpacing(8);
  // The drive's own texts are shown as they are, never read as markup.
  auto* model = new QLabel(q(driveName(item)));
  model->setObjectName("targetModel");
  model->setTextFormat(Qt::PlainText);
  QFont medium = model->font();
  medium.setWeight(QFont::Medium);
  model->setFont(medium);
  main->addWidget(model);
  // A description that does not fit is shortened in its middle.
  const QString description = q(row.description);
  auto* caption = new QLabel;
  caption->setObjectName("targetDescription");
  caption->setTextFormat(Qt::PlainText);
  caption->setToolTip(description);
  caption->setStyleSheet("color: rgba(232,232,232,0.6); font-size: 11px;");
  // The ignored width hint keeps a long description from widening the block; the label takes what
  // the stretch leaves it.
  caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The cut is made at 300 pixels, whatever the row's real width; the tooltip carries the full
  // description.
  caption->setText(caption->fontMetrics().elidedText(description, Qt::ElideMiddle, 300));
  main->addWidget(caption, 1);
  auto* size = new QLabel(q(byteCountText(item.bytes, strings_)));
  size->setFixedWidth(86);
  size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  size->setStyleSheet("color: rgba(232,232,232,0.6);");
  main->addWidget(size);
  auto* remove = new QPushButton(QString::fromUtf8("\u2715"));
  // present() looks the button up by this exact name, so the prefix must stay the same in both
  // places.
  remove->setObjectName(q("remove-" + item.serialSHA256));
  remove->setFlat(true);
  remove->setStyleSheet(kRemoveStyle);
  remove->setFixedSize(20, 22);
  remove->setAccessibleName(q(strings_.format("removeMediaAccessibility", {driveName(item)})));
  remove->setToolTip(q(strings_.t("removeMediaHelp")));
  // The serial is copied because row refers to the caller's state, which may be gone when the
  // button is pressed.
  connect(remove, &QPushButton::clicked, this, [this, serial = item.serialSHA256] { actions_.remove(serial); });
  main->addWidget(remove);
  // A layout has no fixed height to set, so the line is wrapped in a widget that does.
  auto* mainLine = new QWidget;
  mainLine->setLayout(main);
  // As the top layout of a widget, main would otherwise take the style's default margins and
  // indent the line.
  main->setContentsMargins(0, 0, 0, 0);
  if (!several) mainLine->setFixedHeight(36);
  column->addWidget(mainLine);
  if (row.unavailable) {
    auto* unavailable = new QLabel(q(strings_.t("mediaIdentityUnavailable")));
    unavailable->setObjectName("identityUnavailable");
    unavailable->setStyleSheet("color: #f0a030; font-size: 11px;");
    column->addWidget(unavailable);
  }
  if (!row.failure.empty()) {
    auto* failure = new QLabel(q(row.failure));
    failure->setObjectName("targetFailure");
    failure->setWordWrap(true);
    failure->setStyleSheet("color: #ff5a52; font-size: 11px; font-weight: 600;");
    column->addWidget(failure);
  }
  if (several) {
    QWidget* area = actions_.progressArea(item);
    // The map only watches the area. Adding it to the column makes the row its parent, so it is
    // deleted along with the row.
    progressAreas_[item.serialSHA256] = area;
    column->addWidget(area);
  }
  return line;
}

}  // namespace morve::app::window
