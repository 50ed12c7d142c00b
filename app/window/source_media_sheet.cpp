#include "app/window/source_media_sheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/model/selection_rules.h"

namespace morve::app::window {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

bool eligible(const std::string& serial, const SourceSheetState& state) {
  const std::set<std::string> targets(state.targets.begin(), state.targets.end());
  return CanonicalSelectionRules::canAddSource(serial, targets, state.sourceSerials);
}

std::optional<std::uint64_t> registryValue(const nlohmann::json& identity, const char* key) {
  const auto found = identity.find(key);
  if (found == identity.end() || !found->is_number_integer()) return std::nullopt;
  if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) return std::nullopt;
  return found->get<std::uint64_t>();
}

}  // namespace

std::vector<MediaItem> sourceCandidates(const std::vector<MediaItem>& found) {
  std::vector<MediaItem> candidates;
  for (const MediaItem& item : found) {
    if (CanonicalSelectionRules::potentialExtSource(item.currentFormat)) candidates.push_back(item);
  }
  return candidates;
}

SourceTick sourceTick(const MediaItem& item, const SourceSheetState& state) {
  return {state.sourceSerials.contains(item.serialSHA256) ? "ui_added" : "select",
          state.pending && state.pending->serialSHA256 == item.serialSHA256,
          !state.locked && eligible(item.serialSHA256, state)};
}

bool mayAddSource(const SourceSheetState& state) { return !state.searching && !state.locked && state.pending; }

std::string sourceSheetStatusKey(const SourceSheetState& state) {
  if (!state.candidates.empty()) return {};
  return state.searching ? "searchingMedia" : "noSourceMediaCandidate";
}

std::optional<nlohmann::json> sourceRecord(const MediaItem& chosen, const std::optional<MediaItem>& fresh,
                                           const SourceSheetState& state, const nlohmann::json& media) {
  const auto identity = [](const MediaItem& item) {
    return std::tuple(item.serialSHA256, item.exactBytes, item.logicalSectorBytes, item.mediaRegistryID,
                      item.usbRegistryID, item.model);
  };
  if (!fresh || identity(chosen) != identity(*fresh)) return std::nullopt;
  if (!eligible(fresh->serialSHA256, state)) return std::nullopt;
  if (!CanonicalSelectionRules::potentialExtSource(fresh->currentFormat)) return std::nullopt;
  if (!media.is_array()) return std::nullopt;
  for (const nlohmann::json& record : media) {
    if (!record.is_object() || !record.contains("identity") || !record["identity"].is_object()) continue;
    const nlohmann::json& named = record["identity"];
    const auto serial = named.find("serialSHA256");
    if (serial == named.end() || !serial->is_string() || serial->get<std::string>() != fresh->serialSHA256) continue;
    // The first record of the disk decides.
    const auto mediaID = registryValue(named, "mediaRegistryID");
    const auto usbID = registryValue(named, "usbRegistryID");
    if (!mediaID || !usbID || mediaID != fresh->mediaRegistryID || usbID != fresh->usbRegistryID) return std::nullopt;
    return record;
  }
  return std::nullopt;
}

SourceMediaSheet::SourceMediaSheet(AlphaStrings strings, Actions actions, QWidget* parent)
    : QDialog(parent), strings_(std::move(strings)), actions_(std::move(actions)) {
  setObjectName("sourceMediaSheet");
  setWindowModality(Qt::WindowModal);
  setMinimumSize(510, 200);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(15);
  auto* header = new QHBoxLayout;
  auto* title = new QLabel(q(strings_.t("sourceMediaSheetTitle")));
  QFont font = title->font();
  font.setPixelSize(17);
  font.setWeight(QFont::DemiBold);
  title->setFont(font);
  header->addWidget(title);
  header->addStretch(1);
  rescan_ = new QPushButton(q(strings_.v1("rescan")));
  rescan_->setObjectName("rescan");
  rescan_->setAutoDefault(false);
  connect(rescan_, &QPushButton::clicked, this, [this] { actions_.rescan(); });
  close_ = new QPushButton(q(strings_.v1("close")));
  close_->setObjectName("close");
  close_->setAutoDefault(false);
  connect(close_, &QPushButton::clicked, this, [this] { actions_.close(); });
  header->addWidget(rescan_);
  header->addWidget(close_);
  layout->addLayout(header);
  for (const char* key : {"sourceMediaSheetDescription", "sourceMediaProvisional"}) {
    auto* note = new QLabel(q(strings_.t(key)));
    note->setWordWrap(true);
    note->setStyleSheet("color: rgba(232,232,232,0.66); font-size: 11px;");
    layout->addWidget(note);
  }
  status_ = new QLabel;
  status_->setObjectName("status");
  status_->setStyleSheet("color: rgba(232,232,232,0.66); padding: 20px 0;");
  layout->addWidget(status_);
  rows_ = new QVBoxLayout;
  rows_->setSpacing(6);
  layout->addLayout(rows_);
  warning_ = new QLabel;
  warning_->setObjectName("warning");
  warning_->setWordWrap(true);
  warning_->setStyleSheet("color: #f0a030; font-size: 11px;");
  layout->addWidget(warning_);
  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  add_ = new QPushButton(q(strings_.t("addSelectedSourceMedia")));
  add_->setObjectName("addSelectedSourceMedia");
  add_->setDefault(true);
  connect(add_, &QPushButton::clicked, this, [this] { actions_.add(); });
  footer->addWidget(add_);
  layout->addLayout(footer);
}

void SourceMediaSheet::refresh(const SourceSheetState& state) {
  const std::string status = sourceSheetStatusKey(state);
  status_->setVisible(!status.empty());
  status_->setText(status.empty() ? QString() : q(strings_.t(status)));
  std::vector<std::string> shown;
  for (const MediaItem& item : state.candidates) shown.push_back(item.serialSHA256 + item.wholeDisk);
  if (shown != shownRows_) {
    shownRows_ = shown;
    while (QLayoutItem* old = rows_->takeAt(0)) {
      // No row's own signal runs here: a tick only schedules the refresh.
      delete old->widget();
      delete old;
    }
    for (const MediaItem& item : state.candidates) {
      auto* row = new QFrame;
      row->setObjectName("mediaRow");
      row->setStyleSheet("QFrame#mediaRow { background: rgba(255,255,255,0.05); border-radius: 7px; }");
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(9, 9, 9, 9);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(3);
      texts->addWidget(new QLabel(q(item.model)));
      std::string detail = item.volume.empty() ? std::string() : item.volume + "  \u2022  ";
      detail += strings_.t("sourceMediaUnconfirmed") + "  \u2022  " + item.wholeDisk;
      auto* caption = new QLabel(q(detail));
      caption->setStyleSheet("color: rgba(232,232,232,0.66); font-size: 11px;");
      texts->addWidget(caption);
      line->addLayout(texts, 1);
      auto* size = new QLabel(q(byteCountText(item.bytes)));
      size->setStyleSheet("color: rgba(232,232,232,0.66);");
      line->addWidget(size);
      auto* tick = new QCheckBox;
      tick->setObjectName(q("source-" + item.serialSHA256));
      connect(tick, &QCheckBox::clicked, this, [this, item](bool on) { actions_.tick(item, on); });
      line->addWidget(tick);
      rows_->addWidget(row);
      row->show();
    }
  }
  for (const MediaItem& item : state.candidates) {
    auto* tick = findChild<QCheckBox*>(q("source-" + item.serialSHA256));
    if (tick == nullptr) continue;
    const SourceTick shownTick = sourceTick(item, state);
    tick->setText(q(strings_.t(shownTick.labelKey)));
    tick->setChecked(shownTick.checked);
    tick->setEnabled(shownTick.enabled);
  }
  rescan_->setEnabled(!state.locked);
  warning_->setVisible(state.warning.has_value());
  warning_->setText(q(state.warning.value_or("")));
  add_->setEnabled(mayAddSource(state));
  layout()->activate();
  resize(width(), sizeHint().height());
}

void SourceMediaSheet::reject() { actions_.close(); }

}  // namespace morve::app::window
