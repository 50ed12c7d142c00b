// A small list of the DCP sources chosen for a preparation: a row a source
// with its name and a button that excludes it, then buttons that add a
// folder or a source medium. It only shows the rows and hands the user's
// actions to whoever built it; no window places it at present.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QVBoxLayout;

namespace morve::app::window {

struct DCPSourceRow {
  std::string id;
  std::string name;
  bool operator==(const DCPSourceRow&) const = default;
};

class DCPSourceShelf : public QWidget {
 public:
  DCPSourceShelf(std::vector<DCPSourceRow> items, std::function<void()> addFolder, std::function<void()> addMedia,
                 std::function<void(const std::string&)> exclude, QWidget* parent = nullptr);

  const std::vector<DCPSourceRow>& items() const { return items_; }
  // Shows these rows in their order.
  void setItems(std::vector<DCPSourceRow> items);

 private:
  void showRows();

  std::vector<DCPSourceRow> items_;
  const std::function<void()> addFolder_;
  const std::function<void()> addMedia_;
  const std::function<void(const std::string&)> exclude_;
  QVBoxLayout* rows_ = nullptr;
};

}  // namespace morve::app::window
