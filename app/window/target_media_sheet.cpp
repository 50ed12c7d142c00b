#include "app/window/target_media_sheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/model/selection_rules.h"

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

bool isTarget(const MediaItem& item, const TargetSheetState& state) {
  return std::find(state.targets.begin(), state.targets.end(), item.serialSHA256) != state.targets.end();
}

std::vector<std::string> pendingSerials(const TargetSheetState& state) {
  std::vector<std::string> serials;
  for (const auto& [serial, item] : state.pending) serials.push_back(serial);
  return serials;
}

}  // namespace

TargetTick targetTick(const MediaItem& item, const TargetSheetState& state) {
  const bool target = isTarget(item, state);
  const auto found = state.pending.find(item.serialSHA256);
  const bool checked = found != state.pending.end() && found->second == item;
  const bool full = state.targets.size() + state.pending.size() >=
                    static_cast<std::size_t>(CanonicalSelectionRules::maximumTargets);
  const bool enabled = !target && (checked || !full) && state.operation != "APPEND";
  return {target ? "ui_added" : "select", checked, enabled};
}

std::vector<MediaItem> pendingInOrder(const TargetSheetState& state) {
  std::vector<MediaItem> items;
  for (const auto& [serial, item] : state.pending) items.push_back(item);  // a map keeps its keys sorted
  return items;
}

bool mayAddPending(const TargetSheetState& state) {
  if (state.locked || state.observing || state.searching) return false;
  return CanonicalSelectionRules::canAddBatch(state.targets, pendingSerials(state), state.sourceSerials,
                                              state.operation == "APPEND");
}

std::string targetSheetStatusKey(const TargetSheetState& state) {
  if (state.candidates.empty()) return state.searching ? "searchingMedia" : "noMedia";
  // Drives were found, but each holds a source.
  if (state.eligible.empty()) return "sourceOnMedia";
  return {};
}

TargetMediaSheet::TargetMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent)
    : QDialog(parent), strings_(std::move(strings)), actions_(std::move(actions)) {
  setObjectName("targetMediaSheet");
  setWindowModality(Qt::WindowModal);
  setMinimumSize(510, 200);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(15);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel(q(strings_.v1("selectTargetMediaSheetTitle")));
  QFont font = title->font();
  font.setPixelSize(17);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  header->addWidget(title);
  header->addStretch(1);
  rescan_ = new QPushButton(q(strings_.v1("rescan")));
  rescan_->setObjectName("rescan");
  rescan_->setAutoDefault(false);
  connect(rescan_, &QPushButton::clicked, this, [this] { actions_.rescan(); });
  close_ = new QPushButton(q(strings_.v1("close")));
  close_->setObjectName("close");
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, [this] { actions_.close(); });
  header->addWidget(rescan_);
  header->addWidget(close_);
  layout->addLayout(header);
  auto* note = new QLabel(q(strings_.t("externalPhysicalMedia")));
  note->setWordWrap(true);
  note->setStyleSheet("color: rgba(232,232,232,0.66); font-size: 11px;");
  layout->addWidget(note);
  status_ = new QLabel;
  status_->setObjectName("status");
  status_->setStyleSheet("color: rgba(232,232,232,0.66); padding: 20px 0;");
  layout->addWidget(status_);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  layout->addLayout(rows_);
  observing_ = new QLabel(q(strings_.t("searchingMedia")));
  observing_->setStyleSheet("color: rgba(232,232,232,0.66);");
  layout->addWidget(observing_);
  warning_ = new QLabel;
  warning_->setObjectName("warning");
  warning_->setWordWrap(true);
  warning_->setStyleSheet("color: #f0a030; font-size: 11px;");
  layout->addWidget(warning_);
  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  add_ = new QPushButton(q(strings_.t("addSelectedMedia")));
  add_->setObjectName("addSelectedMedia");
  add_->setDefault(true);
  connect(add_, &QPushButton::clicked, this, [this] { actions_.add(); });
  footer->addWidget(add_);
  layout->addLayout(footer);
}

void TargetMediaSheet::refresh(const TargetSheetState& state) {
  const std::string status = targetSheetStatusKey(state);
  status_->setVisible(!status.empty());
  status_->setText(status.empty() ? QString() : q(strings_.t(status)));
  std::vector<std::string> shown;
  for (const MediaItem& item : state.eligible) shown.push_back(item.serialSHA256 + item.wholeDisk);
  if (shown != shownRows_) {
    shownRows_ = shown;
    while (QLayoutItem* old = rows_->takeAt(0)) {
      // Gone at once, so that no old tick box stays to be found; no row's
      // own signal is running here (a tick only schedules the refresh).
      delete old->widget();
      delete old;
    }
    for (const MediaItem& item : state.eligible) {
      auto* row = new QFrame;
      row->setObjectName("mediaRow");
      row->setStyleSheet("QFrame#mediaRow { background: rgba(255,255,255,0.05); border-radius: 7px; }");
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(9, 9, 9, 9);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(3);
      texts->addWidget(new QLabel(q(item.model)));
      std::string detail = item.volume.empty() ? std::string() : item.volume + "  \u2022  ";
      detail += localizedFormat(item.currentFormat, strings_) + "  \u2022  " + item.wholeDisk;
      auto* caption = new QLabel(q(detail));
      caption->setStyleSheet("color: rgba(232,232,232,0.66); font-size: 11px;");
      texts->addWidget(caption);
      line->addLayout(texts, 1);
      auto* size = new QLabel(q(byteCountText(item.bytes)));
      size->setStyleSheet("color: rgba(232,232,232,0.66);");
      line->addWidget(size);
      auto* tick = new QCheckBox;
      tick->setObjectName(q("tick-" + item.serialSHA256));
      connect(tick, &QCheckBox::clicked, this, [this, item](bool on) { actions_.tick(item, on); });
      line->addWidget(tick);
      rows_->addWidget(row);
      row->show();
    }
  }
  for (const MediaItem& item : state.eligible) {
    auto* tick = findChild<QCheckBox*>(q("tick-" + item.serialSHA256));
    if (tick == nullptr) continue;
    const TargetTick shownTick = targetTick(item, state);
    tick->setText(q(strings_.t(shownTick.labelKey)));
    tick->setChecked(shownTick.checked);
    tick->setEnabled(shownTick.enabled);
  }
  observing_->setVisible(state.observing);
  warning_->setVisible(state.warning.has_value());
  warning_->setText(q(state.warning.value_or("")));
  add_->setEnabled(mayAddPending(state));
  // The sheet grows and shrinks with its rows and lines.
  layout()->activate();
  resize(width(), sizeHint().height());
}

void TargetMediaSheet::reject() { actions_.close(); }

}  // namespace morve::app::window
