// The multiple-target result sheet: one notice at a time, first a notice
// for each target that ended, then the batch's summary. What a notice says
// is decided here without Qt (resultNoticeTexts), the sheet only lays it
// out; which notice is current is the workspace's presentation.
#pragma once

#include <QDialog>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/canonical_workspace.h"
#include "strings/localization.h"

namespace morve::app::window {

// One target's block of the batch summary.
struct ResultNoticeTarget {
  std::string serial;
  std::string name;
  std::string result;
  // Stage name in capitals and its time: FORMAT, COPY, VERIFY, TOTAL.
  std::vector<std::pair<std::string, std::string>> timings;
  std::string stopDetail;
  std::string diagnostic;
  std::string diagnosticHelp;
  bool reportAvailable = false;

  bool operator==(const ResultNoticeTarget&) const = default;
};

struct ResultNoticeTexts {
  std::string id;
  bool summary = false;
  // A target notice: its name, outcome and detail; a summary: its title
  // (`outcome`) and its counts (`detail`).
  std::string name;
  std::string outcome;
  std::string detail;
  // The target notice's report button (none for a summary).
  std::optional<std::string> reportSerial;
  bool reportAvailable = false;
  std::vector<ResultNoticeTarget> targets;
  std::string button;
  std::string reportTitle;

  bool operator==(const ResultNoticeTexts&) const = default;
};

// The text of a target result code; an unknown code reads as blocked.
std::string targetResultText(const std::string& code, const AlphaStrings& strings);

// `names`: display name by serial digest; a missing one reads as the
// window's word for a target drive.
ResultNoticeTexts resultNoticeTexts(const CanonicalMultipleResultNotice& notice, const CanonicalWorkspace& workspace,
                                    const std::map<std::string, std::string>& names, const AlphaStrings& strings);

class ResultNoticeSheet : public QDialog {
  Q_OBJECT

 public:
  // `openReport` gets a target's serial digest; `close` the notice's id.
  ResultNoticeSheet(const ResultNoticeTexts& texts, std::function<void(const std::string&)> openReport,
                    std::function<void(const std::string&)> close, QWidget* parent);

  const std::string& noticeID() const { return id_; }
  // Not dismissible with Escape: only its button closes it.
  void reject() override {}

 private:
  std::string id_;
};

}  // namespace morve::app::window
