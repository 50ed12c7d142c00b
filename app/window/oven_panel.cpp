/*
 * Builds the panel's widgets once and afterwards redraws them from plain data. `present` fills the
 * texts and lamps from an OvenView, then hands its status to `showStatus`, which picks the
 * spinner, bar or text and runs the one-second timer. Presses and timer ticks leave through the
 * Actions callbacks, so the panel keeps no state of the job itself. A tick is expected to lead to
 * a fresh `present`, whose status decides whether the timer goes on.
 */
#include "app/window/oven_panel.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/window/oven_glow.h"
#include "app/window/oven_lamp.h"
#include "app/window/oven_texts.h"
#include "app/window/window_look.h"

namespace morve::app::window {

// `strings` is kept by reference and must outlive the panel. The actions are called without a
// check, so each must be set: an empty std::function throws when called.
OvenPanel::OvenPanel(const AlphaStrings& strings, Actions actions) : strings_(strings), actions_(std::move(actions)) {
  auto* panel = new QFrame;
  panel->setObjectName("ovenPanel");
  panel->setStyleSheet("QFrame#ovenPanel { background: qlineargradient(x1:0, y1:0, x2:1, y2:1,"
                       " stop:0 #2b2f36, stop:1 #1d2025); border-radius: 10px; }");
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(10, 13, 10, 13);
  row->setSpacing(8);
  prepLamp_ = new OvenLamp(q("PREP"));
  prepLamp_->setObjectName("prepLamp");
  prepLamp_->setFocusPolicy(Qt::NoFocus);
  row->addWidget(prepLamp_);
  // The text block, with the chime's toggle in its top-right corner.
  auto* textBlock = new QFrame;
  textBlock->setObjectName("ovenTextBlock");
  // QLabel is a QFrame too: without the object name in the selector, the title and detail would
  // each get this background and border.
  textBlock->setStyleSheet("QFrame#ovenTextBlock { background: rgba(0,0,0,0.28); border: 1px solid rgba(255,255,255,0.08);"
                           " border-radius: 8px; }");
  textBlock->setMinimumHeight(113);
  auto* texts = new QGridLayout(textBlock);
  // The left 16 and right 9 are counted again in `fitTitle`; change both places together.
  texts->setContentsMargins(16, 10, 9, 8);
  texts->setVerticalSpacing(4);
  title_ = new QLabel;
  QFont titleFont = title_->font();
  titleFont.setPixelSize(19);
  titleFont.setBold(true);
  title_->setFont(titleFont);
  detail_ = new QLabel;
  detail_->setWordWrap(true);
  QFont detailFont = detail_->font();
  detailFont.setPixelSize(12);
  detailFont.setWeight(QFont::Medium);
  detail_->setFont(detailFont);
  soundToggle_ = new QToolButton;
  soundToggle_->setObjectName("soundToggle");
  soundToggle_->setText(QString::fromUtf8("\u266A"));
  soundToggle_->setAutoRaise(true);
  QFont noteFont = soundToggle_->font();
  noteFont.setPixelSize(14);
  soundToggle_->setFont(noteFont);
  soundToggle_->setFocusPolicy(Qt::TabFocus);
  soundToggle_->setAccessibleName(q(strings_.v1("notificationSoundToggleAccessibility")));
  soundToggle_->setToolTip(q(strings_.v1("notificationSoundToggleAccessibility")));
  connect(soundToggle_, &QToolButton::clicked, this, [this] { actions_.toggleSound(); });
  texts->addWidget(title_, 0, 0);
  texts->addWidget(soundToggle_, 0, 1, Qt::AlignTop | Qt::AlignRight);
  texts->addWidget(detail_, 1, 0, 1, 2);
  texts->addWidget(buildStatusLine(), 2, 0, 1, 2);
  // Row 3 holds nothing and takes the spare height, so the used rows stay together at the top.
  texts->setRowStretch(3, 1);
  texts->setColumnStretch(0, 1);
  row->addWidget(textBlock, 1);
  startButton_ = new OvenLamp(QString());
  startButton_->setObjectName("morvButton");
  connect(startButton_, &QPushButton::clicked, this, [this] { actions_.start(); });
  row->addWidget(startButton_);
  glow_ = new OvenGlow(startButton_);
  // The layout on `this` makes the frame, created without a parent, a child of this widget, which
  // then owns it and all it holds.
  auto* bandLayout = new QVBoxLayout(this);
  bandLayout->setContentsMargins(5, 8, 5, 8);
  bandLayout->addWidget(panel);
}

// The status line keeps its height whatever it shows, so the panel does
// not jump.
QWidget* OvenPanel::buildStatusLine() {
  statusLine_ = new QWidget;
  statusLine_->setObjectName("ovenStatusLine");
  statusLine_->setFixedHeight(29);
  auto* line = new QHBoxLayout(statusLine_);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  spinner_ = new QProgressBar;
  spinner_->setObjectName("ovenSpinner");
  // A range of 0 to 0 puts QProgressBar in its busy form, which shows no value.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(28, 8);
  line->addWidget(spinner_);
  bar_ = new QProgressBar;
  bar_->setObjectName("ovenBar");
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setFixedHeight(10);
  line->addWidget(bar_, 1);
  statusText_ = new QLabel;
  statusText_->setObjectName("ovenStatusText");
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(11);
  statusText_->setFont(mono);
  statusText_->setStyleSheet("color: rgba(232,232,232,0.6);");
  line->addWidget(statusText_);
  line->addStretch(0);
  // The timer is left stopped here; `showStatus` starts it when there are seconds to count.
  statusTimer_ = new QTimer(this);
  statusTimer_->setInterval(1000);
  connect(statusTimer_, &QTimer::timeout, this, [this] { actions_.tick(); });
  return statusLine_;
}

// The order matters: `fitTitle` measures the text just set, and the glow and `showStatus` read
// lamp colours that the two `setLamp` calls settle. A lamp is lit whenever its tone is not off.
void OvenPanel::present(const OvenView& view) {
  title_->setText(q(view.title));
  fitTitle();
  detail_->setText(q(view.detail));
  prepLamp_->setLamp(view.prepLamp, view.prepLamp != RoroOvenLampTone::off, false);
  startButton_->setLamp(view.startLamp, view.startLamp != RoroOvenLampTone::off, view.startRunning);
  startButton_->setText(q(view.startTitle));
  startButton_->setAccessibleName(q(view.startAccessibleName));
  startButton_->setEnabled(view.startEnabled);
  glow_->set(view.pulse, startButton_->colour());
  showStatus(view.status);
}

// The note sign stays the same; its brightness shows the choice and the accessible description
// tells it to a screen reader.
void OvenPanel::showSound(bool on) {
  soundToggle_->setAccessibleDescription(q(strings_.v1(on ? "soundOn" : "soundOff")));
  soundToggle_->setStyleSheet(on ? "QToolButton { color: rgba(240,240,240,0.94); font-weight: 600; border: none; }"
                                 : "QToolButton { color: rgba(168,168,168,0.32); font-weight: 600; border: none; }");
}

void OvenPanel::showStatus(const OvenStatus& status) {
  using Kind = OvenStatus::Kind;
  const Kind kind = status.kind;
  spinner_->setVisible(kind == Kind::elapsed || kind == Kind::spinner);
  // A spinner alone has no visible words, so its text becomes its accessible name; with elapsed
  // seconds the label beside it says them.
  spinner_->setAccessibleName(kind == Kind::spinner ? q(status.text) : QString());
  bar_->setVisible(kind == Kind::progress);
  // The bar runs in thousandths, cut to a whole number: a fraction of 0.4567 sets 456.
  bar_->setValue(static_cast<int>(status.fraction * 1000));
  // The bar takes the start button's colour, or the preparation lamp's while that one is off.
  const QColor tint = startButton_->tone() == RoroOvenLampTone::off ? prepLamp_->colour() : startButton_->colour();
  bar_->setStyleSheet(QString("QProgressBar { background: rgba(255,255,255,0.08); border: none; border-radius: 4px; }"
                              " QProgressBar::chunk { background: %1; border-radius: 4px; }")
                          .arg(tint.name()));
  // An empty text, as for a spinner, hides the label below.
  const QString text = kind == Kind::progress ? q(status.percent + "  " + status.remaining)
                       : kind == Kind::spinner ? QString()
                                               : q(status.text);
  statusText_->setText(text);
  statusText_->setVisible(!text.isEmpty());
  statusLine_->setAccessibleName(text);
  // Elapsed seconds count on while they show.
  if (kind == Kind::elapsed && !statusTimer_->isActive()) statusTimer_->start();
  // The start above is skipped while the timer runs, because QTimer::start would begin the second
  // anew and frequent refreshes could hold back the tick.
  if (kind != Kind::elapsed) statusTimer_->stop();
}

void OvenPanel::fitTitle() {
  QWidget* block = title_->parentWidget();
  if (!block->isVisible()) return;
  QFont titleFont = title_->font();
  // Room for the title: the block less its side margins, the toggle and a gap of 8. A block of 400
  // with a toggle of 24 leaves 343.
  const int available = std::max(0, block->width() - 16 - 9 - soundToggle_->sizeHint().width() - 8);
  // The search starts from 19, not from the current size, so a title shrunk earlier grows back
  // when there is room. The floor is 0.65 of 19, 12.35 rounded up to 13: sizes 19 to 14 are
  // measured, and 13 is taken unmeasured when none of them fits.
  titleFont.setPixelSize(fittedPixelSize(
      19, 0.65,
      [&](int size) {
        QFont probe = titleFont;
        probe.setPixelSize(size);
        return QFontMetrics(probe).horizontalAdvance(title_->text());
      },
      available));
  title_->setFont(titleFont);
}

}  // namespace morve::app::window
