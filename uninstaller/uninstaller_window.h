// Klevin's one window (Qt 6 Widgets): it shows what the model's view holds
// and hands the user's actions to the model. The removal runs on the main
// thread after one hop of the event loop, once the running state is drawn.
#pragma once

#include <QMainWindow>

#include <functional>

#include "uninstaller/uninstaller_model.h"

class QAction;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace morve::uninstaller {

inline constexpr int kWindowWidth = 464;
// The bundle's name (its Info.plist's CFBundleName).
inline constexpr const char* kApplicationName = "Uninstall QEL DCP Morve";

class UninstallerWindow : public QMainWindow {
 public:
  // `terminate` ends the program (the application's quit unless a test
  // gives its own).
  UninstallerWindow(UninstallerModel& model, AdministratorRun& run, std::function<void()> terminate = {});

  QPushButton* actionButton() const { return action_; }
  QPushButton* cancelButton() const { return cancel_; }
  QCheckBox* completeOption() const { return complete_; }
  QLabel* completeTitle() const { return completeTitle_; }
  QAction* quitAction() const { return quit_; }
  QLabel* titleLabel() const { return title_; }
  QPlainTextEdit* detailsText() const { return details_; }

  // Copies the model's view onto the widgets and fits the window.
  void refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void primaryAction();
  void cancelAction();
  void follow(UninstallerModel::Effect effect);
  void buildMenus();
  void fitWindow(int minimumHeight);

  UninstallerModel& model_;
  AdministratorRun& run_;
  std::function<void()> terminate_;
  QLabel* icon_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* body_ = nullptr;
  QWidget* requiredRow_ = nullptr;
  QCheckBox* required_ = nullptr;
  QLabel* requiredTitle_ = nullptr;
  QWidget* completeRow_ = nullptr;
  QCheckBox* complete_ = nullptr;
  QLabel* completeTitle_ = nullptr;
  QLabel* scope_ = nullptr;
  QLabel* preserved_ = nullptr;
  QLabel* advice_ = nullptr;
  QPlainTextEdit* details_ = nullptr;
  QLabel* build_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* action_ = nullptr;
  QAction* quit_ = nullptr;
  QAction* closeItem_ = nullptr;
};

// The whole program after the entry's checks: the application, the window
// of the resolved language, the event loop.
int runUninstallerWindow(int argc, char** argv);

}  // namespace morve::uninstaller
