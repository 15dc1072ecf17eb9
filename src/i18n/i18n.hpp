// SPDX-License-Identifier: GPL-3.0-or-later
// The window's languages: the current one, texts by key, and the language of the system.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tilvane {

// (key, text) pairs in the catalogue's key order.
using TranslationTable = std::vector<std::pair<std::string, std::string>>;

// Language code -> table, for "ja", "en", "zh_cn", "zh_tw", "ko", "es", "fr",
// "de", "pt" in that order.
const std::vector<std::pair<std::string, TranslationTable>>& translations_data();
const TranslationTable* translation_table(std::string_view lang);

// The language of the window. UI thread only.
extern std::string current_lang;

// Text of `key` in the current language; Japanese when the current table
// lacks it; the key itself when no table has it.
std::string t(std::string_view key);

// Language code for a locale name such as "ja_JP", "zh-TW" or
// "Chinese (Simplified)_China"; "en" when nothing matches.
std::string language_for_locale(std::string locale_name);
// The code for the user's locale, asked of the platform.
std::string detect_system_language();

// A language of the window; the selector lists each by its own name.
struct Language {
    std::string_view code;
    std::string_view native_name;
};
// In catalogue order: ja, en, zh_cn, zh_tw, ko, es, fr, de, pt.
std::span<const Language> languages();
// The language of `code`, or nullptr.
const Language* find_language(std::string_view code);

// ---- fonts ----------------------------------------------------------------

// Multilingual font found at start ("" when none). Set once by init_fonts.
extern std::string FONT_PATH;
// Font of the current language; follows the language switch. May be empty.
extern std::string current_font;

// First font of the start-up candidate list present in `folder`, or "".
std::string find_multilang_font(const std::filesystem::path& folder);
std::string find_multilang_font();
// First font of the language's list present in `folder`; else FONT_PATH.
std::string find_font_for_lang(std::string_view lang, const std::filesystem::path& folder);
std::string find_font_for_lang(std::string_view lang);
// First font present for the play button's symbols, or "".
std::string find_symbol_font(const std::filesystem::path& folder);
std::string find_symbol_font();

}  // namespace tilvane
