// A text report shown inside the window, for a computer with no program
// that opens text files: where the file is (selectable, to be copied) and
// the report itself, read-only.
#pragma once

#include <QDialog>

#include <optional>
#include <string>

#include "strings/localization.h"

class QLabel;
class QPlainTextEdit;

namespace morve::app::window {

class ReportViewer : public QDialog {
 public:
  // `path`: the report file; nothing when it cannot be read as text.
  static ReportViewer* open(const std::string& path, const AlphaStrings& strings, QWidget* parent);

  QLabel* location() const { return location_; }
  QPlainTextEdit* text() const { return text_; }

 private:
  ReportViewer(const std::string& path, const std::string& content, const AlphaStrings& strings, QWidget* parent);

  QLabel* location_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
};

// The report's text, when `path` is a regular file of at most 4 MiB.
std::optional<std::string> readableReport(const std::string& path);

}  // namespace morve::app::window
