// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/formats/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tilvane {

namespace fs = std::filesystem;

std::optional<std::vector<unsigned char>> read_file_bytes(const fs::path& path,
                                                          std::uintmax_t max_bytes) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    if (ec || size > max_bytes) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (size > 0 &&
        !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return std::nullopt;
    return bytes;
}

namespace {

std::string error_text(int err) {
    return std::strerror(err);
}

}  // namespace

fs::path temporary_sibling(const fs::path& path, const std::string& extension) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char random[32];
    std::snprintf(random, sizeof random, ".%016llx.part", static_cast<unsigned long long>(rng()));
    const std::string suffix = random + extension;
    // The name is cut where name and suffix would pass the longest name a
    // folder takes, so any name that can be written has a working name too.
    constexpr size_t NAME_MAX_BYTES = 255;
    std::string name = path.filename().string();
    const size_t room = NAME_MAX_BYTES - std::min(suffix.size(), NAME_MAX_BYTES / 2);
    if (name.size() > room) name.resize(room);
    return path.parent_path() / (name + suffix);
}

int move_without_replacing(const fs::path& tmp, const fs::path& target, bool use_links) {
    // link() refuses an existing name, so a file that appeared meanwhile survives.
    if (use_links) {
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return 0;
        }
        const int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS) return err;
    }
    // Filesystems without hard links (FAT, some network mounts): a rename
    // that refuses an existing name, else the name first taken with an
    // exclusive create and then replaced by the file.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(target.c_str());
        return err;
    }
    return 0;
}

bool replaceable(const fs::path& path) {
    std::error_code ec;
    const fs::file_status s = fs::status(path, ec);
    return s.type() == fs::file_type::not_found || s.type() == fs::file_type::regular;
}

namespace {

// The reason of a failure, its number kept where the caller asked for it.
std::string failure(int err, int* os_error, std::string text = {}) {
    if (os_error) *os_error = err;
    return text.empty() ? error_text(err) : text;
}

}  // namespace

// Moves a finished temporary file to its name; with keep_existing an
// existing name is never replaced. The temporary file is gone afterwards.
std::string place_file(const fs::path& tmp, const fs::path& path, WriteMode mode, int* os_error) {
    if (mode == WriteMode::keep_existing) {
        const int err = move_without_replacing(tmp, path);
        ::unlink(tmp.c_str());
        if (err == 0) return {};
        return failure(err, os_error, err == EEXIST ? "file exists: " + path.string() : "");
    }
    if (!replaceable(path)) {
        ::unlink(tmp.c_str());
        return failure(EISDIR, os_error, "not a regular file, left alone: " + path.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failure(err, os_error);
    }
    return {};
}

namespace {

// Longest file name (one path component) in bytes on the file systems we
// write to.
constexpr size_t NAME_BYTES = 255;

// The longest start of `text` of at most `bytes` bytes that does not end
// inside a UTF-8 character.
std::string utf8_prefix(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

fs::path result_name(const fs::path& folder, const std::string& stem, const std::string& ext,
                     long long n) {
    // A stem too long for the name the result needs is cut to fit, so a
    // source named at the file system's limit still gets its result.
    const std::string tail =
        "_dot" + (n == 1 ? std::string() : "(" + std::to_string(n) + ")") + ext;
    const size_t room = NAME_BYTES > tail.size() ? NAME_BYTES - tail.size() : 0;
    return folder / (utf8_prefix(stem, room) + tail);
}

std::string place_under_free_name(const fs::path& tmp, const fs::path& folder,
                                  const std::string& stem, const std::string& ext, fs::path& placed,
                                  int* os_error) {
    std::error_code ec;
    for (long long n = 1;; ++n) {
        const fs::path target = result_name(folder, stem, ext, n);
        if (fs::exists(fs::symlink_status(target, ec))) continue;
        // A name taken meanwhile is refused, and the next one is tried.
        const int err = move_without_replacing(tmp, target);
        if (err == EEXIST) continue;
        ::unlink(tmp.c_str());
        if (err != 0) return failure(err, os_error);
        placed = target;
        return {};
    }
}

std::string write_file_atomically(const fs::path& path, const std::vector<unsigned char>& bytes,
                                  WriteMode mode, int* os_error) {
    std::error_code ec;
    if (mode == WriteMode::keep_existing && fs::exists(fs::symlink_status(path, ec)))
        return failure(EEXIST, os_error, "file exists: " + path.string());
    const fs::path tmp = temporary_sibling(path);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return failure(errno, os_error);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return failure(err, os_error);
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failure(err, os_error);
    }
    return place_file(tmp, path, mode, os_error);
}

std::string naming_instead(std::string message, const fs::path& working, const fs::path& shown) {
    const std::string from = working.string(), to = shown.string();
    if (from.empty()) return message;
    for (size_t at = message.find(from); at != std::string::npos;
         at = message.find(from, at + to.size()))
        message.replace(at, from.size(), to);
    return message;
}

std::string copy_file_atomically(const fs::path& from, const fs::path& to, WriteMode mode,
                                 int* os_error) {
    std::error_code ec;
    if (mode == WriteMode::keep_existing && fs::exists(fs::symlink_status(to, ec)))
        return failure(EEXIST, os_error, "file exists: " + to.string());
    const fs::path tmp = temporary_sibling(to);
    if (!fs::copy_file(from, tmp, ec)) {
        const int err = ec ? ec.value() : EIO;
        fs::remove(tmp, ec);
        return failure(err, os_error);
    }
    // The copy keeps the original's time stamp and permission bits.
    std::error_code meta;
    fs::last_write_time(tmp, fs::last_write_time(from, meta), meta);
    fs::permissions(tmp, fs::status(from, meta).permissions(), meta);
    return place_file(tmp, to, mode, os_error);
}

}  // namespace tilvane
