/*
 * Synthesizes the chime as an AIFF in memory and turns AIFF bytes back into 16-bit little-endian
 * PCM. The writer renders the samples, then wraps them in COMM and SSND chunks inside a FORM; the
 * reader walks the same structure and checks each length before it reads the fields. Writer and
 * reader agree on field widths and positions, so a change to the layout has to be made in both.
 */
#include "app/window/completion_chime.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace morve::app::window {

namespace {

// Big-endian fields of the AIFF chunks.
void putBig(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// The caller checks that count bytes exist at this position. The unsigned cast keeps a byte such
// as 0xAC from being sign-extended into the higher bits.
std::uint64_t getBig(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int index = 0; index < count; ++index) value = value << 8 | static_cast<unsigned char>(bytes[at + index]);
  return value;
}

// A whole sample rate as the 80-bit extended number COMM holds.
void putExtended(std::string& out, std::uint32_t rate) {
  // Finds the highest set bit, which this format keeps explicitly at the top of the mantissa. For
  // 44100 that is bit 15, so the exponent is 16398 and the mantissa is 44100 shifted left by 48.
  int high = 31;
  while (high > 0 && ((rate >> high) & 1U) == 0) --high;
  putBig(out, 16383 + high, 2);
  putBig(out, static_cast<std::uint64_t>(rate) << (63 - high), 8);
}

// Only whole, positive rates up to 768 kHz: anything else is no chime.
std::optional<int> getExtended(std::string_view bytes, std::size_t at) {
  const std::uint64_t exponent = getBig(bytes, at, 2);
  const std::uint64_t mantissa = getBig(bytes, at + 2, 8);
  // Refuses negative rates, rates under 1 and those of 2^20 or more; 2^19 is the largest power of
  // two within 768000.
  if ((exponent & 0x8000) != 0 || exponent < 16383 || exponent > 16383 + 19) return std::nullopt;
  const int shift = 63 - static_cast<int>(exponent - 16383);
  // The bits below the shift are the fraction; one set bit there means the rate is not whole.
  if ((mantissa & ((std::uint64_t{1} << shift) - 1)) != 0) return std::nullopt;
  const std::uint64_t rate = mantissa >> shift;
  if (rate == 0 || rate > 768000) return std::nullopt;
  return static_cast<int>(rate);
}

void putChunk(std::string& out, std::string_view id, const std::string& body) {
  out += id;
  putBig(out, body.size(), 4);
  out += body;
  // Chunks start at even offsets; the pad byte is not counted in the size written above.
  if (body.size() % 2 != 0) out += '\0';
}

}  // namespace

std::string completionChimeAiff() {
  constexpr std::uint32_t rate = 44100;
  constexpr double seconds = 0.9;
  // Two bell-like notes, the second a fourth above the first.
  struct Note {
    double start;
    double frequency;
  };
  constexpr Note notes[] = {{0.0, 987.77}, {0.16, 1318.51}};
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::string samples;
  samples.reserve(frames * 2);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    const double time = static_cast<double>(frame) / rate;
    double value = 0;
    for (const Note& note : notes) {
      const double local = time - note.start;
      if (local < 0) continue;
      const double attack = std::min(1.0, local / 0.005);
      const double envelope = attack * std::exp(-local * 5.5);
      value += envelope * (std::sin(2 * std::numbers::pi * note.frequency * local) +
                           0.25 * std::sin(4 * std::numbers::pi * note.frequency * local));
    }
    // Brings the last 20 ms down to silence, since the decaying notes have not reached zero at the
    // cut.
    const double fadeOut = std::min(1.0, (seconds - time) / 0.02);
    // Clamping comes first so that overlapping notes cannot exceed the 16-bit range.
    const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(value * 0.3 * fadeOut, -1.0, 1.0) * 32767));
    putBig(samples, static_cast<std::uint16_t>(sample), 2);
  }
  std::string common;
  putBig(common, 1, 2);
  putBig(common, frames, 4);
  putBig(common, 16, 2);
  putExtended(common, rate);
  std::string sound;
  putBig(sound, 0, 4);
  putBig(sound, 0, 4);
  sound += samples;
  std::string body = "AIFF";
  putChunk(body, "COMM", common);
  putChunk(body, "SSND", sound);
  std::string file = "FORM";
  putBig(file, body.size(), 4);
  return file + body;
}

std::optional<PcmSound> readAiff(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "FORM" || bytes.substr(8, 4) != "AIFF") return std::nullopt;
  const std::uint64_t formEnd = 8 + getBig(bytes, 4, 4);
  if (formEnd > bytes.size()) return std::nullopt;
  std::optional<PcmSound> sound;
  std::uint64_t frames = 0;
  std::optional<std::string_view> data;
  std::size_t at = 12;
  while (at + 8 <= formEnd) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint64_t size = getBig(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    // The loop condition puts body at or before formEnd, so the subtraction cannot wrap.
    if (size > formEnd - body) return std::nullopt;
    if (id == "COMM") {
      if (size < 18) return std::nullopt;
      const std::optional<int> rate = getExtended(bytes, body + 8);
      if (!rate) return std::nullopt;
      sound = PcmSound{static_cast<int>(getBig(bytes, body, 2)), *rate, static_cast<int>(getBig(bytes, body + 6, 2)), {}};
      frames = getBig(bytes, body + 2, 4);
    } else if (id == "SSND") {
      if (size < 8) return std::nullopt;
      const std::uint64_t offset = getBig(bytes, body, 4);
      if (offset > size - 8) return std::nullopt;
      data = bytes.substr(body + 8 + offset, size - 8 - offset);
    }
    at = body + size + (size % 2);
  }
  // Checked after the walk because COMM and SSND may come in either order.
  if (!sound || !data || (sound->channels != 1 && sound->channels != 2)) return std::nullopt;
  const int width = sound->bitsPerSample;
  if (width != 8 && width != 16 && width != 24) return std::nullopt;
  const std::size_t step = static_cast<std::size_t>(width / 8);
  const std::uint64_t samples = frames * static_cast<std::uint64_t>(sound->channels);
  // A header that promises more samples than the data holds is refused here, which keeps the loop
  // below in bounds.
  if (samples == 0 || samples > data->size() / step) return std::nullopt;
  // The output takes 16-bit little-endian samples whatever the file held.
  std::string& out = sound->littleEndianSamples;
  out.reserve(samples * 2);
  for (std::uint64_t index = 0; index < samples; ++index) {
    const std::size_t from = index * step;
    const auto high = static_cast<unsigned char>((*data)[from]);
    // The two most significant bytes are kept: 24-bit 12 34 56 becomes 34 12, and 8-bit 12 becomes
    // 00 12.
    const auto low = width == 8 ? static_cast<unsigned char>(0) : static_cast<unsigned char>((*data)[from + 1]);
    out += static_cast<char>(low);
    out += static_cast<char>(high);
  }
  sound->bitsPerSample = 16;
  return sound;
}

}  // namespace morve::app::window
