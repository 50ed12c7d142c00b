/*
 * Shortens UTF-8 text by stepping ICU's character boundaries over a UTF-16 copy and converting the
 * kept part back.
 */
#include "app-records/text_cut.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <memory>

namespace morve::app {

std::string firstCharacters(std::string_view text, std::size_t count) {
  if (text.size() <= count) return std::string(text);  // bytes bound characters
  const icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return std::string(text);
  characters->setText(source);
  std::size_t seen = 0;
  int32_t end = characters->first();
  // After each step, end is the UTF-16 offset just past the last whole character. A count of 0
  // skips the loop and yields an empty text.
  while (seen < count) {
    const int32_t next = characters->next();
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
    ++seen;
  }
  std::string out;
  source.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace morve::app
