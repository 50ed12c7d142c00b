// How much of an X screen's picture a window covers, and how far it is from
// a reference picture, for the programs that watch a window come up on a
// test display (header only: its users link Qt).
#pragma once

#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace morve::testing {

// The share of `image`, in per mille, that is not the empty screen's colour
// (the top left corner, which a centred window leaves alone), sampling one
// pixel in `step` each way.
inline int drawnPerMille(const QImage& image, int step) {
  if (image.isNull() || image.width() == 0 || image.height() == 0 || step < 1) return 0;
  const QRgb empty = image.pixel(0, 0);
  long long drawn = 0;
  for (int y = 0; y < image.height(); y += step) {
    for (int x = 0; x < image.width(); x += step) drawn += image.pixel(x, y) != empty ? 1 : 0;
  }
  const long long sampled =
      static_cast<long long>((image.width() + step - 1) / step) * ((image.height() + step - 1) / step);
  return static_cast<int>(drawn * 1000 / sampled);
}

// The share of the reference's pixels that `screen` draws otherwise: a
// channel moved by more than 24, as the window tests compare their
// pictures; the reference's masks (magenta: clocks, spinners) are left out.
inline double differingShare(const QImage& screen, const QImage& reference) {
  const QImage wanted = reference.convertToFormat(QImage::Format_RGB32);
  const QImage shown = screen.copy(0, 0, wanted.width(), wanted.height()).convertToFormat(QImage::Format_RGB32);
  std::int64_t differing = 0;
  for (int y = 0; y < wanted.height(); ++y) {
    for (int x = 0; x < wanted.width(); ++x) {
      const QRgb want = wanted.pixel(x, y);
      const QRgb have = shown.pixel(x, y);
      if (want == qRgb(255, 0, 255)) continue;
      const int moved = std::max({std::abs(qRed(have) - qRed(want)), std::abs(qGreen(have) - qGreen(want)),
                                  std::abs(qBlue(have) - qBlue(want))});
      differing += moved > 24 ? 1 : 0;
    }
  }
  return static_cast<double>(differing) / (static_cast<double>(wanted.width()) * wanted.height());
}

}  // namespace morve::testing
