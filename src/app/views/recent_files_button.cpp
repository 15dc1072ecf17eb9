// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/recent_files_button.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHelpEvent>
#include <QToolTip>

#include "app/views/choice_selector.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {
// A triangle pointing down: the button opens a list.
const QString SYMBOL = QString::fromUtf8("\u25BE");
}  // namespace

RecentFilesButton::RecentFilesButton(QWidget* parent) : DropDownButton({}, SYMBOL, {}, parent) {
    setObjectName("recent_files");
    // The list is read as the button goes down, before its menu opens on release.
    connect(this, &QPushButton::pressed, this, &RecentFilesButton::refresh);
    connect(this, &QPushButton::clicked, this, &RecentFilesButton::name_entries);
    set_callback([this](DropDownButton*, const QString& entry) {
        setText(SYMBOL);
        const auto i = entries().indexOf(entry);
        if (i >= 0 && i < files_.size()) Q_EMIT fileChosen(files_[i]);
    });
    retranslate();
}

void RecentFilesButton::set_source(std::function<QStringList()> source) {
    source_ = std::move(source);
}

void RecentFilesButton::retranslate() {
    setToolTip(text_of("recent_files"));
}

void RecentFilesButton::refresh() {
    if (menu()) return;  // this press closes it
    files_ = source_ ? source_() : QStringList();
    const std::string font = FONT_PATH.empty() ? std::string() : find_font_for_lang(current_lang);
    const QFontMetrics metrics(font.empty() ? this->font() : font_for(font, 14));
    QStringList shown;
    for (qsizetype i = 0; i < files_.size(); ++i) {
        const QString name = QFileInfo(files_[i]).fileName();
        // Numbered, so two files of one name stay two entries.
        shown << QString("%1  %2").arg(i + 1).arg(
            metrics.elidedText(name, Qt::ElideMiddle, NAME_WIDTH));
    }
    if (shown.isEmpty()) shown << text_of("no_recent");
    set_entries(shown);
}

void RecentFilesButton::name_entries() {
    DropDownMenu* open = menu();
    if (!open) return;
    const auto& entries = open->entries();
    for (size_t i = 0; i < entries.size() && i < static_cast<size_t>(files_.size()); ++i)
        entries[i]->setToolTip(QDir::toNativeSeparators(files_[static_cast<qsizetype>(i)]));
    // The entries let the mouse through to the menu: it shows their tooltips.
    open->installEventFilter(this);
}

bool RecentFilesButton::eventFilter(QObject* watched, QEvent* e) {
    auto* open = qobject_cast<DropDownMenu*>(watched);
    if (!open || e->type() != QEvent::ToolTip) return DropDownButton::eventFilter(watched, e);
    const auto* help = static_cast<QHelpEvent*>(e);
    for (HoverButton* entry : open->entries()) {
        const QRect place(entry->mapTo(open, QPoint(0, 0)), entry->size());
        if (place.contains(help->pos()) && !entry->toolTip().isEmpty()) {
            QToolTip::showText(help->globalPos(), entry->toolTip(), open, place);
            return true;
        }
    }
    QToolTip::hideText();
    return true;
}

}  // namespace tilvane
