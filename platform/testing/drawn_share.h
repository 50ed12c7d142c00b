// How much of an X screen's picture a window covers, for the programs that
// watch a window come up on a test display (header only: its users link Qt).
#pragma once

#include <QImage>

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

}  // namespace morve::testing
