/*
 * Builds the whole question once, in the constructor; nothing here refreshes it later. The
 * operation and the number of targets choose the wording, then rowsArea lays out the rows and
 * hands back the width that the sheet is fixed to at the end. The two buttons finish the dialog
 * through accept and reject, so the answer is the dialog's own result. Consent to excluded files
 * is not reported separately: the accept button stays disabled until it is given.
 */
#include "app/window/confirmation_sheet.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "app/window/summary_block.h"
#include "app/window/window_look.h"
#include "app/window/window_records.h"

namespace morve::app::window {

ConfirmationSheet::ConfirmationSheet(const CanonicalDestructiveConfirmation& proposal, const AlphaStrings& strings,
                                     const std::optional<std::string>& volumeLabel, QWidget* parent,
                                     const std::map<std::string, MediaFormat>& shownFormats)
    : QDialog(parent) {
  const bool append = proposal.operation == "APPEND";
  setObjectName("confirmationSheet");
  setPalette(darkPalette());
  setWindowModality(Qt::WindowModal);
  // Qt deletes the sheet once it has closed, so it has to be created with new, and its owner
  // should take the answer from a dialog signal rather than from a pointer kept past the close.
  setAttribute(Qt::WA_DeleteOnClose);
  // An erase of several drives says how many, in its title, its button and
  // its warning.
  const auto drives = static_cast<std::int64_t>(proposal.targets.size());
  // An append keeps its own wording for any number of targets. Otherwise 3 targets give the
  // counted texts with 3 filled in, while 1 target gives the plain ones.
  const bool several = !append && drives > 1;
  const std::string titleText = append    ? strings.t("tozzleTitle")
                                : several ? strings.format("eraseTitleMultiple", {drives})
                                          : strings.t("eraseTitle");
  setWindowTitle(q("QEL DCP Morve v2 \u2014 " + titleText));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);
  auto* title = new QLabel(q(titleText));
  title->setObjectName("confirmationTitle");
  QFont font = title->font();
  font.setBold(true);
  font.setPixelSize(17);
  title->setFont(font);
  layout->addWidget(title);
  // Filled in by rowsArea, so setFixedWidth below has to come after that call.
  int sheetWidth = 0;
  // An append passes no label even when the caller supplied one.
  layout->addWidget(rowsArea(proposal, strings, append ? std::nullopt : volumeLabel, shownFormats, sheetWidth));

  auto* erase = new QPushButton(q(strings.t(append ? "ui_append" : several ? "eraseButtonMultiple" : "eraseButton")));
  erase->setObjectName("erase");
  // The disabled state needs a rule of its own, since the first rule's solid red would otherwise
  // also cover a button still waiting for consent.
  erase->setStyleSheet("QPushButton#erase { color: white; background: #c62828; border-radius: 6px; padding: 7px 14px; }"
                       " QPushButton#erase:disabled { background: rgba(198,40,40,0.45); }");
  // Excluded source files need the user's consent, for this question only.
  if (proposal.excludedCount() > 0) {
    const auto excluded = static_cast<std::int64_t>(proposal.excludedCount());
    auto* consent = new QCheckBox(q(strings.countedFormat("exclusionConsent", excluded, {excluded})));
    consent->setObjectName("exclusionConsent");
    // The button starts disabled to match the unticked box. The toggled signal carries the new
    // state, so clearing the box again disables it again.
    erase->setEnabled(false);
    connect(consent, &QCheckBox::toggled, erase, &QPushButton::setEnabled);
    layout->addWidget(consent);
  }
  auto* warning = new QLabel(q(append    ? strings.t("tozzleWarning")
                               : several ? strings.format("warningEraseMultiple", {drives})
                                         : strings.t("warningErase")));
  warning->setObjectName("confirmationWarning");
  warning->setStyleSheet("color: #ff5a52; font-weight: bold;");
  warning->setWordWrap(true);
  layout->addWidget(warning);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton(q(strings.v1("cancel")));
  cancel->setObjectName("cancel");
  cancel->setStyleSheet(kButtonStyle);
  cancel->setShortcut(QKeySequence::Cancel);
  buttons->addWidget(cancel);
  buttons->addWidget(erase);
  layout->addLayout(buttons);
  setFixedWidth(sheetWidth);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(erase, &QPushButton::clicked, this, &QDialog::accept);
}

// The question's rows: labels in a column as wide as the widest needs
// (within bounds), which also gives the sheet's width.
QWidget* ConfirmationSheet::rowsArea(const CanonicalDestructiveConfirmation& proposal, const AlphaStrings& strings,
                                     const std::optional<std::string>& volumeLabel,
                                     const std::map<std::string, MediaFormat>& shownFormats, int& sheetWidth) {
  const std::vector<SheetRow> rows = confirmationRows(proposal, strings, volumeLabel, shownFormats);
  // The same font measures the labels and draws them; if the two differed, the measured column
  // width would no longer fit the text.
  QFont rowFont = font();
  rowFont.setPixelSize(13);
  const QFontMetrics metrics(rowFont);
  double widest = 0;
  for (const auto& [label, value] : rows) widest = std::max<double>(widest, metrics.horizontalAdvance(q(label)));
  const int labelWidth = confirmationLabelWidth(widest);
  // With a label width of 150 and a sheet width of 560, for instance, the values get 560 - 40 - 12
  // - 150 - 8 = 350 pixels. The 40 is the constructor's left and right margins of 20, and the 12
  // is the grid's horizontal spacing below, so a change to either has to be made here too.
  sheetWidth = confirmationSheetWidth(labelWidth);
  // The sheet's margins, the column gap and room for the scroll bar.
  const int valueWidth = sheetWidth - 40 - 12 - labelWidth - 8;
  auto* area = new QScrollArea;
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setMaximumHeight(460);
  auto* gridHost = new QWidget;
  auto* grid = new QGridLayout(gridHost);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(6);
  int index = 0;
  for (const auto& [label, value] : rows) {
    auto* name = new QLabel(q(label));
    name->setFont(rowFont);
    // Both columns have fixed widths because the height of a wrapped label depends on its width;
    // the size hint read at the end relies on that.
    name->setFixedWidth(labelWidth);
    name->setWordWrap(true);
    name->setStyleSheet("color: rgba(232,232,232,0.65);");
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* shown = selectableValue();
    shown->setFont(rowFont);
    shown->setText(q(value));
    shown->setWordWrap(true);
    shown->setFixedWidth(valueWidth);
    grid->addWidget(name, index, 0);
    grid->addWidget(shown, index, 1);
    ++index;
  }
  area->setWidget(gridHost);
  // Short questions show without scrolling and long ones stop growing: a hint of 200 gives a
  // minimum of 200, a hint of 700 gives 460 and the rest scrolls.
  area->setMinimumHeight(std::min(460, gridHost->sizeHint().height()));
  return area;
}

}  // namespace morve::app::window
