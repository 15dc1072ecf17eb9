// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/failure_text.hpp"

#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

QString text_of(std::string_view key) {
    return QString::fromStdString(t(key));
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
        case FailureKind::write_failed:
            return engine_words.isEmpty() ? text_of("save_failed")
                                          : text_of("save_failed") + " (" + engine_words + ")";
        case FailureKind::wrong_request:
        case FailureKind::other:
            break;
    }
    return engine_words;
}

}  // namespace tilvane
