/*
 * Gives the window's blocks and sheets one dark look and the layout steps they share. layOutBlock
 * builds a block's title row and, on request, a badge label that stays blank until setBadge gives
 * it text and colour. clearLayout empties a layout, nested ones included, so that it can be filled
 * afresh.
 */
#include "app/window/window_look.h"

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QVBoxLayout>

namespace morve::app::window {

const char* const kButtonStyle =
    "QPushButton { background: #30343a; color: #e8e8e8; border: 1px solid #50555d; border-radius: 5px;"
    " padding: 3px 12px; } QPushButton:disabled { color: #777b82; background: #2a2d32; }"
    " QPushButton:default { border-color: #3d7eff; }";

const char* const kRemoveStyle =
    "QPushButton { color: rgba(232,232,232,0.65); background: transparent; border: none; }"
    " QPushButton:disabled { color: rgba(232,232,232,0.2); }";

const char* const kSelectedColour = "#4cc56b";
const char* const kSecondaryText = "rgba(232,232,232,0.6)";
const char* const kWarningText = "#f0a030";

namespace {

const char* const kUnselectedColour = "#f0a030";

}  // namespace

QPalette darkPalette() {
  QPalette palette;
  const QColor text(232, 232, 232);
  palette.setColor(QPalette::Window, QColor(27, 29, 33));
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Base, QColor(36, 39, 44));
  palette.setColor(QPalette::AlternateBase, QColor(44, 47, 53));
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::Button, QColor(48, 52, 58));
  palette.setColor(QPalette::ButtonText, text);
  palette.setColor(QPalette::ToolTipBase, QColor(44, 47, 53));
  palette.setColor(QPalette::ToolTipText, text);
  palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  palette.setColor(QPalette::Highlight, QColor(61, 126, 255));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  palette.setColor(QPalette::Link, QColor(110, 170, 255));
  // setColor without a group writes all groups, so the disabled greys must come after the general
  // colours or they would be overwritten.
  for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
  }
  return palette;
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Deletion waits for the event loop, so a widget whose own signal led here still exists until
    // its handler has returned.
    if (QWidget* widget = item->widget()) widget->deleteLater();
    // A nested layout is its own item: it is emptied first, then the delete below destroys it.
    if (QLayout* inner = item->layout()) clearLayout(inner);
    delete item;
  }
}

void setBadge(QLabel* badge, bool chosen, const AlphaStrings& strings) {
  badge->setText(q(strings.t(chosen ? "selected" : "unselected")));
  // The background triples are the two text colours in decimal (#4cc56b is 76,197,107), so both
  // must be changed together.
  badge->setStyleSheet(QString("QLabel { color: %1; font-weight: bold; padding: 3px 12px; border-radius: 10px;"
                               " background: rgba(%2, 0.16); }")
                           .arg(chosen ? kSelectedColour : kUnselectedColour, chosen ? "76,197,107" : "240,160,48"));
}

void layOutBlock(QFrame* frame, const QString& title, QLabel** badge, QWidget* controls, QWidget* content) {
  // The style rule below matches by this name. A QLabel is a QFrame too, so a bare QFrame rule
  // would also draw the line under the labels inside.
  frame->setObjectName("block");
  frame->setStyleSheet("QFrame#block { border-bottom: 1px solid rgba(255,255,255,0.08); }");
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 10, 0, 10);
  layout->setSpacing(10);
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* heading = new QLabel(title);
  heading->setObjectName("blockTitle");
  QFont font = heading->font();
  font.setBold(true);
  heading->setFont(font);
  header->addWidget(heading);
  if (controls != nullptr) header->addWidget(controls);
  header->addStretch(1);
  if (badge != nullptr) {
    *badge = new QLabel;
    header->addWidget(*badge);
  }
  layout->addLayout(header);
  layout->addWidget(content);
}

}  // namespace morve::app::window
