/*
 * Draws a list of sources with a remove button on each row and two add buttons below. A click only
 * calls the matching callback and leaves the rows as they are; the owner changes them through
 * setItems, which rebuilds every row when the list differs. The three callbacks are called without
 * a null test, so each must be set.
 */
#include "app/window/source_shelf.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace morve::app::window {

namespace {

// The shelf's fixed texts are their own keys: the translation the
// application has loaded for the system's language, else the text itself.
QString shelfText(const char* text) { return QCoreApplication::translate("DCPSourceShelf", text); }

// A name kept on one line, shortened in its middle when the row is narrow.
class MiddleElidedLabel : public QLabel {
 public:
  explicit MiddleElidedLabel(QString text) : full_(std::move(text)) {
    setObjectName("sourceName");
    setMinimumWidth(40);
    // Ignored lets the layout set the width whatever the text asks for, so a long name cannot
    // widen the row and the shortened text cannot set off another resize.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setToolTip(full_);
    elide();
  }
  const QString& fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Works from full_ rather than the shown text, so a label that grows gets its letters back.
  void elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(width(), 40))); }

  QString full_;
};

}  // namespace

DCPSourceShelf::DCPSourceShelf(std::vector<DCPSourceRow> items, std::function<void()> addFolder,
                               std::function<void()> addMedia, std::function<void(const std::string&)> exclude,
                               QWidget* parent)
    : QWidget(parent),
      items_(std::move(items)),
      addFolder_(std::move(addFolder)),
      addMedia_(std::move(addMedia)),
      exclude_(std::move(exclude)) {
  setObjectName("dcpSourceShelf");
  auto* column = new QVBoxLayout(this);
  column->setSpacing(8);
  column->addWidget(new QLabel(shelfText("DCP素材")));
  rows_ = new QVBoxLayout;
  rows_->setSpacing(8);
  column->addLayout(rows_);
  auto* buttons = new QHBoxLayout;
  auto* folder = new QPushButton(shelfText("DCPフォルダを追加"));
  folder->setObjectName("addFolder");
  connect(folder, &QPushButton::clicked, this, [this] { addFolder_(); });
  auto* media = new QPushButton(shelfText("DCPメディアを追加"));
  media->setObjectName("addMedia");
  connect(media, &QPushButton::clicked, this, [this] { addMedia_(); });
  buttons->addWidget(folder);
  buttons->addWidget(media);
  buttons->addStretch(1);
  column->addLayout(buttons);
  showRows();
}

void DCPSourceShelf::setItems(std::vector<DCPSourceRow> items) {
  // The comparison covers id, name and order; an equal list keeps the present widgets.
  if (items == items_) return;
  items_ = std::move(items);
  showRows();
}

void DCPSourceShelf::showRows() {
  // takeAt hands over the layout item but not ownership of its widget, so the two are disposed of
  // separately.
  while (QLayoutItem* old = rows_->takeAt(0)) {
    // Later: the row's own button may be what changed the rows.
    if (QWidget* row = old->widget()) row->deleteLater();
    delete old;
  }
  for (const DCPSourceRow& item : items_) {
    auto* row = new QWidget;
    row->setObjectName(QString::fromStdString("source-" + item.id));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(new MiddleElidedLabel(QString::fromStdString(item.name)), 1);
    auto* remove = new QPushButton(shelfText("×"));
    remove->setObjectName("exclude");
    remove->setAccessibleName(shelfText("DCP素材から除外"));
    // The id is copied because items_ may be replaced while the button still exists.
    connect(remove, &QPushButton::clicked, this, [this, id = item.id] { exclude_(id); });
    line->addWidget(remove);
    rows_->addWidget(row);
  }
}

}  // namespace morve::app::window
