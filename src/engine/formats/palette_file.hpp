// SPDX-License-Identifier: GPL-3.0-or-later
// Palettes read from the files painting programs save, or from pictures, and written back.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "engine/filter/palette.hpp"

namespace tilvane {

// A palette file that cannot be used; the message names the file and, where
// it applies, the line.
// Why a palette file was refused, for a window to say in the user's
// language; what() says it in plain English, naming the file and line.
class PaletteError : public std::runtime_error {
  public:
    enum class Problem {
        unreadable,       // missing, not a file, or cannot be read
        too_large,        // past what a palette file can be
        not_a_palette,    // binary data, an empty file, a damaged picture
        bad_line,         // a line that is not what the format asks for
        no_colors,        // nothing to take
        too_many_colors,  // more than MAX_PALETTE_COLORS
        unwritable_kind,  // an output name of a kind no palette is written as
    };
    PaletteError(Problem problem, const std::string& message, int line = 0)
        : std::runtime_error(message), problem(problem), line(line) {}
    Problem problem;
    int line;  // where the problem is, counted from 1; 0 for the whole file
};

// Reads a palette from a GIMP .gpl, JASC .pal, Paint.NET .txt or plain .hex
// file (one RRGGBB per line), or takes the distinct opaque colours of a PNG
// or GIF picture. The kind is found from the content, so the extension does
// not matter. Duplicate colours are kept once, in their first place. The
// palette's name is the file name. Text files may be UTF-8 (with or without
// a byte order mark) or UTF-16 of either byte order (with or without one),
// with any line ends and tabs between numbers. Throws PaletteError for an unreadable,
// malformed or empty file and for more than 256 colours.
std::shared_ptr<const Palette> load_palette_file(const std::filesystem::path& path);

// The same for a file's bytes already in memory; `path` names the file in
// messages and the palette by its file name.
std::shared_ptr<const Palette> read_palette_bytes(const std::vector<unsigned char>& bytes,
                                                  const std::filesystem::path& path);

// Whether `path`'s extension names a kind palette_file_bytes writes: .gpl,
// .hex, .pal or .png, in any case.
bool palette_file_writable(const std::filesystem::path& path);

// The palette as a file of the kind `path`'s extension names: a GIMP .gpl,
// plain .hex (one RRGGBB a line), JASC .pal, or a .png of one pixel a colour
// in a row. Colours keep their order, so load_palette_file gives the same
// palette back. Throws PaletteError for another extension.
std::vector<unsigned char> palette_file_bytes(const Palette& palette,
                                              const std::filesystem::path& path);

}  // namespace tilvane
