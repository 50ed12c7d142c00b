/*
 * Checks, normalises, folds, trims and cuts UTF-8 text with ICU. Functions that take text pass it
 * through checkedPiece before using it, directly or by way of a helper such as normalize or
 * caseMapped, so the code behind may assume well-formed bytes and a length that fits 32 bits. From
 * there the work is either one ICU call whose status goes through check, or a walk over scalars or
 * grapheme clusters that hands byte offsets to a visitor. withIllFormedUtf8Replaced stays outside
 * that path because ill-formed input is what it is for.
 */
#include "platform/unicode.h"

#include <climits>
#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include "platform/canonical_json.h"

namespace morve {

const char* name(UnicodeErrorCode code) {
  switch (code) {
    case UnicodeErrorCode::invalidUtf8: return "invalidUtf8";
    case UnicodeErrorCode::textTooLong: return "textTooLong";
    case UnicodeErrorCode::serviceFailed: return "serviceFailed";
  }
  return "serviceFailed";
}

namespace {

// U_FAILURE is true for errors alone; ICU's warning codes are negative and pass.
void check(UErrorCode status) {
  if (U_FAILURE(status)) throw UnicodeError(UnicodeErrorCode::serviceFailed);
}

// ICU indexes text with 32-bit signed lengths; our own UTF-8 check runs first
// because ICU's UTF-8 entry points quietly pass or replace ill-formed bytes.
icu::StringPiece checkedPiece(std::string_view text) {
  // Tested before the narrowing cast below: 2147483647 bytes still pass, one more throws. Text
  // that is both too long and ill-formed is reported as textTooLong.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw UnicodeError(UnicodeErrorCode::textTooLong);
  if (!isValidUtf8(text)) throw UnicodeError(UnicodeErrorCode::invalidUtf8);
  // The piece is a view of the caller's bytes, which must outlive it.
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

const icu::Normalizer2& nfcForm() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is never deleted here; the status is checked before the
  // pointer is followed.
  const icu::Normalizer2* form = icu::Normalizer2::getNFCInstance(status);
  check(status);
  return *form;
}

const icu::Normalizer2& nfdForm() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form = icu::Normalizer2::getNFDInstance(status);
  check(status);
  return *form;
}

std::string normalize(const icu::Normalizer2& form, std::string_view text) {
  const icu::StringPiece piece = checkedPiece(text);
  std::string out;
  // The length is a first guess at capacity, not a limit: NFD turns the two bytes of U+00E9 into
  // three.
  icu::StringByteSink<std::string> sink(&out, piece.length());
  // ICU functions return at once when handed a status that already holds an error, so each call
  // starts from U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  form.normalizeUTF8(0, piece, sink, nullptr, status);
  check(status);
  return out;
}

// Calls `visit(scalar, start, end)` for each scalar of already checked text.
template <typename Visit>
void forEachScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t offset = 0;
  while (offset < length) {
    const int32_t start = offset;
    UChar32 scalar = 0;
    // Moves `offset` past the scalar. Ill-formed bytes would give a negative scalar, which is why
    // callers check the text first. For "a" U+00E9 the visits are (U+0061, 0, 1) and (U+00E9, 1,
    // 3).
    U8_NEXT(bytes, offset, length, scalar);
    visit(static_cast<char32_t>(scalar), static_cast<std::size_t>(start), static_cast<std::size_t>(offset));
  }
}

// Gate for the functions that take a bare char32_t: surrogates and values above U+10FFFF are
// turned away before the cast to ICU's signed UChar32.
bool isScalarValue(char32_t scalar) {
  return scalar <= 0x10ffff && !(scalar >= 0xd800 && scalar <= 0xdfff);
}

std::string foldCase(std::string_view text) {
  const icu::StringPiece piece = checkedPiece(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, piece.length());
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
  check(status);
  return out;
}

std::string withoutNonspacingMarks(std::string_view text) {
  // Called only for its exceptions; the walk below relies on it.
  checkedPiece(text);
  std::string out;
  out.reserve(text.size());
  forEachScalar(text, [&](char32_t scalar, std::size_t start, std::size_t end) {
    // Copies the scalar's own bytes, so nothing is encoded again. "e" U+0301 keeps bytes 0 to 1
    // and drops 1 to 3, leaving "e".
    if (u_charType(static_cast<UChar32>(scalar)) != U_NON_SPACING_MARK) out.append(text.substr(start, end - start));
  });
  return out;
}

}  // namespace

std::string toNfc(std::string_view text) { return normalize(nfcForm(), text); }

bool isNfc(std::string_view text) {
  const icu::StringPiece piece = checkedPiece(text);
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = nfcForm().isNormalizedUTF8(piece, status);
  check(status);
  return normalized;
}

// Ill-formed text on either side throws; it does not compare as unequal.
bool canonicallyEquivalent(std::string_view a, std::string_view b) { return toNfc(a) == toNfc(b); }

bool isControlOrFormat(char32_t scalar) {
  if (!isScalarValue(scalar)) return false;
  const auto category = u_charType(static_cast<UChar32>(scalar));
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

bool containsControlOrFormat(std::string_view text) {
  checkedPiece(text);
  bool found = false;
  // The walk has no early exit, so `found` keeps the first hit and spares later scalars the
  // lookup. Empty text gives false.
  forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) { found = found || isControlOrFormat(scalar); });
  return found;
}

bool isBlank(char32_t scalar) {
  if (!isScalarValue(scalar)) return false;
  // The tab needs its own test because its category is Cc, not Zs.
  return scalar == U'\t' || u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

std::string trimBlanks(std::string_view text) {
  checkedPiece(text);
  // The text's size stands for "nothing kept yet", since no scalar starts there. For "  a b " the
  // start settles at 2 and the end moves to 3, then 5, which gives "a b".
  std::size_t keptStart = text.size();
  std::size_t keptEnd = 0;
  forEachScalar(text, [&](char32_t scalar, std::size_t start, std::size_t end) {
    if (isBlank(scalar)) return;
    if (keptStart == text.size()) keptStart = start;
    keptEnd = end;
  });
  // Each scalar ends at offset 1 or later, so 0 means the text was empty or all blanks.
  if (keptEnd == 0) return {};
  return std::string(text.substr(keptStart, keptEnd - keptStart));
}

std::string foldForComparison(std::string_view text) {
  // Decomposition has to come before the marks are removed, or a composed letter would keep its
  // accent. "É" becomes "E" U+0301, folds to "e" U+0301, and loses the mark to give "e".
  const std::string folded = foldCase(normalize(nfdForm(), text));
  return toNfc(withoutNonspacingMarks(normalize(nfdForm(), folded)));
}

namespace {

// Calls `visit(end)` with the byte offset after each grapheme cluster of
// `text`, in order, until it returns false.
template <typename Visit>
void forEachClusterEnd(std::string_view text, Visit visit) {
  const icu::StringPiece piece = checkedPiece(text);
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the caller's bytes in place, with no UTF-16 copy, and is closed on every way
  // out, exceptions included.
  icu::LocalUTextPointer utext(utext_openUTF8(nullptr, piece.data(), piece.length(), &status));
  check(status);
  // An iterator carries its position, so each call makes its own and calls do not disturb one
  // another.
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  check(status);
  if (!clusters) throw UnicodeError(UnicodeErrorCode::serviceFailed);
  clusters->setText(utext.getAlias(), status);
  check(status);
  // Starts at offset 0, so the first next() gives the end of the first cluster. On empty text
  // next() is DONE at once and `visit` is never called.
  clusters->first();
  // Over UTF-8 text the iterator's positions are byte offsets.
  for (int32_t next = clusters->next(); next != icu::BreakIterator::DONE; next = clusters->next()) {
    if (!visit(static_cast<std::size_t>(next))) return;
  }
}

template <typename Map>
std::string caseMapped(std::string_view text, Map map) {
  const icu::StringPiece piece = checkedPiece(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, piece.length());
  UErrorCode status = U_ZERO_ERROR;
  map(piece, sink, status);
  check(status);
  return out;
}

}  // namespace

std::size_t graphemeClusterCount(std::string_view text) {
  std::size_t count = 0;
  forEachClusterEnd(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string firstGraphemeClusters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t taken = 0;
  // The visit after the last wanted cluster stops the walk. With a count of 1, "e" U+0301 "x" sets
  // `end` to 3, then stops at the second cluster; a count of 0 stops at the first visit and gives
  // an empty string.
  forEachClusterEnd(text, [&](std::size_t next) {
    if (taken == count) return false;
    ++taken;
    end = next;
    return true;
  });
  return std::string(text.substr(0, end));
}

std::string toLowerDefault(std::string_view text) {
  // The text is mapped whole because some mappings depend on neighbours: a capital sigma becomes
  // "ς" at the end of a word and "σ" elsewhere.
  return caseMapped(text, [](icu::StringPiece piece, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  });
}

std::string toUpperDefault(std::string_view text) {
  return caseMapped(text, [](icu::StringPiece piece, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  });
}

bool isLetterMarkOrNumber(char32_t scalar) {
  if (!isScalarValue(scalar)) return false;
  // The mask has one bit set, for the scalar's category, so a single AND tests all the categories
  // of the three groups.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(scalar));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string withIllFormedUtf8Replaced(std::string_view bytes) {
  // Repeats the length test of checkedPiece, which cannot be used here since it refuses ill-formed
  // bytes.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw UnicodeError(UnicodeErrorCode::textTooLong);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  std::string decoded;
  decoded.reserve(bytes.size());
  for (int32_t at = 0; at < length;) {
    UChar32 scalar = 0;
    // Advances `at` by at least one byte even on bad input, so the loop ends without a step of its
    // own. The bytes 61 FF 62 become "a", U+FFFD, "b": three bytes in, five out.
    U8_NEXT_OR_FFFD(data, at, length, scalar);
    std::uint8_t encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    // This macro tests neither value nor room; the scalar is well formed or U+FFFD by now, and the
    // buffer holds the longest sequence.
    U8_APPEND_UNSAFE(encoded, size, scalar);
    decoded.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  return decoded;
}

}  // namespace morve
