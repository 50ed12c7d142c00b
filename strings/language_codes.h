// The four language codes the application's texts come in, and the
// selection that stands for the system's own preference.
#pragma once

#include <string_view>

namespace morve::app {

inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kJapanese = "ja";
inline constexpr std::string_view kSimplifiedChinese = "zh-Hans";
inline constexpr std::string_view kTraditionalChinese = "zh-Hant";
inline constexpr std::string_view kSystemSelection = "system";

}  // namespace morve::app
