// The summary block's content under its title: the chosen DCPs' total size,
// the target file system, the space the job finds, the drives' capacity,
// the partition scheme and the field for the new volume's label. It shows
// the facts it is given; the window works them out.
#pragma once

#include <QWidget>

#include <string>

#include "strings/localization.h"

class QLabel;
class QLineEdit;

namespace morve::app::window {

struct SummaryFacts {
  // Display texts, as each line shows them.
  std::string dcpTotal;
  std::string filesystem;
  std::string capacity;
  std::string mediaCapacity;
  // An append keeps the drive's partitions, so it shows none.
  bool append = false;
  bool labelEditable = false;
};

class SummaryBlock : public QWidget {
 public:
  explicit SummaryBlock(const AlphaStrings& strings, QWidget* parent = nullptr);

  void present(const SummaryFacts& facts);
  QLineEdit* volumeLabel() const { return volumeLabel_; }
  QLabel* capacityValue() const { return capacityValue_; }

 private:
  QLabel* dcpTotalValue_ = nullptr;
  QLabel* filesystemValue_ = nullptr;
  QLabel* capacityValue_ = nullptr;
  QLabel* mediaCapacityValue_ = nullptr;
  QLabel* partitionValue_ = nullptr;
  QLineEdit* volumeLabel_ = nullptr;
};

// A value the user can select and copy but not edit.
QLabel* selectableValue();

}  // namespace morve::app::window
