// The window's alerts keep their text at a readable width. Qt sizes a
// message box's text from its longest word; a Japanese or Chinese sentence
// has no spaces, so it would be folded into a column of a few characters.
#pragma once

class QMessageBox;

namespace morve::app::window {

// The narrowest the alert's message and informative texts are laid out.
inline constexpr int kAlertTextMinimumWidth = 340;

void keepAlertTextReadable(QMessageBox& alert);

}  // namespace morve::app::window
