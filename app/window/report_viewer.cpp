/*
 * Reads a report file into memory under a size limit and shows it in a window-modal dialog. The
 * reading comes first, so a file that cannot be read makes no dialog at all, and the dialog works
 * from the text it was given without going back to the file.
 */
#include "app/window/report_viewer.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/window/window_look.h"

namespace morve::app::window {
namespace {

// 4 << 20 is 4,194,304 bytes; a file of just that size is still read.
constexpr std::uintmax_t kLargestReport = 4 << 20;

}  // namespace

std::optional<std::string> readableReport(const std::string& path) {
  std::error_code failed;
  if (!std::filesystem::is_regular_file(path, failed)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  if (failed || size > kLargestReport) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return content;
}

// Returns at once, without waiting for the dialog to close. The viewer deletes itself on closing,
// so a caller that keeps the pointer must guard it.
ReportViewer* ReportViewer::open(const std::string& path, const AlphaStrings& strings, QWidget* parent) {
  const std::optional<std::string> content = readableReport(path);
  if (!content) return nullptr;
  auto* viewer = new ReportViewer(path, *content, strings, parent);
  // Qualified because the static open of this class hides the one of QDialog.
  viewer->QDialog::open();
  return viewer;
}

ReportViewer::ReportViewer(const std::string& path, const std::string& content, const AlphaStrings& strings,
                           QWidget* parent)
    : QDialog(parent) {
  setObjectName("reportViewer");
  setPalette(darkPalette());
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(q("QEL DCP Morve v2 \u2014 " + std::filesystem::path(path).filename().string()));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(10);
  auto* intro = new QLabel(q(strings.t("reportFileLocation")));
  intro->setObjectName("reportViewerIntro");
  intro->setWordWrap(true);
  layout->addWidget(intro);
  location_ = new QLabel(q(path));
  location_->setObjectName("reportLocation");
  // Without this the label would guess the format, and a path that looks like markup would be
  // drawn as rich text.
  location_->setTextFormat(Qt::PlainText);
  location_->setWordWrap(true);
  location_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  layout->addWidget(location_);
  // The cast to int cannot overflow for a text within the size limit. Bytes that are not valid
  // UTF-8 show as replacement characters.
  text_ = new QPlainTextEdit(QString::fromUtf8(content.data(), static_cast<int>(content.size())));
  text_->setObjectName("reportText");
  text_->setReadOnly(true);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  text_->setFont(mono);
  text_->setMinimumSize(560, 360);
  layout->addWidget(text_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* ok = new QPushButton(q(strings.v1("ok")));
  ok->setObjectName("closeReport");
  ok->setStyleSheet(kButtonStyle);
  ok->setDefault(true);
  buttons->addWidget(ok);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace morve::app::window
