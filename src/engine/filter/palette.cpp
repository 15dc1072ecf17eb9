// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/filter/palette.hpp"

#include <algorithm>
#include <initializer_list>

namespace tilvane {

namespace {

// Turns built-in tables into palettes and dithering choices that callers look up by text key.
// Colour lists and grey ramps are built into palette objects once, on the first request, and are
// then shared through pointers to const. Lookups walk these tables in order and compare keys
// exactly, including case. An unknown key gives an empty result, whereas a dithering value missing
// from its table falls back to the first entry's key.
struct DitherName {
    Dither dither;
    std::string_view key;
};
// The order matters in one place: the first entry doubles as the fallback of dither_key. A new
// Dither value needs a row here, or it is reported as "none" and cannot be read back from its key.
constexpr DitherName DITHER_NAMES[] = {{Dither::none, "none"},
                                       {Dither::bayer4, "bayer4"},
                                       {Dither::bayer8, "bayer8"},
                                       {Dither::floyd_steinberg, "floyd-steinberg"},
                                       {Dither::atkinson, "atkinson"}};

// Does no checking: whatever is neither a decimal digit nor a lowercase a to f is computed as if
// it were an uppercase A to F. Callers must pass hex digits only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The published colours are written as RRGGBB, as palette sites list them.
std::shared_ptr<const Palette> make(std::string name, std::initializer_list<std::string_view> hex) {
    auto p = std::make_shared<Palette>();
    p->name = std::move(name);
    for (std::string_view h : hex) {
        // Reads the two digits at i and i + 1, so each string needs at least six characters and no
        // leading "#".
        auto byte = [&](size_t i) {
            return static_cast<uchar>(hex_digit(h[i]) * 16 + hex_digit(h[i + 1]));
        };
        // Blue is read first because the palette stores BGR: "1D2B53" becomes (83, 43, 29).
        p->colors.emplace_back(byte(4), byte(2), byte(0));
    }
    return p;
}

// Spreads the greys evenly from black to white, both included. It needs at least two steps, since
// the spacing divides by steps - 1.
std::shared_ptr<const Palette> grey_ramp(std::string name, int steps) {
    auto p = std::make_shared<Palette>();
    p->name = std::move(name);
    for (int i = 0; i < steps; ++i) {
        // Adding half the divisor before the integer division rounds to the nearest value. With 8
        // steps, i = 2 gives (1020 + 7) / 14 = 73, where plain truncation of 72.86 would give 72.
        const auto v = static_cast<uchar>((i * 255 * 2 + (steps - 1)) / (2 * (steps - 1)));
        p->colors.emplace_back(v, v, v);
    }
    return p;
}

std::vector<std::shared_ptr<const Palette>> make_builtins() {
    std::vector<std::shared_ptr<const Palette>> all;
    all.push_back(make("bw", {"000000", "FFFFFF"}));
    all.push_back(grey_ramp("grey-4", 4));
    all.push_back(grey_ramp("grey-8", 8));
    all.push_back(grey_ramp("grey-16", 16));
    // The original handheld's four greens, darkest first.
    all.push_back(make("gameboy", {"0F380F", "306230", "8BAC0F", "9BBC0F"}));
    all.push_back(make("pico-8", {"000000", "1D2B53", "7E2553", "008751", "AB5236", "5F574F",
                                  "C2C3C7", "FFF1E8", "FF004D", "FFA300", "FFEC27", "00E436",
                                  "29ADFF", "83769C", "FF77A8", "FFCCAA"}));
    // Pepto's measured colours, in the machine's own colour order.
    all.push_back(make(
        "c64", {"000000", "FFFFFF", "68372B", "70A4B2", "6F3D86", "588D43", "352879", "B8C76F",
                "6F4F25", "433900", "9A6759", "444444", "6C6C6C", "9AD284", "6C5EB5", "959595"}));
    // Named so that two palettes can be built from it; each make call copies the colours into its
    // own Palette.
    const std::initializer_list<std::string_view> rgbi = {
        "000000", "0000AA", "00AA00", "00AAAA", "AA0000", "AA00AA", "AA5500", "AAAAAA",
        "555555", "5555FF", "55FF55", "55FFFF", "FF5555", "FF55FF", "FFFF55", "FFFFFF"};
    all.push_back(make("cga", rgbi));
    // The EGA's default palette registers select the same sixteen colours.
    all.push_back(make("ega", rgbi));
    // Black is the same at both brightness levels, so fifteen colours.
    all.push_back(make("zx-spectrum", {"000000", "0000D7", "D70000", "D700D7", "00D700", "00D7D7",
                                       "D7D700", "D7D7D7", "0000FF", "FF0000", "FF00FF", "00FF00",
                                       "00FFFF", "FFFF00", "FFFFFF"}));
    // The 2C02's twelve hues at four brightnesses and its six greys, in the
    // order of the PPU's colour numbers; the repeated blacks left out.
    all.push_back(
        make("nes", {"7C7C7C", "0000FC", "0000BC", "4428BC", "940084", "A80020", "A81000", "881400",
                     "503000", "007800", "006800", "005800", "004058", "000000", "BCBCBC", "0078F8",
                     "0058F8", "6844FC", "D800CC", "E40058", "F83800", "E45C10", "AC7C00", "00B800",
                     "00A800", "00A844", "008888", "F8F8F8", "3CBCFC", "6888FC", "9878F8", "F878F8",
                     "F85898", "F87858", "FCA044", "F8B800", "B8F818", "58D854", "58F898", "00E8D8",
                     "787878", "FCFCFC", "A4E4FC", "B8B8F8", "D8B8F8", "F8B8F8", "F8A4C0", "F0D0B0",
                     "FCE0A8", "F8D878", "D8F878", "B8F8B8", "B8F8D8", "00FCFC"}));
    all.push_back(make("sweetie-16", {"1A1C2C", "5D275D", "B13E53", "EF7D57", "FFCD75", "A7F070",
                                      "38B764", "257179", "29366F", "3B5DC9", "41A6F6", "73EFF7",
                                      "F4F4F4", "94B0C2", "566C86", "333C57"}));
    all.push_back(
        make("endesga-32",
             {"BE4A2F", "D77643", "EAD4AA", "E4A672", "B86F50", "733E39", "3E2731", "A22633",
              "E43B44", "F77622", "FEAE34", "FEE761", "63C74D", "3E8948", "265C42", "193C3E",
              "124E89", "0099DB", "2CE8F5", "FFFFFF", "C0CBDC", "8B9BB4", "5A6988", "3A4466",
              "262B44", "181425", "FF0044", "68386C", "B55088", "F6757A", "E8B796", "C28569"}));
    all.push_back(
        make("aap-64",
             {"060608", "141013", "3B1725", "73172D", "B4202A", "DF3E23", "FA6A0A", "F9A31B",
              "FFD541", "FFFC40", "D6F264", "9CDB43", "59C135", "14A02E", "1A7A3E", "24523B",
              "122020", "143464", "285CC4", "249FDE", "20D6C7", "A6FCDB", "FFFFFF", "FEF3C0",
              "FAD6B8", "F5A097", "E86A73", "BC4A9B", "793A80", "403353", "242234", "221C1A",
              "322B28", "71413B", "BB7547", "DBA463", "F4D29C", "DAE0EA", "B3B9D1", "8B93AF",
              "6D758D", "4A5462", "333941", "422433", "5B3138", "8E5252", "BA756A", "E9B5A3",
              "E3E6FF", "B9BFFB", "849BE4", "588DBE", "477D85", "23674E", "328464", "5DAF8D",
              "92DCBA", "CDF7E2", "E4D2AA", "C7B08B", "A08662", "796755", "5A4E44", "423934"}));
    return all;
}

}  // namespace

std::string_view dither_key(Dither d) {
    for (const auto& n : DITHER_NAMES)
        if (n.dither == d) return n.key;
    return DITHER_NAMES[0].key;
}

std::optional<Dither> dither_from_key(std::string_view key) {
    for (const auto& n : DITHER_NAMES)
        if (n.key == key) return n.dither;
    return std::nullopt;
}

const std::vector<std::shared_ptr<const Palette>>& builtin_palettes() {
    // A function-local static is initialised once, even when several threads arrive together, so
    // the returned reference and its pointers stay valid until the program's statics are
    // destroyed.
    static const std::vector<std::shared_ptr<const Palette>> all = make_builtins();
    return all;
}

std::shared_ptr<const Palette> find_builtin_palette(std::string_view key) {
    // Palette names serve as the keys, so renaming a built-in changes what callers must ask for.
    // The result shares ownership of the listed palette and copies no colours.
    for (const auto& p : builtin_palettes())
        if (p->name == key) return p;
    return nullptr;
}

}  // namespace tilvane
