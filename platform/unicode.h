// Unicode over UTF-8 text: normalisation, general categories, blank trimming,
// folding for comparisons and grapheme clusters. Every answer is the same in
// every locale (root rules only), so names and digests built on them do not
// depend on the user's settings.
//
// Text that is not valid UTF-8 (overlong forms, surrogates, scalars above
// U+10FFFF, truncated sequences) is refused by every function that takes text:
// it throws UnicodeError(invalidUtf8) and never guesses a repair. Text of 2 GiB
// or more throws textTooLong, and a failure inside ICU serviceFailed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace morve {

enum class UnicodeErrorCode { invalidUtf8, textTooLong, serviceFailed };
const char* name(UnicodeErrorCode code);
using UnicodeError = FamilyError<UnicodeErrorCode>;

// Normalization Form C of `text`.
std::string toNfc(std::string_view text);

// True when `text` is already in Normalization Form C.
bool isNfc(std::string_view text);

// True when the two texts are canonically equivalent (equal once both are in
// Normalization Form C), e.g. "e" U+0301 and U+00E9.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// General category Cc (controls, tab and line breaks included) or Cf (format
// characters such as U+200B, U+200D, U+FEFF). Non-scalars are neither.
bool isControlOrFormat(char32_t scalar);

// True when any scalar of `text` is of category Cc or Cf.
bool containsControlOrFormat(std::string_view text);

// A blank is a scalar of category Zs (U+0020, U+00A0, U+3000, ...) or the tab.
// Line breaks and U+200B are not blanks.
bool isBlank(char32_t scalar);

// `text` without its leading and trailing blanks; inner blanks stay.
std::string trimBlanks(std::string_view text);

// A key for case- and diacritic-insensitive comparison; two texts match when
// their keys are byte-equal. Steps: NFD; full case folding with the default
// (non-Turkic) mappings, so "ß" becomes "ss" and "É" becomes "é"; NFD again
// (folding can produce composed characters); removal of every scalar of
// category Mn (nonspacing marks, which carry the diacritics once decomposed);
// NFC. Canonically equivalent inputs give the same key. Spacing marks (Mc),
// enclosing marks (Me) and letters with built-in strokes ("ø", "đ") are kept.
std::string foldForComparison(std::string_view text);

// Number of extended grapheme clusters (user-perceived characters) in `text`:
// "e" U+0301 is one, a Hangul syllable in conjoining jamo is one, "\r\n" is one.
std::size_t graphemeClusterCount(std::string_view text);
// The first `count` extended grapheme clusters of `text` (all of it when it
// has no more).
std::string firstGraphemeClusters(std::string_view text, std::size_t count);
// The default, locale-independent lower-case mapping of `text` (full
// mappings, so one scalar may become several).
std::string toLowerDefault(std::string_view text);
// The default, locale-independent upper-case mapping of `text` (full
// mappings: "ß" becomes "SS").
std::string toUpperDefault(std::string_view text);
// General category L (letters), M (marks) or N (numbers), in every script.
bool isLetterMarkOrNumber(char32_t scalar);

// `bytes` read as UTF-8 with each ill-formed part (the longest start of a
// sequence that could still have been well formed, or else one byte)
// replaced by U+FFFD: the one function here that repairs rather than
// refuses, for bytes the system itself never wrote (a link's target) that
// must be compared with declared text.
std::string withIllFormedUtf8Replaced(std::string_view bytes);

}  // namespace morve
