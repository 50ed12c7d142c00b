#include "uninstaller/uninstaller_window.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSessionManager>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace morve::uninstaller {
namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrappingLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setMaximumWidth(kWindowWidth - 48);
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  return label;
}

// A font `points` large where the body text is 13 points (the sizes are
// the window's proportions; the body keeps the desktop's size).
QFont scaled(QFont font, int points) {
  if (font.pixelSize() > 0) font.setPixelSize(std::max(1, font.pixelSize() * points / 13));
  else font.setPointSizeF(font.pointSizeF() * points / 13.0);
  return font;
}

void makeSecondary(QLabel* label) {
  label->setFont(scaled(label->font(), 11));
  label->setForegroundRole(QPalette::PlaceholderText);
}

// A checkbox's own text never wraps: a long title, or a large desktop font,
// would widen the window past its fixed width and cut the buttons off. The
// title is a wrapping label beside the box instead; clicking it clicks the box.
class CheckTitle : public QLabel {
 public:
  CheckTitle(QCheckBox* box, QWidget* parent) : QLabel(parent), box_(box) {
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  }

  // As tall as its lines at the width it is given, not at a label's narrow
  // minimum, which would leave a gap below a short title.
  QSize minimumSizeHint() const override { return {QLabel::minimumSizeHint().width(), heightForWidth(maximumWidth())}; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    QLabel::mouseReleaseEvent(event);
    if (box_->isEnabled() && rect().contains(event->position().toPoint())) box_->click();
  }

 private:
  QCheckBox* box_;
};

// The row of a checkbox and its title; shown, hidden and enabled as one.
QWidget* checkRow(QWidget* parent, QCheckBox*& box, QLabel*& title) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  box = new QCheckBox(row);
  title = new CheckTitle(box, row);
  title->setMaximumWidth(kWindowWidth - 48 - box->sizeHint().width() - layout->spacing());
  // The box stands beside the title's first line, centred on it.
  box->setFixedHeight(std::max(box->sizeHint().height(), title->fontMetrics().height()));
  layout->addWidget(box, 0, Qt::AlignTop);
  layout->addWidget(title, 1);
  return row;
}

}  // namespace

UninstallerWindow::UninstallerWindow(UninstallerModel& model, AdministratorRun& run, std::function<void()> terminate)
    : model_(model), run_(run), terminate_(terminate ? std::move(terminate) : [] { QApplication::quit(); }) {
  auto* content = new QWidget(this);
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(12);
  // The window's height follows its texts at its fixed width (fitWindow);
  // wrapping labels' own minimums are taken at a narrower width, and would
  // leave gaps below them.
  stack->setSizeConstraint(QLayout::SetNoConstraint);

  icon_ = new QLabel(content);
  icon_->setPixmap(style()->standardIcon(QStyle::SP_TrashIcon).pixmap(44, 44));
  icon_->setFixedHeight(48);
  title_ = wrappingLabel(content);
  QFont titleFont = scaled(title_->font(), 15);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setAlignment(Qt::AlignHCenter);
  body_ = wrappingLabel(content);
  requiredRow_ = checkRow(content, required_, requiredTitle_);
  required_->setChecked(true);
  requiredRow_->setEnabled(false);
  completeRow_ = checkRow(content, complete_, completeTitle_);
  connect(complete_, &QCheckBox::toggled, this, [this](bool checked) {
    model_.setCompleteChecked(checked);
    model_.selectionChanged();
  });
  scope_ = wrappingLabel(content);
  preserved_ = wrappingLabel(content);
  makeSecondary(preserved_);
  advice_ = wrappingLabel(content);
  details_ = new QPlainTextEdit(content);
  details_->setReadOnly(true);
  details_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  details_->setFixedHeight(132);
  auto* separator = new QFrame(content);
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  cancel_ = new QPushButton(content);
  connect(cancel_, &QPushButton::clicked, this, [this] { cancelAction(); });
  action_ = new QPushButton(content);
  action_->setDefault(true);
  // Escape is Cancel and Return the primary button. A button's own shortcut
  // would not do: setting its title replaces it with the title's mnemonic.
  for (const auto& [key, button] : {std::pair{Qt::Key_Escape, cancel_}, std::pair{Qt::Key_Return, action_},
                                    std::pair{Qt::Key_Enter, action_}}) {
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, button, [button] {
      if (button->isVisible() && button->isEnabled()) button->click();
    });
  }
  connect(action_, &QPushButton::clicked, this, [this] { primaryAction(); });
  auto* buttons = new QHBoxLayout();
  buttons->addWidget(cancel_);
  buttons->addStretch(1);
  buttons->addWidget(action_);
  build_ = wrappingLabel(content);
  makeSecondary(build_);

  for (QWidget* widget : std::initializer_list<QWidget*>{icon_, title_, body_, requiredRow_, completeRow_, scope_,
                                                         preserved_, advice_, details_, separator}) {
    stack->addWidget(widget);
  }
  stack->addLayout(buttons);
  stack->addWidget(build_);
  setCentralWidget(content);
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
  buildMenus();
  // The desktop's log-out or shutdown waits while a removal runs.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    if (!model_.terminateAllowed() && manager.allowsInteraction()) manager.cancel();
  });
  refresh();
}

void UninstallerWindow::buildMenus() {
  const ViewState& view = model_.view();
  // The application's menu bears the application's name, as the bundle
  // names it; the window's title would crowd the other menus out.
  QMenu* application = menuBar()->addMenu(QString::fromUtf8(kApplicationName));
  quit_ = application->addAction(qt(view.quit));
  quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit_, &QAction::triggered, this, [this] {
    if (model_.terminateAllowed()) terminate_();
  });
  QMenu* edit = menuBar()->addMenu(qt(view.edit));
  QAction* copy = edit->addAction(qt(view.copy));
  copy->setShortcuts(QKeySequence::Copy);
  connect(copy, &QAction::triggered, details_, &QPlainTextEdit::copy);
  QAction* selectAll = edit->addAction(qt(view.selectAll));
  selectAll->setShortcuts(QKeySequence::SelectAll);
  connect(selectAll, &QAction::triggered, details_, &QPlainTextEdit::selectAll);
  QMenu* window = menuBar()->addMenu(qt(view.window));
  closeItem_ = window->addAction(qt(view.close));
  closeItem_->setShortcuts(QKeySequence::Close);
  connect(closeItem_, &QAction::triggered, this, &QWidget::close);
}

void UninstallerWindow::refresh() {
  const ViewState& view = model_.view();
  setWindowTitle(qt(view.windowTitle));
  title_->setText(qt(view.title));
  body_->setText(qt(view.body));
  requiredTitle_->setText(qt(view.requiredTitle));
  requiredRow_->setVisible(view.requiredShown);
  completeTitle_->setText(qt(view.completeTitle));
  completeRow_->setVisible(view.completeShown);
  completeRow_->setEnabled(view.completeEnabled);
  {
    const QSignalBlocker quiet(complete_);
    complete_->setChecked(view.completeChecked);
  }
  scope_->setText(qt(view.scope));
  scope_->setVisible(view.scopeShown);
  preserved_->setText(qt(view.preserved));
  advice_->setText(qt(view.advice));
  advice_->setVisible(view.adviceShown);
  details_->setPlainText(qt(view.details));
  details_->setVisible(view.detailsShown);
  build_->setText(qt(view.buildLine));
  build_->setVisible(view.buildShown);
  cancel_->setText(qt(view.cancelTitle));
  cancel_->setVisible(view.cancelShown);
  cancel_->setEnabled(view.cancelEnabled);
  action_->setText(qt(view.actionTitle));
  action_->setEnabled(view.actionEnabled);
  if (quit_ != nullptr) quit_->setEnabled(view.quitEnabled);
  if (closeItem_ != nullptr) closeItem_->setEnabled(view.closeEnabled);
  fitWindow(view.minimumHeight);
}

void UninstallerWindow::fitWindow(int minimumHeight) {
  QLayout* stack = centralWidget()->layout();
  stack->activate();
  const int content = stack->hasHeightForWidth() ? stack->totalHeightForWidth(kWindowWidth) : stack->sizeHint().height();
  const int fitting = content + menuBar()->sizeHint().height();
  if (fitting <= 0) return;
  const int height = std::max(minimumHeight, fitting);
  setFixedSize(kWindowWidth, height);
}

void UninstallerWindow::follow(UninstallerModel::Effect effect) {
  refresh();
  if (effect == UninstallerModel::Effect::terminate) {
    terminate_();
  } else if (effect == UninstallerModel::Effect::scheduleRemoval) {
    // The running state is on screen before the run blocks the main thread.
    repaint();
    QTimer::singleShot(0, this, [window = QPointer<UninstallerWindow>(this)] {
      if (window == nullptr) return;
      window->model_.executeRemoval(window->run_);
      window->refresh();
    });
  }
}

void UninstallerWindow::primaryAction() {
  model_.setCompleteChecked(complete_->isChecked());
  follow(model_.primaryAction());
}

void UninstallerWindow::cancelAction() { follow(model_.cancelAction()); }

void UninstallerWindow::closeEvent(QCloseEvent* event) {
  if (!model_.windowShouldClose()) {
    event->ignore();
    return;
  }
  event->accept();
  terminate_();
}

int runUninstallerWindow(int argc, char** argv) {
  QApplication application(argc, argv);
  // The product's icon from the hicolor theme, which the package installs.
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("qel-dcp-morve")));
  application.setQuitOnLastWindowClosed(false);
  const std::string bundle = ownBundle();
  UninstallerModel model(UninstallerCopy::forEnvironment(), bundleVersion(bundle), ::getuid(),
                         productInstalledByPackage());
  PkexecRun run;
  model.launch([&] { return GUIProductManifest::preload(bundle); }, run);
  UninstallerWindow window(model, run);
  window.show();
  window.raise();
  window.activateWindow();
  return application.exec() == 0 ? 0 : 1;
}

}  // namespace morve::uninstaller
