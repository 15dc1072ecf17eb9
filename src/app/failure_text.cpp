// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/failure_text.hpp"

#include <cerrno>

#include "app/diagnostic_log.hpp"
#include "engine/filter/palette.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Turns failure kinds, system error numbers and palette errors into text for the user, taken from
// the translation catalogue by key. failure_text and write_reason_text share unnamed_write_reason
// for write errors without words of their own: it logs the detail and names the log file in the
// message. palette_failure_text stands apart and puts the file's name above the reason.
QString text_of(std::string_view key) {
    return QString::fromStdString(t(key));
}

// A write that failed for a reason the catalogue has no words for: the
// system's or the engine's own words go to the log, the user is told where.
QString unnamed_write_reason(const std::string& detail) {
    // Passed through "%s" so that a percent sign in the detail is not read as a format. The
    // message reaches the log file while a DiagnosticLog is active.
    if (!detail.empty()) qWarning("write failed: %s", detail.c_str());
    return text_of("reason_write_other")
        .arg(QString::fromStdString(DiagnosticLog::default_file().string()));
}

}  // namespace

QString failure_text(FailureKind kind, const std::string& detail) {
    const QString engine_words = QString::fromStdString(detail);
    switch (kind) {
        case FailureKind::unreadable:
            return text_of("unreadable_file");
        case FailureKind::unsupported:
            return text_of("unsupported_file");
        case FailureKind::no_frames:
            return text_of("no_frames");
        case FailureKind::too_large:
            return text_of("too_large");
        case FailureKind::no_grid:
            return text_of("no_grid");
        case FailureKind::write_failed:
            return unnamed_write_reason(detail);
        case FailureKind::wrong_request:
        case FailureKind::other:
            // Leaves the switch for the engine's own words, which are shown untranslated.
            break;
    }
    return engine_words;
}

// Takes an errno value. Errors with the same meaning for the user share a text, as a full disk and
// a used-up quota do; any number not listed goes to the log, with a pointer to it.
QString write_reason_text(int os_error, const std::string& detail) {
    switch (os_error) {
        case EACCES:
        case EPERM:
            return text_of("reason_no_permission");
        case ENOSPC:
        case EDQUOT:
            return text_of("reason_disk_full");
        case EROFS:
            return text_of("reason_read_only");
        case ENAMETOOLONG:
            return text_of("reason_name_too_long");
        case ENOENT:
        case ENOTDIR:
            return text_of("reason_no_folder");
        default:
            break;
    }
    return unnamed_write_reason(detail);
}

QString palette_failure_text(const PaletteError& error, const std::filesystem::path& file) {
    using Problem = PaletteError::Problem;
    QString why;
    switch (error.problem) {
        case Problem::unreadable:
            why = text_of("unreadable_file");
            break;
        case Problem::too_large:
            why = text_of("palette_too_large");
            break;
        case Problem::not_a_palette:
        case Problem::unwritable_kind:
            why = text_of("palette_not_palette");
            break;
        case Problem::bad_line:
            // The line number fills the text's place marker, as the colour limit does for
            // palette_too_many.
            why = text_of("palette_bad_line").arg(error.line);
            break;
        case Problem::no_colors:
            why = text_of("palette_no_colors");
            break;
        case Problem::too_many_colors:
            why = text_of("palette_too_many").arg(MAX_PALETTE_COLORS);
            break;
    }
    // Only the last part of the path is shown: "/tmp/a/warm.gpl" gives "warm.gpl" on the first
    // line.
    return QString::fromStdString(file.filename().string()) + "\n" + why;
}

}  // namespace tilvane
