// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tilvane {

// Whole file as bytes; no value when it cannot be opened or read.
std::optional<std::vector<unsigned char>> read_file_bytes(const std::filesystem::path& path,
                                                          std::uintmax_t max_bytes = UINTMAX_MAX);

enum class WriteMode { keep_existing, replace_existing };

// Writes the bytes to a temporary file beside `path`, then moves it into
// place, so a failure never leaves a half-written or damaged target. With
// keep_existing an existing target is left alone and the write fails.
// Returns an empty string on success, else the reason.
std::string write_file_atomically(const std::filesystem::path& path,
                                  const std::vector<unsigned char>& bytes, WriteMode mode);

// Copies a file the same way (time stamp and permission bits kept).
std::string copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                 WriteMode mode);

}  // namespace tilvane
