// The volumes coming and going, as the window hears of them: the Linux
// stand-in of the desktop's volume mounted and unmounted notifications. The
// kernel marks the watched mount table on every mount and unmount; Qt's
// event loop waits on that mark (an exception notifier on the table's
// descriptor) and the watch then tells which mount points came and went.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>

#include "platform/mount_watch.h"

class QSocketNotifier;

namespace morve::app::window {

class VolumeWatch : public QObject {
  Q_OBJECT

 public:
  using Changed = std::function<void(const MountTableChange&)>;

  // Watches the table at `mountTable`; throws MountWatchError when it
  // cannot be read.
  VolumeWatch(const std::string& mountTable, Changed changed, QObject* parent = nullptr);
  ~VolumeWatch() override;

 private:
  void tableMarked();

  MountTableWatch table_;
  Changed changed_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace morve::app::window
