// The chime's sound file: an AIFF of 16-bit linear PCM that the build makes
// with our own generator (no recorded sound ships), and the reader the
// player uses to take it in whole before it plays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morve::app::window {

// Linear PCM as an AIFF file holds it.
struct PcmSound {
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  // Interleaved little-endian samples, as the audio output takes them.
  std::string littleEndianSamples;

  bool operator==(const PcmSound&) const = default;
};

// The chime's bytes: a short two-note 16-bit mono AIFF.
std::string completionChimeAiff();
// The sound of an AIFF file of 8, 16 or 24-bit linear PCM with one or two
// channels; none for anything else, or for chunks that overrun the file.
std::optional<PcmSound> readAiff(std::string_view bytes);

}  // namespace morve::app::window
