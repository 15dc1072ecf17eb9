// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "engine/filter/palette.hpp"
#include "engine/formats/palette_file.hpp"
#include "support/fixtures.hpp"

namespace tilvane {
namespace {

// The text in UTF-16 of one byte order, the mark first when asked; the
// characters above U+FFFF as surrogate pairs.
std::vector<unsigned char> utf16(std::u32string_view text, bool big_endian, bool mark) {
    std::vector<char16_t> units;
    // The mark goes in as an ordinary unit, so the split into bytes below gives it the right
    // order: FF FE for little-endian, FE FF for big-endian.
    if (mark) units.push_back(0xFEFF);
    for (const char32_t c : text) {
        if (c < 0x10000) {
            units.push_back(static_cast<char16_t>(c));
        } else {
            // A surrogate pair carries the 20 bits left after taking off 0x10000, the upper ten
            // first. U+1F3A8 leaves 0xF3A8, which gives 0xD83C and 0xDFA8.
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    std::vector<unsigned char> out;
    for (const char16_t u : units) {
        const auto hi = static_cast<unsigned char>(u >> 8), lo = static_cast<unsigned char>(u);
        out.push_back(big_endian ? hi : lo);
        out.push_back(big_endian ? lo : hi);
    }
    return out;
}

// Encodes by hand, with one to four bytes for each character depending on its size, so the
// expected bytes do not rest on the engine's own conversion.
std::vector<unsigned char> utf8(std::u32string_view text, bool mark) {
    std::vector<unsigned char> out;
    if (mark) out = {0xEF, 0xBB, 0xBF};
    for (const char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            // Shifts bind tighter than the bitwise operators, so no brackets are needed around c
            // >> 6. U+00E9 becomes C3 A9.
            out.push_back(static_cast<unsigned char>(0xC0 | c >> 6));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three bytes carry 4, 6 and 6 bits: U+4E16 becomes E4 B8 96.
            out.push_back(static_cast<unsigned char>(0xE0 | c >> 12));
            out.push_back(static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            // Four bytes carry 3, 6, 6 and 6 bits: U+1F3A8 becomes F0 9F 8E A8.
            out.push_back(static_cast<unsigned char>(0xF0 | c >> 18));
            out.push_back(static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Every text format as Windows editors save it (CRLF, tabs, names outside
// ASCII), in every encoding they choose, reads as the same colours.
TEST(PaletteText, EveryFormatInEveryEncoding) {
    const std::vector<cv::Vec3b> gameboy = find_builtin_palette("gameboy")->colors;
    // All five texts spell the same four colours. The third, 139 172 15 or 8BAC0F, differs in red
    // and blue, so swapped channels would be noticed, which the first colour, 15 56 15, could not
    // show. The eight-digit form leads with an alpha byte, FF, and the last text ends without a
    // line break.
    const std::pair<const char*, std::u32string> formats[] = {
        {"gimp.gpl",
         U"GIMP Palette\r\nName:\tGame Boy \u00e9\u4e16\U0001F3A8\r\nColumns:\t4\r\n#\r\n"
         U"15\t56\t15\tDarkest\r\n48\t98\t48\tDark \u00fc\r\n139\t172\t15\r\n155 188 15\r\n"},
        {"jasc.pal",
         U"JASC-PAL\r\n0100\r\n4\r\n15\t56\t15\r\n48 98 48\r\n\t139 172 15\t\r\n"
         U"155 188 15\r\n"},
        {"paint.net.txt",
         U";paint.net Palette File \u00e9\r\n;\tColours: 4\r\nFF0F380F\r\n"
         U"FF306230\r\n\tFF8BAC0F\r\nFF9BBC0F\t\r\n"},
        {"plain.hex", U"0F380F\r\n306230\r\n8BAC0F\r\n9BBC0F\r\n"},
        {"hashes.hex", U"#0f380f\r\n\t#306230\r\n#8bac0f\r\n#9bbc0f"},
    };
    struct Encoding {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        std::vector<unsigned char> (*encode)(std::u32string_view);
    };
    // The last two entries have no mark, so the reader must work out UTF-16 and its byte order
    // from the content.
    const Encoding encodings[] = {
        {"utf-8", [](std::u32string_view t) { return utf8(t, false); }},
        {"utf-8 bom", [](std::u32string_view t) { return utf8(t, true); }},
        {"utf-16le bom", [](std::u32string_view t) { return utf16(t, false, true); }},
        {"utf-16be bom", [](std::u32string_view t) { return utf16(t, true, true); }},
        {"utf-16le", [](std::u32string_view t) { return utf16(t, false, false); }},
        {"utf-16be", [](std::u32string_view t) { return utf16(t, true, false); }},
    };
    testing::TempDir dir;
    for (const auto& [file, text] : formats) {
        for (const auto& e : encodings) {
            const auto path = dir / file;
            // The same file is overwritten for each encoding, so its name and extension stay fixed
            // and only the bytes vary.
            testing::write_bytes(path, e.encode(text));
            std::shared_ptr<const Palette> p;
            ASSERT_NO_THROW(p = load_palette_file(path)) << file << ' ' << e.name;
            EXPECT_EQ(p->colors, gameboy) << file << ' ' << e.name;
        }
    }
}

// Bytes that are no text are still refused as binary, also where they look
// like the start of UTF-16; a malformed line of a UTF-16 file is named as
// text, with its number.
TEST(PaletteText, BinaryAndBrokenUtf16AreRefused) {
    std::vector<unsigned char> lone_surrogate = utf16(U"GIMP Palette\n0 0 0\n", false, true);
    // In little-endian order these bytes are the unit 0xD800 followed by 'x'. The first half of a
    // surrogate pair with no second half after it makes the text invalid.
    lone_surrogate.insert(lone_surrogate.end(), {0x00, 0xD8, 'x', 0x00});
    std::vector<unsigned char> odd = utf16(U"JASC-PAL\n", true, true);
    // One extra byte makes the length odd, 21 bytes in place of 20, so the last unit is
    // incomplete.
    odd.push_back('\n');
    struct Case {
        const char* file;
        std::vector<unsigned char> bytes;
        // A part of the expected message, looked for anywhere in the error text.
        std::string says;
    };
    const Case cases[] = {
        {"controls.gpl", {'G', 0, 'I', 0, 0x01, 0, 0x02, 0}, "binary"},
        {"nul.hex", {0x00, 0x00, 0x00, 0x00, 'F', 'F'}, "binary"},
        {"zeros-be.pal", {0x00, 0x01, 0x00, 0x02, 0x00, 0x03}, "binary"},
        {"png-like.gpl", {0x89, 'P', 'N', 'G', 0x00, 0x00, 0x00, 0x0D}, "binary"},
        {"surrogate.gpl", lone_surrogate, "binary"},
        {"odd.pal", odd, "binary"},
        {"mark-only.hex", {0xFF, 0xFE}, "no colours"},
        {"bad-line.gpl", utf16(U"GIMP Palette\r\n1 2 3\r\n4 five 6\r\n", false, true),
         "line 3: expected red, green and blue from 0 to 255, not '4 five 6'"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / c.file;
        testing::write_bytes(path, c.bytes);
        try {
            load_palette_file(path);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted " << c.file;
        } catch (const PaletteError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// Each kind of palette file written is read back as the same colours in
// the same order, from one colour to the 256 an index holds.
TEST(PaletteFileWriting, ReadsBackTheSameColours) {
    std::vector<cv::Vec3b> full(256);
    // Blue runs from 255 down to 0, so all 256 entries differ and a lost, merged or reordered one
    // is detected. Green wraps around in the cast: for i = 37, 259 becomes 3.
    for (int i = 0; i < 256; ++i)
        full[size_t(i)] = {static_cast<uchar>(255 - i), static_cast<uchar>(i * 7),
                           static_cast<uchar>(i / 3 + (i % 3) * 85)};
    const Palette palettes[] = {
        {"one", {{0, 0, 0}}},
        {"two\nlines", {{255, 255, 255}, {1, 2, 3}}},
        {"full", full},
    };
    for (const auto& palette : palettes)
        for (const char* name : {"p.gpl", "p.HEX", "p.pal", "p.png"}) {
            ASSERT_TRUE(palette_file_writable(name));
            const auto back = read_palette_bytes(palette_file_bytes(palette, name), name);
            EXPECT_EQ(back->colors, palette.colors) << palette.name << " as " << name;
        }
    // Reading accepts more than writing does: a .txt palette loads in the test above but cannot be
    // written.
    for (const char* name : {"p.txt", "p.gif", "p"}) {
        EXPECT_FALSE(palette_file_writable(name));
        EXPECT_THROW(palette_file_bytes(palettes[0], name), PaletteError) << name;
    }
}

}  // namespace
}  // namespace tilvane
