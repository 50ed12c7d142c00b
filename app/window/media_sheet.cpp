/*
 * Builds the frame of a disk-choosing dialog and refreshes its rows, ticks and lines on request.
 * User input leaves through the action callbacks, and the show methods bring the resulting state
 * back in. Rows are rebuilt only when the listed disks differ, while the ticks are set on each
 * showRows call. The callbacks and the row format are called without a check, so a derived sheet
 * must supply them all.
 */
#include "app/window/media_sheet.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

const char* kDimText = "color: rgba(232,232,232,0.66);";
const char* kDimSmallText = "color: rgba(232,232,232,0.66); font-size: 11px;";

QPushButton* headerButton(const std::string& title, const char* name) {
  auto* button = new QPushButton(q(title));
  button->setObjectName(name);
  // Without this a focused header button would take over the Enter key from the add button, which
  // is the dialog's default.
  button->setAutoDefault(false);
  return button;
}

}  // namespace

MediaSheet::MediaSheet(AlphaStrings strings, Actions actions, Layout layout, QWidget* parent)
    : QDialog(parent), strings_(std::move(strings)), actions_(std::move(actions)), layout_(std::move(layout)) {
  setObjectName(q(layout_.objectName));
  // Blocks input to the parent window chain only; other windows of the application stay usable.
  setWindowModality(Qt::WindowModal);
  setMinimumSize(510, 200);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(15);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel(q(layout_.title));
  QFont font = title->font();
  font.setPixelSize(17);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  header->addWidget(title);
  header->addStretch(1);
  rescan_ = headerButton(strings_.v1("rescan"), "rescan");
  connect(rescan_, &QPushButton::clicked, this, [this] { actions_.rescan(); });
  close_ = headerButton(strings_.v1("close"), "close");
  connect(close_, &QPushButton::clicked, this, [this] { actions_.close(); });
  header->addWidget(rescan_);
  header->addWidget(close_);
  column->addLayout(header);
  for (const std::string& text : layout_.notes) {
    auto* note = new QLabel(q(text));
    note->setWordWrap(true);
    note->setStyleSheet(kDimSmallText);
    column->addWidget(note);
  }
  status_ = new QLabel;
  status_->setObjectName("status");
  status_->setStyleSheet(QString(kDimText) + " padding: 20px 0;");
  column->addWidget(status_);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  column->addLayout(rows_);
  // Stays empty here and takes no widgets until a derived sheet adds its own lines through
  // belowRows().
  belowRows_ = new QVBoxLayout;
  column->addLayout(belowRows_);
  warning_ = new QLabel;
  warning_->setObjectName("warning");
  warning_->setWordWrap(true);
  warning_->setStyleSheet("color: #f0a030; font-size: 11px;");
  column->addWidget(warning_);
  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  add_ = new QPushButton(q(layout_.addTitle));
  add_->setObjectName(q(layout_.addObjectName));
  add_->setDefault(true);
  connect(add_, &QPushButton::clicked, this, [this] { actions_.add(); });
  footer->addWidget(add_);
  column->addLayout(footer);
}

// An empty key hides the line, which also frees its space and padding in the layout.
void MediaSheet::showStatus(const std::string& key) {
  status_->setVisible(!key.empty());
  status_->setText(key.empty() ? QString() : q(strings_.t(key)));
}

void MediaSheet::showRows(const std::vector<MediaItem>& items, const std::function<MediaTick(const MediaItem&)>& tickOf) {
  std::vector<std::string> shown;
  // Serial digest and disk name together identify a row. The lists are compared in order, so the
  // same disks in another order also cause a rebuild.
  for (const MediaItem& item : items) shown.push_back(item.serialSHA256 + item.wholeDisk);
  if (shown != shownRows_) {
    shownRows_ = shown;
    // takeAt hands the layout item over to the caller and returns null once the layout is empty,
    // which ends the loop. The item does not own its widget, so both are deleted.
    while (QLayoutItem* old = rows_->takeAt(0)) {
      // Gone at once, so that no old tick box stays to be found; no row's
      // own signal is running here (a tick only schedules the refresh).
      delete old->widget();
      delete old;
    }
    for (const MediaItem& item : items) {
      auto* row = new QFrame;
      row->setObjectName("mediaRow");
      row->setStyleSheet("QFrame#mediaRow { background: rgba(255,255,255,0.05); border-radius: 7px; }");
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(9, 9, 9, 9);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(3);
      // The drive's own texts are shown as they are, never read as markup.
      auto* name = new QLabel(q(driveName(item)));
      name->setTextFormat(Qt::PlainText);
      texts->addWidget(name);
      // The volume comes with its own separator, so a disk without one starts directly with the
      // format: "CARD  •  format  •  disk  •  tag" becomes "format  •  disk  •  tag".
      std::string detail = item.volume.empty() ? std::string() : item.volume + "  \u2022  ";
      detail += layout_.rowFormat(item) + "  \u2022  " + item.wholeDisk + "  \u2022  " + driveTag(item);
      auto* caption = new QLabel(q(detail));
      caption->setTextFormat(Qt::PlainText);
      caption->setStyleSheet(kDimSmallText);
      texts->addWidget(caption);
      line->addLayout(texts, 1);
      auto* size = new QLabel(q(byteCountText(item.bytes, strings_)));
      size->setStyleSheet(kDimText);
      line->addWidget(size);
      auto* tick = new QCheckBox;
      // The name is how the refresh below finds this box again, so both places must build it
      // alike.
      tick->setObjectName(q(layout_.tickPrefix + item.serialSHA256));
      // clicked is sent for the user's action but not for setChecked, so the refresh below cannot
      // trigger the action again. The item is captured by value because the list passed in may be
      // gone by the time of the click.
      connect(tick, &QCheckBox::clicked, this, [this, item](bool on) { actions_.tick(item, on); });
      line->addWidget(tick);
      rows_->addWidget(row);
      // Must follow addWidget, which gives the row its parent; shown earlier it would open as a
      // window of its own. Showing it now lets a following fitHeight count it, since layouts skip
      // hidden widgets.
      row->show();
    }
  }
  // Runs even when no row was rebuilt. A click has already flipped the box, and this sets it to
  // what tickOf answers, whether or not the action accepted the change.
  for (const MediaItem& item : items) {
    auto* tick = findChild<QCheckBox*>(q(layout_.tickPrefix + item.serialSHA256));
    if (tick == nullptr) continue;
    const MediaTick shownTick = tickOf(item);
    tick->setText(q(strings_.t(shownTick.labelKey)));
    tick->setChecked(shownTick.checked);
    tick->setEnabled(shownTick.enabled);
  }
}

// No value hides the line, so that the rows and the footer close up around it.
void MediaSheet::showWarning(const std::optional<std::string>& warning) {
  warning_->setVisible(warning.has_value());
  warning_->setText(q(warning.value_or("")));
}

void MediaSheet::fitHeight() {
  // Recomputes the layout now; otherwise the size hint could still reflect the rows and lines from
  // before the change.
  layout()->activate();
  // The width is kept, and the minimum size still holds: a hint of 150 gives a height of 200.
  resize(width(), sizeHint().height());
}

// The base method is not called, so the sheet stays open until the close action hides it. Qt's
// dialog also routes the window's close button through here.
void MediaSheet::reject() { actions_.close(); }

}  // namespace morve::app::window
