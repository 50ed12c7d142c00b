#include "app/window/summary_block.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

#include "core/protocol/runner_messages.h"

namespace morve::app::window {
namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

QLabel* selectableValue() {
  auto* label = new QLabel;
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

SummaryBlock::SummaryBlock(const AlphaStrings& strings, QWidget* parent) : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 2, 0, 0);
  grid->setHorizontalSpacing(6);
  const auto line = [&](int row, int column, const std::string& label, QWidget* value) {
    auto* name = new QLabel(q(label + ":"));
    name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(name, row, column * 2);
    grid->addWidget(value, row, column * 2 + 1);
  };
  dcpTotalValue_ = selectableValue();
  filesystemValue_ = selectableValue();
  capacityValue_ = selectableValue();
  capacityValue_->setObjectName("capacityText");
  // A long explanation wraps inside its column instead of widening the screen.
  capacityValue_->setWordWrap(true);
  mediaCapacityValue_ = selectableValue();
  partitionValue_ = selectableValue();
  volumeLabel_ = new QLineEdit;
  // An empty field gives the volume the runner's default label: the field
  // shows that name, as the erase sheet and the report do.
  volumeLabel_->setPlaceholderText(q(std::string(RunnerMessages::JobSpec::kDefaultVolumeLabel)));
  volumeLabel_->setToolTip(q(strings.t("volumeLabelHelp")));
  volumeLabel_->setFixedWidth(125);
  volumeLabel_->setObjectName("volumeLabel");
  line(0, 0, strings.t("dcpTotalCapacity"), dcpTotalValue_);
  line(1, 0, strings.t("targetFilesystem"), filesystemValue_);
  line(2, 0, strings.t("availableSpace"), capacityValue_);
  line(0, 1, strings.t("mediaCapacity"), mediaCapacityValue_);
  line(1, 1, strings.t("partition"), partitionValue_);
  line(2, 1, strings.v1("volumeLabel"), volumeLabel_);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(3, 1);
}

void SummaryBlock::present(const SummaryFacts& facts) {
  dcpTotalValue_->setText(q(facts.dcpTotal));
  filesystemValue_->setText(q(facts.filesystem));
  capacityValue_->setText(q(facts.capacity));
  mediaCapacityValue_->setText(q(facts.mediaCapacity));
  partitionValue_->setText(facts.append ? QString::fromUtf8("\u2014") : q("MBR / Linux"));
  // Each value is its own help tag, so a shortened one can still be read.
  for (QLabel* value : {dcpTotalValue_, filesystemValue_, capacityValue_, mediaCapacityValue_, partitionValue_}) {
    value->setToolTip(value->text());
  }
  volumeLabel_->setEnabled(facts.labelEditable);
}

}  // namespace morve::app::window
