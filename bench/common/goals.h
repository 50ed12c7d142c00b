// How every benchmark states a ratio beside its goal, and the machine's load
// beside its figures: on a shared machine a figure means little without the
// load it was taken under.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

namespace morve::bench {

// The load averages over one, five and fifteen minutes, as uptime prints
// them ("18.20 12.40 11.05"); "unknown" without /proc.
inline std::string loadAverage() {
  std::ifstream stream("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(stream >> one >> five >> fifteen)) return "unknown";
  return one + " " + five + " " + fifteen;
}

// One ratio line: `what`, a / b and the goal beside it ("(no figure)" when
// either side is missing).
inline void ratio(const char* what, double a, double b, const char* goal) {
  if (a > 0 && b > 0) {
    std::printf("  %-62s %6.2f %s\n", what, a / b, goal);
  } else {
    std::printf("  %-62s (no figure) %s\n", what, goal);
  }
}

// The middle one of `figures`, or -1 when one of them is missing. A figure
// taken under emulation moves by a tenth from one run to the next; a goal is
// judged by the middle of three.
template <std::size_t N>
double medianOf(std::array<double, N> figures) {
  static_assert(N % 2 == 1, "the middle of an odd count");
  if (std::any_of(figures.begin(), figures.end(), [](double figure) { return figure < 0; })) return -1;
  std::nth_element(figures.begin(), figures.begin() + N / 2, figures.end());
  return figures[N / 2];
}

}  // namespace morve::bench
