// The window-modal sheet at a run's end (or for a saved result reopened):
// its title, the result's text, a button per report it links and Done.
// Only its buttons end it: Escape and the window's close do not.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace morve::app::window {

class CompletionSheet : public QDialog {
 public:
  struct Report {
    // The button's object name, its title, and the report's path or URL.
    std::string name;
    std::string title;
    std::string location;
  };

  // A report button pressed: the sheet and the report's location; the
  // caller ends the sheet.
  using ReportChosen = std::function<void(CompletionSheet& sheet, const std::string& location)>;

  CompletionSheet(const std::string& title, const std::string& text, const std::vector<Report>& reports,
                  const std::string& doneTitle, ReportChosen reportChosen, QWidget* parent);

  void reject() override {}

  QLabel* title() const { return title_; }
  const std::vector<QPushButton*>& reportButtons() const { return reportButtons_; }

 private:
  QLabel* title_ = nullptr;
  std::vector<QPushButton*> reportButtons_;
};

}  // namespace morve::app::window
