// A press on the screen's top band, on the DCP or target block, or on the
// empty area below the blocks ends the editing of the volume label; the
// press still reaches what it was aimed at (a button there still works).
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace morve::app::window {

class LabelFocusRelease : public QObject {
  Q_OBJECT

 public:
  // `areas`: a press on them or anything inside them; `bare`: a press on
  // the widget itself only, not on what lies inside it.
  LabelFocusRelease(QWidget* label, std::vector<QWidget*> areas, std::vector<QWidget*> bare, QObject* parent);

  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool releases(const QWidget* pressed) const;

  QPointer<QWidget> label_;
  std::vector<QPointer<QWidget>> areas_;
  std::vector<QPointer<QWidget>> bare_;
};

}  // namespace morve::app::window
