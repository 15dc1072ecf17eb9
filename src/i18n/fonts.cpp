// SPDX-License-Identifier: GPL-3.0-or-later
#include <system_error>

#include "i18n/i18n.hpp"
#include "platform/platform.hpp"

namespace tilvane {

namespace fs = std::filesystem;

// Picks font files by looking in one folder for known file names, in order of preference. Each
// search ends in first_present with a list of its own, and the overloads without a folder ask the
// platform for one. The search by language falls back to FONT_PATH, so that has to be set before
// it is called, as main does.
std::string FONT_PATH;
std::string current_font;

namespace {

std::string first_present(const fs::path& folder, std::initializer_list<const char*> names) {
    // An empty path joined with a name would be looked up relative to the working directory.
    if (folder.empty()) return {};
    std::error_code ec;
    for (const char* name : names) {
        const fs::path candidate = folder / name;
        // With ec a lookup error counts as absent, and the next name is tried.
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return {};
}

}  // namespace

std::string find_multilang_font(const fs::path& folder) {
    return first_present(folder, {"YuGothB.ttc", "YuGothR.ttc", "YuGothM.ttc", "meiryob.ttc",
                                  "meiryo.ttc", "segoeui.ttf", "msgothic.ttc"});
}

std::string find_multilang_font() {
    return find_multilang_font(platform::fonts_folder());
}

std::string find_font_for_lang(std::string_view lang, const fs::path& folder) {
    std::string found;
    if (lang == "ko") {
        found = first_present(folder, {"malgunbd.ttf", "malgun.ttf", "gulim.ttc"});
    } else if (lang == "zh_cn" || lang == "zh_tw") {
        found = first_present(folder, {"msyhbd.ttc", "msyh.ttc", "simsun.ttc", "msjh.ttc"});
    } else {
        found = first_present(
            folder, {"YuGothB.ttc", "YuGothR.ttc", "meiryob.ttc", "meiryo.ttc", "segoeui.ttf"});
    }
    return found.empty() ? FONT_PATH : found;
}

std::string find_font_for_lang(std::string_view lang) {
    return find_font_for_lang(lang, platform::fonts_folder());
}

std::string find_symbol_font(const fs::path& folder) {
    return first_present(folder, {"seguisym.ttf", "segoeui.ttf", "arial.ttf"});
}

std::string find_symbol_font() {
    return find_symbol_font(platform::fonts_folder());
}

}  // namespace tilvane
