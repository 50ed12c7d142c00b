/*
 * Builds the sheet from top to bottom: title, selectable text, then a right-aligned row with a
 * button per report and Done. Done accepts the dialog, while a report button only calls the
 * caller's function and leaves the sheet open.
 */
#include "app/window/completion_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/window/window_look.h"

namespace morve::app::window {

CompletionSheet::CompletionSheet(const std::string& title, const std::string& text, const std::vector<Report>& reports,
                                 const std::string& doneTitle, ReportChosen reportChosen, QWidget* parent)
    : QDialog(parent) {
  setObjectName("completionSheet");
  setPalette(darkPalette());
  setWindowModality(Qt::WindowModal);
  // The sheet deletes itself when it closes, so it has to be created with new and its pointer not
  // used afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(q(title));
  QFont font = title_->font();
  font.setBold(true);
  font.setPixelSize(17);
  title_->setFont(font);
  layout->addWidget(title_);
  auto* detailLabel = new QLabel(q(text));
  detailLabel->setObjectName("completionText");
  detailLabel->setWordWrap(true);
  detailLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(detailLabel);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  for (const Report& report : reports) {
    auto* button = new QPushButton(q(report.title));
    button->setObjectName(q(report.name));
    button->setStyleSheet(kButtonStyle);
    buttons->addWidget(button);
    reportButtons_.push_back(button);
    // The callback and the location are captured by copy, since the constructor's references may
    // be gone by the time of the click.
    connect(button, &QPushButton::clicked, this,
            [this, reportChosen, location = report.location] { reportChosen(*this, location); });
  }
  auto* done = new QPushButton(q(doneTitle));
  done->setObjectName("done");
  done->setStyleSheet(kButtonStyle);
  done->setDefault(true);
  buttons->addWidget(done);
  layout->addLayout(buttons);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace morve::app::window
