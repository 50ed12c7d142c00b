#include "app/window/volume_watch.h"

#include <QSocketNotifier>

namespace morve::app::window {

VolumeWatch::VolumeWatch(const std::string& mountTable, Changed changed, QObject* parent)
    : QObject(parent), table_(mountTable), changed_(std::move(changed)) {
  notifier_ = new QSocketNotifier(table_.fd(), QSocketNotifier::Exception, this);
  connect(notifier_, &QSocketNotifier::activated, this, &VolumeWatch::tableMarked);
}

VolumeWatch::~VolumeWatch() = default;

// The mark is cleared by the event loop's own poll; a read that finds
// nothing new (another mark came before the last read) tells nothing.
void VolumeWatch::tableMarked() {
  const MountTableChange change = table_.takeChange();
  if (!change.empty()) changed_(change);
}

}  // namespace morve::app::window
