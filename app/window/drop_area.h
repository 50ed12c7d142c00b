// An area of the screen that takes dropped locations as a list of file
// URIs (the DCP block's folders, the target block's drives); its outline
// lights up while a drag hovers over it.
#pragma once

#include <QFrame>

#include <functional>
#include <string>
#include <vector>

namespace morve::app::window {

class DropArea : public QFrame {
 public:
  // `accept` takes the dropped local paths and says whether it took them.
  DropArea(const char* name, std::function<bool(const std::vector<std::string>&)> accept);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent*) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void setActive(bool active);

  std::function<bool(const std::vector<std::string>&)> accept_;
};

}  // namespace morve::app::window
