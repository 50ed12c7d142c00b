// The preparation window's own look, shared by its blocks and sheets: the
// fixed dark scheme (a palette does not pass on to a child window, so each
// sheet sets it too), the plain and remove buttons, the chosen badge and
// the frame every block of the screen sits in.
#pragma once

#include <QPalette>
#include <QString>

#include <string>

#include "strings/localization.h"

class QFrame;
class QLabel;
class QLayout;
class QWidget;

namespace morve::app::window {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

// The dark look of the plain buttons (a style sheet on the window itself
// would take its palette's backgrounds away).
extern const char* const kButtonStyle;
// A row's remove mark; while the selection is locked it fades, as the
// block's other controls do.
extern const char* const kRemoveStyle;
extern const char* const kSelectedColour;
extern const char* const kSecondaryText;
extern const char* const kWarningText;

QPalette darkPalette();
// Takes every item out of `layout`, its widgets deleted later.
void clearLayout(QLayout* layout);
// The block's "selected" or "unselected" badge.
void setBadge(QLabel* badge, bool chosen, const AlphaStrings& strings);
// Lays `frame` out as one block of the screen: its bold title with
// `controls` beside it and, when `badge` is given, a badge made for it on
// the right; `content` below.
void layOutBlock(QFrame* frame, const QString& title, QLabel** badge, QWidget* controls, QWidget* content);

}  // namespace morve::app::window
