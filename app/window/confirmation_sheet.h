// The window-modal sheet that asks before a job writes: what it erases (or,
// for an append, what it adds), each row of the question in a scrolling
// grid, the consent to excluded source files when there are any, the
// warning, and Cancel beside the erase (or append) button. It only asks:
// the window sends the answer once the sheet has closed.
#pragma once

#include <QDialog>

#include <map>
#include <optional>
#include <string>

#include "app/model/destructive_confirmation.h"
#include "disk-listing/media_listing.h"
#include "strings/localization.h"

namespace morve::app::window {

class ConfirmationSheet : public QDialog {
 public:
  // `volumeLabel`: the label a MORV gives the drives; none for an append.
  ConfirmationSheet(const CanonicalDestructiveConfirmation& proposal, const AlphaStrings& strings,
                    const std::optional<std::string>& volumeLabel, QWidget* parent,
                    const std::map<std::string, MediaFormat>& shownFormats = {});

 private:
  QWidget* rowsArea(const CanonicalDestructiveConfirmation& proposal, const AlphaStrings& strings,
                    const std::optional<std::string>& volumeLabel, const std::map<std::string, MediaFormat>& shownFormats,
                    int& sheetWidth);
};

}  // namespace morve::app::window
