/*
 * Creates the block's widgets once and afterwards redraws them from the state given to present.
 * Clicks and drops change nothing here by themselves: they call the owner's actions, and the
 * outcome shows when the owner calls present again. Row widgets are rebuilt only when the list of
 * ids changes, while the badge, the total and the enabled states are set on each call.
 */
#include "app/window/dcp_block.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/window/drop_area.h"
#include "app/window/window_look.h"

namespace morve::app::window {

// The texts are held by reference, so they must outlive the block. The actions are called without
// a check for emptiness, and an empty std::function throws when called, so the owner has to set
// all four.
DCPBlock::DCPBlock(const AlphaStrings& strings, Actions actions) : strings_(strings), actions_(std::move(actions)) {
  folderButton_ = new QPushButton(q(strings_.t("ui_folder")));
  folderButton_->setObjectName("folderButton");
  folderButton_->setStyleSheet(kButtonStyle);
  connect(folderButton_, &QPushButton::clicked, this, [this] { actions_.chooseFolder(); });
  auto* content = new QWidget;
  auto* rows = new QVBoxLayout(content);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  // The owner's answer travels back through the drop area, which accepts or ignores the drop
  // accordingly.
  area_ = new DropArea("dcpDropArea", [this](const std::vector<std::string>& paths) { return actions_.dropFolders(paths); });
  // The selectors depend on the object name given just above and on the dropActive property that
  // DropArea sets; renaming either would lose the highlight.
  area_->setStyleSheet("QFrame#dcpDropArea { border: 1px dashed rgba(255,255,255,0.25); border-radius: 8px; }"
                       " QFrame#dcpDropArea[dropActive=\"true\"] { border-color: #3d7eff; }");
  auto* area = new QVBoxLayout(area_);
  placeholder_ = new QLabel(q(strings_.t("dropDCP")));
  placeholder_->setAlignment(Qt::AlignCenter);
  area->addWidget(placeholder_);
  list_ = new QVBoxLayout;
  list_->setSpacing(0);
  area->addLayout(list_);
  rows->addWidget(area_);
  total_ = new QLabel;
  total_->setAlignment(Qt::AlignRight);
  // The fixed height keeps the line's room while its text is empty, so the layout does not shift
  // when a second DCP brings up the total.
  total_->setFixedHeight(16);
  rows->addWidget(total_);
  sourceMediaButton_ = new QPushButton(q(strings_.t("ui_sourceMedia")));
  sourceMediaButton_->setObjectName("sourceMediaButton");
  sourceMediaButton_->setStyleSheet(kButtonStyle);
  connect(sourceMediaButton_, &QPushButton::clicked, this, [this] { actions_.chooseSourceMedia(); });
  auto* controls = new QWidget;
  auto* buttons = new QHBoxLayout(controls);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addWidget(folderButton_);
  buttons->addWidget(sourceMediaButton_);
  layOutBlock(this, q(strings_.t("dcpSource")), &badge_, controls, content);
}

QWidget* DCPBlock::dropArea() const { return area_; }

bool DCPBlock::present(const DCPBlockState& state) {
  folderButton_->setEnabled(!state.locked);
  sourceMediaButton_->setEnabled(state.sourceMediaAllowed);
  setBadge(badge_, !state.rows.empty(), strings_);
  placeholder_->setVisible(state.rows.empty());
  std::vector<std::string> ids;
  for (const DCPRow& row : state.rows) ids.push_back(row.id);
  // Order counts: ids a, b followed by b, a is a change. The list starts empty, so a first state
  // without rows reports no change.
  const bool changed = ids != shownIds_;
  if (changed) {
    shownIds_ = ids;
    showRows(state.rows);
  }
  // This runs after any rebuild so that newly made lines take the lock as well. Disabling a line
  // also disables the remove button inside it.
  for (int index = 0; index < list_->count(); ++index) {
    if (QWidget* line = list_->itemAt(index)->widget()) line->setEnabled(!state.locked);
  }
  const std::int64_t total = totalBytes(state.rows);
  // A single row already shows its own size, so the total appears from two rows on.
  total_->setText(state.rows.size() > 1
                      ? q(strings_.format("totalSize", {byteCountText(static_cast<std::uint64_t>(total), strings_)}))
                      : QString());
  return changed;
}

void DCPBlock::showRows(const std::vector<DCPRow>& rows) {
  clearLayout(list_);
  for (const DCPRow& row : rows) {
    auto* line = new QWidget;
    line->setFixedHeight(36);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(8);
    auto* name = new QLabel(q(row.name));
    name->setToolTip(q(row.path));
    layout->addWidget(name, 1);
    auto* size = new QLabel(q(byteCountText(static_cast<std::uint64_t>(row.bytes), strings_)));
    size->setFixedWidth(86);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(size);
    auto* remove = new QPushButton(QString::fromUtf8("\u2715"));
    remove->setFlat(true);
    remove->setStyleSheet(kRemoveStyle);
    remove->setFixedSize(20, 22);
    remove->setToolTip(q(strings_.t("removeDCPHelp")));
    remove->setAccessibleName(q(strings_.format("removeDCPAccessibility", {row.name})));
    // The id is copied into the handler, because the row belongs to the caller's state and may be
    // gone by the time of a click.
    connect(remove, &QPushButton::clicked, this, [this, id = row.id] { actions_.remove(id); });
    layout->addWidget(remove);
    list_->addWidget(line);
  }
}

}  // namespace morve::app::window
