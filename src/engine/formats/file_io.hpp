// SPDX-License-Identifier: GPL-3.0-or-later
// Whole files read and written so that a failure never leaves a damaged target.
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
// Returns an empty string on success, else the reason; `os_error`, when
// given, gets the system's error number behind a failure (EEXIST for a
// kept name, 0 where there is none).
std::string write_file_atomically(const std::filesystem::path& path,
                                  const std::vector<unsigned char>& bytes, WriteMode mode,
                                  int* os_error = nullptr);

// For files written piece by piece: a fresh temporary name beside `path`,
// and the move of a finished temporary file into place (the temporary file
// is gone afterwards). Returns an empty string on success, else the reason.
// `extension` (".png") ends the temporary name when given.
std::filesystem::path temporary_sibling(const std::filesystem::path& path,
                                        const std::string& extension = {});
// Moves `tmp` to `target` unless a file (or link) of that name exists, also
// one made meanwhile; returns 0 or the errno (EEXIST when the name is
// taken). On success `tmp` is gone, else it stays. `use_links` false skips
// the hard link, as on filesystems without them.
int move_without_replacing(const std::filesystem::path& tmp, const std::filesystem::path& target,
                           bool use_links = true);
// Whether a finished file may take this name: nothing is there (a dangling
// link included) or a regular file, a link followed. Devices, FIFOs,
// sockets and folders are never replaced.
bool replaceable(const std::filesystem::path& path);
std::string place_file(const std::filesystem::path& tmp, const std::filesystem::path& path,
                       WriteMode mode, int* os_error = nullptr);

// A result's name in `folder`: "STEM_dot.EXT" for n = 1, else
// "STEM_dot(n).EXT", the stem cut (never inside a UTF-8 character) where
// the name would pass 255 bytes.
std::filesystem::path result_name(const std::filesystem::path& folder, const std::string& stem,
                                  const std::string& ext, long long n);

// Moves a finished temporary file (beside `folder`'s files) to the first
// free result name, never replacing a file, also one made meanwhile. The
// temporary file is gone afterwards. Returns an empty string and sets
// `placed` on success, else the reason.
std::string place_under_free_name(const std::filesystem::path& tmp,
                                  const std::filesystem::path& folder, const std::string& stem,
                                  const std::string& ext, std::filesystem::path& placed,
                                  int* os_error = nullptr);

// A message about a working file as its user should read it: the working
// file's path replaced, wherever it appears, by the path the user knows.
std::string naming_instead(std::string message, const std::filesystem::path& working,
                           const std::filesystem::path& shown);

// Copies a file the same way (time stamp and permission bits kept).
std::string copy_file_atomically(const std::filesystem::path& from, const std::filesystem::path& to,
                                 WriteMode mode, int* os_error = nullptr);

}  // namespace tilvane
