// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>

#include <cctype>
#include <iterator>
#include <set>
#include <span>

#include "engine/choices.hpp"
#include "engine/filter/dot_color.hpp"
#include "engine/filter/palette.hpp"
#include "i18n/i18n.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

// Checks the translation tables, the language list, the choice of a language from a locale name
// and the choice of font files. Some tests walk the tables from translations_data() row by row,
// with the Japanese table as the reference; others ask t(), whose answer depends on the global
// current_lang. A LangGuard sets that global for one scope and puts the former value back at its
// end, also when a failed ASSERT leaves the test early. FONT_PATH is a second shared global, which
// the font test saves and restores itself.
struct LangGuard {
    // Members are initialised before the constructor's body runs, so this copies the old language
    // before it is overwritten.
    std::string saved = current_lang;
    explicit LangGuard(const char* lang) { current_lang = lang; }
    ~LangGuard() { current_lang = saved; }
};

// The %1, %2... placeholders of a text, sorted: a language may put them in
// another order.
std::vector<std::string> placeholders(const std::string& text) {
    std::vector<std::string> found;
    // Takes one digit after the sign, so "%12" counts as "%1". A '%' at the very end, or before
    // anything but a digit, is passed over. Repeats are kept: a text with "%1" twice does not
    // match one that has it once.
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1))
        if (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])))
            found.push_back(text.substr(i, 2));
    std::sort(found.begin(), found.end());
    return found;
}

// Gives null for a key the table lacks, where t() would hand back the key itself and hide the gap.
// The pointer leads into the table and is good only as long as the table is.
const std::string* text_of(const TranslationTable& table, std::string_view key) {
    for (const auto& [k, text] : table)
        if (k == key) return &text;
    return nullptr;
}

TEST(Catalogue, NineTablesWithTheSameKeysAndUniqueTexts) {
    const std::vector<std::string> codes = {"ja", "en", "zh_cn", "zh_tw", "ko",
                                            "es", "fr", "de",    "pt"};
    // The loop indexes both lists with the same i, so a different count has to end the test here.
    ASSERT_EQ(translations_data().size(), codes.size());
    const TranslationTable& ja = *translation_table("ja");
    // Pairs of keys allowed to share a text.
    const std::set<std::set<std::string>> shared = {
        {"color_standard", "reset"},          {"color_original", "original_length"},
        {"monochrome", "palette:bw"},         {"batch_saved", "batch_saved_one"},
        {"batch_failed", "batch_failed_one"}, {"batch_saved_to", "batch_saved_to_one"}};
    for (size_t i = 0; i < codes.size(); ++i) {
        const auto& [code, table] = translations_data()[i];
        EXPECT_EQ(code, codes[i]);
        // Equal sizes must be certain before ja[k] is read below. Keys are then compared row by
        // row, so the tables must agree in their order too, not only in which keys they hold.
        ASSERT_EQ(table.size(), ja.size()) << code;
        for (size_t k = 0; k < table.size(); ++k) {
            EXPECT_EQ(table[k].first, ja[k].first) << code << " row " << k;
            EXPECT_FALSE(table[k].second.empty()) << code << " " << table[k].first;
            // The window fills the placeholders, so every translation keeps them.
            EXPECT_EQ(placeholders(table[k].second), placeholders(ja[k].second))
                << code << " " << table[k].first;
            // Starting at k + 1 compares each pair of rows once. The pair is looked up as a set,
            // so it does not matter which key comes first. A key listed twice with one text fails
            // as well: its set has a single element, and the allowed sets have two.
            for (size_t m = k + 1; m < table.size(); ++m) {
                if (table[k].second == table[m].second) {
                    EXPECT_TRUE(shared.count({table[k].first, table[m].first}))
                        << code << ": " << table[k].first << " and " << table[m].first;
                }
            }
        }
        // These texts are the same in every language, so they are compared literally.
        for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
                 {"title", "Tilvane"}, {"play", "▶"}, {"stop", "■"}})
            EXPECT_EQ(*std::find_if(table.begin(), table.end(),
                                    [&](const auto& e) { return e.first == key; }),
                      std::make_pair(key, text))
                << code;
    }
}

// Every key the window looks up has a text in every language.
TEST(Catalogue, WindowKeysArePresent) {
    const char* const messages[] = {"open_title",
                                    "filter_supported",
                                    "filter_images",
                                    "filter_videos",
                                    "filter_all",
                                    "unsupported_file",
                                    "unreadable_file",
                                    "loading",
                                    "conversion_failed",
                                    "export_failed",
                                    "save_failed",
                                    "folder_is_here",
                                    "copy_path",
                                    "copied",
                                    "video_sides",
                                    "gif_fixed_timing",
                                    "reason_no_permission",
                                    "reason_disk_full",
                                    "reason_read_only",
                                    "reason_name_too_long",
                                    "reason_no_folder",
                                    "palette_too_large",
                                    "palette_not_palette",
                                    "palette_bad_line",
                                    "palette_no_colors",
                                    "palette_too_many",
                                    "error"};
    std::vector<std::string_view> keys(std::begin(messages), std::end(messages));
    keys.insert(keys.end(), {CUSTOM_KEY, CUSTOM_PRESET_KEY});
    for (const auto& c : COLOR_LEVELS) keys.push_back(c.key);
    for (const auto& c : COLOR_PRESETS) keys.push_back(c.key);
    for (const auto& c : ADJUSTMENTS) keys.push_back(c.key);
    // The arrays have their own lengths and thus their own types; as spans they fit in one list
    // and share one loop.
    for (const auto& list :
         {std::span<const NumberChoice>(FRAME_RATES), std::span<const NumberChoice>(DURATIONS),
          std::span<const NumberChoice>(EXPORT_DURATIONS),
          std::span<const NumberChoice>(EXPORT_FRAME_RATES)})
        for (const auto& c : list) keys.push_back(c.key);
    // Both kinds are asked for their sizes. A key that comes up twice is only checked twice.
    for (MediaKind kind : {MediaKind::still, MediaKind::video})
        for (const auto& c : size_choices(kind)) keys.push_back(c.key);
    // Palettes and dithering choices are named by their keys with a prefix.
    std::vector<std::string> named;
    for (const auto& p : builtin_palettes()) named.push_back("palette:" + p->name);
    for (Dither d : DITHERS) named.push_back("dither:" + std::string(dither_key(d)));
    named.push_back("dot_color");
    for (const auto& c : DOT_COLORS) {
        named.push_back("dot_color:" + std::string(c.key));
        named.push_back("dot_color_hint:" + std::string(c.key));
    }
    // The keys are views into the strings of named, so they are taken only once it is complete.
    // Taken inside the loops above, they could dangle when the vector grows and moves its strings.
    keys.insert(keys.end(), named.begin(), named.end());
    for (const auto& [code, table] : translations_data())
        for (std::string_view key : keys) EXPECT_TRUE(text_of(table, key)) << code << " " << key;
}

// Labels of numbered choices read as the window wrote them from numbers:
// "10fps", "80%", and the number before the language's own "sec" text.
TEST(Catalogue, NumberedLabels) {
    for (const auto& [code, table] : translations_data()) {
        // The unit comes from the table under test, so the expected label follows the language:
        // the Korean unit "초" makes "10초" for "sec:10".
        const std::string sec = *text_of(table, "sec");
        for (const auto& [key, text] : table) {
            const auto colon = key.find(':');
            if (colon == std::string::npos) continue;
            // Splits at the first colon: "fps:10" gives the kind "fps" and the number "10". The
            // number stays text, so it is compared exactly as the key spells it.
            const std::string kind = key.substr(0, colon), number = key.substr(colon + 1);
            if (kind == "palette" || kind == "dither" || kind == "dot_color" ||
                kind == "dot_color_hint" || kind == "steady" || kind == "steady_hint")
                continue;  // names, not numbers
            if (kind == "grid") {
                // "... x2": the enlargement; the 1 px entry says so in words.
                if (number != "1") {
                    EXPECT_TRUE(text.ends_with(" x" + number)) << code << " " << text;
                } else {
                    // The wording differs between languages, so only the digit is looked for,
                    // anywhere in the text.
                    EXPECT_NE(text.find('1'), std::string::npos) << code << " " << text;
                }
                continue;
            }
            // A prefix without a rule here expects "unknown kind", so a new kind of key fails
            // until it is given a rule or is added to the names skipped above.
            const std::string expect = kind == "fps"       ? number + "fps"
                                       : kind == "percent" ? number + "%"
                                       : kind == "sec"     ? number + sec
                                                           : "unknown kind";
            EXPECT_EQ(text, expect) << code << " " << key;
        }
    }
    // One label written out in full and fetched through t(), apart from the expectation computed
    // in the loop.
    LangGuard lang("ko");
    EXPECT_EQ(t("sec:10"), "10초");
}

TEST(Languages, OwnNamesInCatalogueOrder) {
    const std::pair<const char*, const char*> expected[] = {
        {"ja", "日本語"},      {"en", "English"}, {"zh_cn", "简体中文"},
        {"zh_tw", "繁體中文"}, {"ko", "한국어"},  {"es", "Español"},
        {"fr", "Français"},    {"de", "Deutsch"}, {"pt", "Português"}};
    const auto all = languages();
    // Both sizes are settled before the loop, which uses one index for the expected names,
    // languages() and the tables.
    ASSERT_EQ(all.size(), std::size(expected));
    ASSERT_EQ(translations_data().size(), std::size(expected));
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& [code, name] = expected[i];
        EXPECT_EQ(all[i].code, code);
        EXPECT_EQ(all[i].native_name, name) << code;
        EXPECT_EQ(translations_data()[i].first, code);
        ASSERT_TRUE(find_language(code)) << code;
        EXPECT_EQ(find_language(code)->native_name, name);
    }
    // The search goes by code: a language's English name finds nothing, and neither does an empty
    // text.
    EXPECT_EQ(find_language("Japanese"), nullptr);
    EXPECT_EQ(find_language(""), nullptr);
}

TEST(Lookup, TextOfKey) {
    {
        LangGuard lang("en");
        EXPECT_EQ(t("save"), "Save");
        // A key without a text comes back unchanged.
        EXPECT_EQ(t("no_such_key"), "no_such_key");
    }
    {
        LangGuard lang("zh_tw");
        EXPECT_EQ(t("drop_here"), "拖放到此處");
    }
    {
        LangGuard lang("xx");  // unknown: the Japanese table
        EXPECT_EQ(t("save"), "保存");
        EXPECT_EQ(t("unsupported_file"), "非対応のファイル形式です");
    }
}

TEST(Detection, LocaleNames) {
    // The names come in several shapes: language and region with '_' or '-', a script tag, an
    // encoding suffix, and names spelled out in words. For Chinese the language alone does not
    // decide: "zh_HK" goes to the Traditional table, "zh_hans" to the Simplified one.
    const std::pair<const char*, const char*> cases[] = {
        {"ja_JP", "ja"},
        {"Japanese_Japan", "ja"},
        {"zh_CN", "zh_cn"},
        {"zh_hans", "zh_cn"},
        {"zh-CN", "zh_cn"},
        {"zh_Hans_CN", "zh_cn"},  // script-tagged Simplified Chinese
        {"zh_TW", "zh_tw"},
        {"zh_HK", "zh_tw"},
        {"Chinese (Simplified)_China", "zh_cn"},
        {"Chinese (Traditional)_Taiwan", "zh_tw"},
        {"Korean_Korea", "ko"},
        {"ko_KR", "ko"},
        {"Spanish_Spain", "es"},
        {"German_Germany", "de"},
        {"de_DE.UTF-8", "de"},
        {"fr_CA", "fr"},
        {"pt_BR", "pt"},
        {"Portuguese_Brazil", "pt"},
        {"Italian_Italy", "en"},
        {"C", "en"},
        {"", "en"},
    };
    // A locale that matches no language gives English, the empty name included. This differs from
    // t(), which turns to the Japanese table when current_lang is unknown.
    for (const auto& [name, code] : cases) EXPECT_EQ(language_for_locale(name), code) << name;
}

TEST(Fonts, CandidateOrderAndFallback) {
    // The files to create in an empty folder, the font expected for all languages together, and
    // the one expected for single languages. An empty name means that no font is found.
    struct Case {
        std::vector<std::string> files;
        std::string multilang;
        std::vector<std::pair<std::string, std::string>> per_lang;
    };
    // The order of files in a case is not the order of preference: YuGothR.ttc is listed before
    // YuGothB.ttc, yet the latter is expected.
    const Case cases[] = {
        {{"msgothic.ttc"}, "msgothic.ttc", {{"ja", "msgothic.ttc"}}},
        {{"segoeui.ttf", "malgun.ttf"},
         "segoeui.ttf",
         {{"ko", "malgun.ttf"}, {"de", "segoeui.ttf"}}},
        {{"msyhbd.ttc", "msjh.ttc"}, "", {{"zh_tw", "msyhbd.ttc"}, {"en", ""}}},
        {{"YuGothM.ttc"}, "YuGothM.ttc", {{"en", "YuGothM.ttc"}}},
        {{"malgunbd.ttf", "malgun.ttf", "YuGothR.ttc", "YuGothB.ttc"},
         "YuGothB.ttc",
         {{"ko", "malgunbd.ttf"}}},
        {{}, "", {{"ja", ""}, {"ko", ""}}},
    };
    const std::string saved = FONT_PATH;
    for (const auto& c : cases) {
        testing::TempDir dir;
        // Each file is a single zero byte, so the choice can rest on the names but not on real
        // font data.
        for (const auto& f : c.files) testing::write_bytes(dir / f, {0});
        // An empty name has to stay empty; joined to the folder it would become the folder's own
        // path.
        auto full = [&](const std::string& name) {
            return name.empty() ? std::string() : (dir / name).string();
        };
        // Set from this case's folder before the lookups by language, so that no path left from
        // the case before can play a part in them.
        FONT_PATH = find_multilang_font(dir.path());
        EXPECT_EQ(FONT_PATH, full(c.multilang));
        for (const auto& [lang, name] : c.per_lang)
            EXPECT_EQ(find_font_for_lang(lang, dir.path()), full(name)) << lang;
    }
    FONT_PATH = saved;
    // A folder that does not exist gives an empty path, like a folder without a known font.
    EXPECT_EQ(find_multilang_font("/no/such/folder"), "");
}

}  // namespace
}  // namespace tilvane
