// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <set>

#include "i18n/i18n.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

struct LangGuard {
    std::string saved = current_lang;
    explicit LangGuard(const char* lang) { current_lang = lang; }
    ~LangGuard() { current_lang = saved; }
};

TEST(Catalogue, NineTablesWithTheSameKeysAndUniqueTexts) {
    const std::vector<std::string> codes = {"ja", "en", "zh_cn", "zh_tw", "ko",
                                            "es", "fr", "de",    "pt"};
    ASSERT_EQ(translations_data().size(), codes.size());
    const TranslationTable& ja = *translation_table("ja");
    ASSERT_EQ(ja.size(), 52u);
    // Pairs of keys allowed to share a text.
    const std::set<std::set<std::string>> shared = {{"color_standard", "reset"},
                                                    {"color_original", "original_length"}};
    for (size_t i = 0; i < codes.size(); ++i) {
        const auto& [code, table] = translations_data()[i];
        EXPECT_EQ(code, codes[i]);
        ASSERT_EQ(table.size(), ja.size()) << code;
        for (size_t k = 0; k < table.size(); ++k) {
            EXPECT_EQ(table[k].first, ja[k].first) << code << " row " << k;
            EXPECT_FALSE(table[k].second.empty()) << code << " " << table[k].first;
            for (size_t m = k + 1; m < table.size(); ++m) {
                if (table[k].second == table[m].second) {
                    EXPECT_TRUE(shared.count({table[k].first, table[m].first}))
                        << code << ": " << table[k].first << " and " << table[m].first;
                }
            }
        }
        for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
                 {"title", "Tilvane"}, {"play", "▶"}, {"stop", "■"}})
            EXPECT_EQ(*std::find_if(table.begin(), table.end(),
                                    [&](const auto& e) { return e.first == key; }),
                      std::make_pair(key, text))
                << code;
    }
    ASSERT_EQ(LANG_OPTIONS.size(), 9u);
    for (size_t i = 0; i < LANG_OPTIONS.size(); ++i) {
        EXPECT_EQ(LANG_MAP.at(LANG_OPTIONS[i]), codes[i]);
        EXPECT_EQ(LANG_DISPLAY.at(codes[i]), LANG_OPTIONS[i]);
    }
}

TEST(Lookup, TextOfKey) {
    {
        LangGuard lang("en");
        EXPECT_EQ(t("save"), "Save");
        EXPECT_EQ(t("no_such_key"), "no_such_key");
    }
    {
        LangGuard lang("zh_tw");
        EXPECT_EQ(t("drop_here"), "拖放到此處");
    }
    {
        LangGuard lang("xx");  // unknown: the Japanese table
        EXPECT_EQ(t("save"), "保存");
    }
}

TEST(Detection, LocaleNames) {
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
    for (const auto& [name, code] : cases) EXPECT_EQ(language_for_locale(name), code) << name;
}

TEST(Fonts, CandidateOrderAndFallback) {
    struct Case {
        std::vector<std::string> files;
        std::string multilang;
        std::vector<std::pair<std::string, std::string>> per_lang;
    };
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
        for (const auto& f : c.files) testing::write_bytes(dir / f, {0});
        auto full = [&](const std::string& name) {
            return name.empty() ? std::string() : (dir / name).string();
        };
        FONT_PATH = find_multilang_font(dir.path());
        EXPECT_EQ(FONT_PATH, full(c.multilang));
        for (const auto& [lang, name] : c.per_lang)
            EXPECT_EQ(find_font_for_lang(lang, dir.path()), full(name)) << lang;
    }
    FONT_PATH = saved;
    EXPECT_EQ(find_multilang_font("/no/such/folder"), "");
}

}  // namespace
}  // namespace tilvane
