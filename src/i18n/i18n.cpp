// SPDX-License-Identifier: GPL-3.0-or-later
#include "i18n/i18n.hpp"

#include <algorithm>
#include <cctype>

#include "platform/platform.hpp"

namespace tilvane {

// Looks up the window's texts and turns locale names into language codes. A text is sought in the
// table of current_lang, then in the Japanese one, and at last the key itself is returned, so a
// missing entry still gives something to show. For the system's language, the platform's locale
// name goes through language_for_locale, and main makes the code it yields the first value of
// current_lang.
std::string current_lang = "en";

const Language* find_language(std::string_view code) {
    for (const Language& language : languages())
        if (language.code == code) return &language;
    return nullptr;
}

// Scans in order and returns a pointer into the catalogue's own data, not a copy; nullptr for an
// unknown code.
const TranslationTable* translation_table(std::string_view lang) {
    for (const auto& [code, table] : translations_data())
        if (code == lang) return &table;
    return nullptr;
}

namespace {

const TranslationTable& japanese() {
    // Dereferenced unchecked, so the catalogue must keep its "ja" table.
    return *translation_table("ja");
}

const TranslationTable& current_table() {
    const TranslationTable* table = translation_table(current_lang);
    return table ? *table : japanese();
}

const std::string* find_text(const TranslationTable& table, std::string_view key) {
    for (const auto& [k, text] : table)
        if (k == key) return &text;
    return nullptr;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

}  // namespace

std::string t(std::string_view key) {
    if (const auto* text = find_text(current_table(), key)) return *text;
    if (const auto* text = find_text(japanese(), key)) return *text;
    return std::string(key);
}

std::string language_for_locale(std::string name) {
    if (name.empty()) return "en";
    // tolower gets an unsigned char because a negative char value would be undefined there.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return c == '-' ? '_' : static_cast<char>(std::tolower(c));
    });
    // Drop an encoding or modifier part ("ja_JP.UTF-8", "de_DE@euro").
    name = name.substr(0, name.find_first_of(".@"));
    const std::string_view n = name;
    if (starts_with(n, "ja")) return "ja";
    if (starts_with(n, "ko")) return "ko";
    // Script-tagged Simplified Chinese ("zh_Hans_CN") is Simplified too.
    if (starts_with(n, "zh_cn") || starts_with(n, "zh_hans") || starts_with(n, "zh_sg"))
        return "zh_cn";
    // Takes the Chinese names not matched as Simplified above: "zh-TW" has become "zh_tw" and
    // lands here, as does plain "zh".
    if (starts_with(n, "zh")) return "zh_tw";
    for (const char* code : {"es", "fr", "de", "pt", "en"})
        if (starts_with(n, code)) return code;
    if (contains(n, "japanese")) return "ja";
    if (contains(n, "korean")) return "ko";
    // Has to be tested before "chinese" alone, or "Chinese (Simplified)_China" would come out as
    // zh_tw.
    if (contains(n, "chinese") && contains(n, "simplified")) return "zh_cn";
    if (contains(n, "chinese")) return "zh_tw";
    const std::pair<const char*, const char*> long_names[] = {{"spanish", "es"},
                                                              {"french", "fr"},
                                                              {"german", "de"},
                                                              {"portuguese", "pt"},
                                                              {"english", "en"}};
    for (const auto& [word, code] : long_names)
        if (contains(n, word)) return code;
    return "en";
}

std::string detect_system_language() {
    // A failing locale query must not keep the program from starting.
    try {
        return language_for_locale(platform::locale_name());
    } catch (...) {
        return "en";
    }
}

}  // namespace tilvane
