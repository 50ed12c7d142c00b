// The sheet where the user picks one external disk with a Linux or unknown
// file system as the job's source: the disks of the last search whose format
// may hold one, a single tick, a rescan, a close that drops the tick, and an
// add that the window checks against a fresh read and the runner's own media
// record before it asks the runner to load the disk ("ext").
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>


#include "app/window/media_sheet.h"
#include "app/window/window_records.h"
#include "strings/localization.h"

namespace morve::app::window {

struct SourceSheetState {
  std::vector<MediaItem> candidates;
  std::optional<MediaItem> pending;
  bool searching = false;
  bool locked = false;
  std::vector<std::string> targets;
  std::set<std::string> sourceSerials;
  std::optional<std::string> warning;
};

using SourceTick = MediaTick;

// The disks of a search whose format may hold a source, in its order.
std::vector<MediaItem> sourceCandidates(const std::vector<MediaItem>& found);
SourceTick sourceTick(const MediaItem& item, const SourceSheetState& state);
bool mayAddSource(const SourceSheetState& state);
std::string sourceSheetStatusKey(const SourceSheetState& state);
// The runner's record of `fresh` in `media`, only when the fresh read is
// the disk that was ticked, may still be a source and the record names the
// same registry entries; none otherwise.
std::optional<RunnerMessages::MediaEntry> sourceRecord(const MediaItem& chosen, const std::optional<MediaItem>& fresh,
                                                       const SourceSheetState& state,
                                                       const std::vector<RunnerMessages::MediaEntry>& media);

class SourceMediaSheet : public MediaSheet {
 public:
  SourceMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent);

  void refresh(const SourceSheetState& state);
};

}  // namespace morve::app::window
