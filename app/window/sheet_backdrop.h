// The shade laid over the window while one of its sheets or alerts is
// open: the rows under a sheet read as set aside rather than as part of the
// panel over them, and the panel stands out from what it covers.
#pragma once

#include <QWidget>

namespace morve::app::window {

class SheetBackdrop : public QWidget {
 public:
  // Shades `window` whenever a dialog of it shows.
  explicit SheetBackdrop(QWidget* window);

  // A dialog of the window is open, so the shade is drawn.
  bool shading() const { return isVisible(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool belongs(const QObject* watched) const;
  void follow();

  QWidget* window_;
};

}  // namespace morve::app::window
