// The yardstick of the window benchmark: the least a Qt Widgets program does
// to show a window with a listing, started on the same machine and display
// as Ambrel is. Ends by itself after a minute in case nobody stops it.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QMainWindow window;
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->addWidget(new QLabel("Drives"));
  auto* listing = new QTreeWidget;
  listing->setHeaderLabels({"Name", "Size", "File system"});
  for (const char* name : {"USB stick 1", "USB stick 2", "USB stick 3"}) {
    listing->addTopLevelItem(new QTreeWidgetItem(QStringList{name, "16 GB", "ext3"}));
  }
  layout->addWidget(listing);
  window.setCentralWidget(content);
  window.resize(960, 640);
  window.show();
  QTimer::singleShot(60000, &application, &QApplication::quit);
  return application.exec();
}
