// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/batch_dialog.hpp"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/failure_text.hpp"
#include "app/views/choice_selector.hpp"
#include "app/views/message_dialogs.hpp"
#include "engine/formats/file_kind.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"

namespace tilvane {

namespace {

// Runs the dialog for converting several files through three stages: asking, running and done. It
// converts nothing itself: it emits startRequested, cancelRequested and folderRequested, and its
// owner answers through set_progress, set_output_folder and show_summary. stage_ decides what a
// click may do, and only show_summary moves it to done, also after a cancel. The same list widget
// first shows the files asked about and later their outcomes.
QString file_name(const std::filesystem::path& p) {
    return QString::fromStdString(p.filename().string());
}

// A word label can only wrap between words, and one long file name or path
// would widen every line of the list past its right edge. Long words get
// invisible break chances after the separators of names and paths, and at
// least every BREAK_RUN characters.
QString breakable(const QString& text) {
    constexpr qsizetype LONG_WORD = 24;
    constexpr int BREAK_RUN = 16;
    const QChar zero_width_space(0x200B);
    const QString separators = QStringLiteral("_-./\\");
    QString out;
    // Room for the worst case, where every character is a separator and gets a break after it.
    out.reserve(text.size() * 2);
    qsizetype start = 0;
    // Each pass copies one word and the spaces behind it. Spaces are kept as they are, so removing
    // the inserted characters would give back the original text.
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && !text[end].isSpace()) ++end;
        const QString word = text.mid(start, end - start);
        // Words of up to 24 characters stay untouched, so ordinary names carry no invisible
        // characters when copied from the list.
        if (word.size() <= LONG_WORD) {
            out += word;
        } else {
            int run = 0;
            for (const QChar c : word) {
                out += c;
                // A separator or the 16th character since the last break ends the run. Forty
                // letters without a separator get breaks after the 16th and the 32nd.
                if (separators.contains(c) || ++run >= BREAK_RUN) {
                    out += zero_width_space;
                    run = 0;
                }
            }
        }
        while (end < text.size() && text[end].isSpace()) out += text[end++];
        start = end;
    }
    return out;
}

}  // namespace

QString batch_summary_text(int saved, int failed, const QString& folder) {
    const QString s =
        folder.isEmpty()
            ? text_of(saved == 1 ? "batch_saved_one" : "batch_saved").arg(saved)
            : text_of(saved == 1 ? "batch_saved_to_one" : "batch_saved_to").arg(saved).arg(folder);
    const QString f = text_of(failed == 1 ? "batch_failed_one" : "batch_failed").arg(failed);
    // Both parts are filled in by a single call, so a folder name that happens to contain "%2" is
    // not taken for a placeholder.
    return text_of("batch_done").arg(s, f);
}

BatchDialog::BatchDialog(QWidget* window, const std::vector<std::filesystem::path>& files,
                         std::function<bool(const QString&)> open_folder, const QString& folder)
    : Popup(window, QString(), 0.6, 0.6, C_DIALOG_BG, find_font_for_lang(current_lang)),
      output_folder_(folder),
      total_(static_cast<int>(files.size())),
      open_folder_(std::move(open_folder)) {
    setObjectName("batch_dialog");
    auto_dismiss = false;
    const std::string font = find_font_for_lang(current_lang);
    QVBoxLayout* body = content();
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(10);
    // Until the summary's list takes the room, the question and the count sit
    // in the middle of the dialog, not at its top above an empty gap.
    top_gap_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    body->addItem(top_gap_);
    heading_ = make_label(
        text_of("batch_ask").arg(total_),
        {.font_size = 16, .font_path = font, .alignment = Qt::AlignCenter, .wrap = true});
    heading_->setObjectName("heading");
    body->addWidget(heading_);
    count_ = make_label(
        QString(),
        {.color = C_TEXT_DIM, .font_size = 13, .font_path = font, .alignment = Qt::AlignCenter});
    count_->setObjectName("count");
    count_->hide();
    body->addWidget(count_);
    progress_ = new FlatProgressBar;
    progress_->setObjectName("batch_progress");
    progress_->setFixedHeight(20);
    progress_->hide();
    body->addWidget(progress_);

    list_ = make_scroll_list();
    list_->setObjectName("batch_list");
    list_->hide();
    body->addWidget(list_, 1);
    bottom_gap_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
    body->addItem(bottom_gap_);

    // Where the files go, changed before Start.
    auto* folder_row = new QHBoxLayout;
    folder_row->setSpacing(10);
    folder_label_ = make_label(QString(), {.font_size = 12, .font_path = font, .wrap = true});
    folder_label_->setObjectName("batch_folder");
    change_folder_ = make_button(text_of("batch_change_folder"), {.font_path = font, .height = 32});
    change_folder_->setObjectName("change_folder");
    folder_row->addWidget(folder_label_, 2);
    folder_row->addWidget(change_folder_, 1);
    body->addLayout(folder_row);
    // The dialog only passes the click on. The chosen folder comes back through set_output_folder,
    // which accepts it only while the dialog is still asking.
    connect(change_folder_, &QPushButton::clicked, this, &BatchDialog::folderRequested);
    // Fills the label by the same route as a later change. An empty folder leaves it blank.
    set_output_folder(folder);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    start_ = make_button(text_of("batch_start"), {.background = C_HIGHLIGHT, .font_path = font});
    start_->setObjectName("start");
    open_ = make_button(text_of("open_folder"), {.font_path = font});
    open_->setObjectName("open_folder");
    open_->hide();
    close_ = make_button(text_of("cancel"), {.font_path = font});
    close_->setObjectName("close");
    row->addWidget(start_, 1);
    row->addWidget(open_, 1);
    row->addWidget(close_, 1);
    body->addLayout(row);

    // The files to convert, and before anything starts, those that will be
    // skipped and why (by name and kind only: nothing is read here).
    std::vector<Line> asked;
    for (const auto& f : files) {
        std::error_code ec;
        // The extension is judged first, so an unsupported name is reported as such even when the
        // file is missing. The error code keeps the disk check from throwing: a missing file, a
        // folder and a failed lookup all count as unreadable.
        if (!is_accepted_extension(lower_extension(f)))
            asked.push_back(
                {"✗ " + file_name(f) + ": " + failure_text(FailureKind::unsupported, {}), true});
        else if (!std::filesystem::is_regular_file(f, ec))
            asked.push_back(
                {"✗ " + file_name(f) + ": " + failure_text(FailureKind::unreadable, {}), true});
        else
            asked.push_back({"• " + file_name(f)});
    }
    show_lines(asked);

    connect(start_, &QPushButton::clicked, this, [this] {
        // A second click must not start the batch twice.
        if (stage_ != Stage::asking) return;
        // Set before the signal goes out, so from here on the folder is fixed and Cancel means
        // stopping the run.
        stage_ = Stage::running;
        start_->hide();
        change_folder_->hide();
        heading_->setText(text_of("batch_progress").arg(0).arg(total_));
        progress_->setValue(0);
        progress_->show();
        Q_EMIT startRequested();
    });
    on_escape = [this] {
        // While running, Cancel stops the batch and the summary follows.
        if (stage_ == Stage::running) {
            // The request is sent once. The button stays disabled while the batch winds down, and
            // show_summary enables it again.
            close_->setEnabled(false);
            Q_EMIT cancelRequested();
            return;
        }
        dismiss();
    };
    connect(close_, &QPushButton::clicked, this, [this] { escape(); });
    connect(open_, &QPushButton::clicked, this, [this, window] {
        // Everything needed after dismiss() is copied first, because the dialog and its members
        // may be gone by then. The QPointer turns null if the window is destroyed in the meantime.
        QPointer<QWidget> owner = window;
        const QString folder = folder_;
        // A missing callback counts as not shown, and the user is then told where the folder is.
        // The path held here is that of a saved file, so absolutePath() gives the folder around
        // it.
        const bool shown = open_folder_ && open_folder_(folder);
        dismiss();
        if (!shown && owner)
            (new MessageDialog(owner, text_of("folder_is_here"), QFileInfo(folder).absolutePath(),
                               true))
                ->open();
    });
}

void BatchDialog::set_output_folder(const QString& folder) {
    // Once the run has started, the label must keep naming the folder the run was started with.
    if (stage_ != Stage::asking || folder.isEmpty()) return;
    output_folder_ = folder;
    folder_label_->setText(
        text_of("batch_folder").arg(breakable(QDir::toNativeSeparators(folder))));
    // The tooltip holds the plain path, without the invisible breaks put into the label.
    folder_label_->setToolTip(folder);
}

// The percentage is supplied by the caller and is not derived from the two counts, so it can
// advance while a file is still being converted.
void BatchDialog::set_progress(int ended, int total, int percent) {
    heading_->setText(text_of("batch_progress").arg(ended).arg(total));
    progress_->setValue(percent);
}

void BatchDialog::show_lines(const std::vector<Line>& lines) {
    const std::string font = find_font_for_lang(current_lang);
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    for (const Line& l : lines) {
        QLabel* line = make_label(breakable(l.text), {.color = l.failed ? C_HIGHLIGHT : C_TEXT,
                                                      .font_size = 12,
                                                      .font_path = font,
                                                      .wrap = true});
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(line);
    }
    // Takes up the spare height, so a short list stays at the top and is not spread out.
    layout->addStretch(1);
    // The scroll area takes ownership of the new box and deletes the previous one, so no pointer
    // to an old line may be kept.
    list_->setWidget(box);
    list_->show();
    // The list now takes the free height, so the gaps above and below give theirs up.
    for (QSpacerItem* gap : {top_gap_, bottom_gap_})
        gap->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
    // Changing a spacer's size does not tell the layout, which would go on using the old sizes
    // without this.
    content()->invalidate();
}

void BatchDialog::show_summary(const std::vector<BatchOutcome>& outcomes, int total, bool stopped) {
    stage_ = Stage::done;
    int saved = 0, failed = 0;
    std::vector<Line> lines;
    for (const auto& o : outcomes) {
        // An empty error text is what marks a file as saved; the kind of failure is not consulted
        // for that.
        if (o.error.empty()) {
            ++saved;
            // Open Folder shows the folder of a saved file, selected.
            folder_ = QString::fromStdString(o.written.string());
            lines.push_back({"✓ " + file_name(o.input) + "  →  " + file_name(o.written)});
        } else {
            ++failed;
            // A failure that belongs to no particular file has no input path and is listed by its
            // reason alone.
            const QString what = o.input.empty() ? QString() : file_name(o.input) + ": ";
            lines.push_back({"✗ " + what + failure_text(o.kind, o.error), true});
        }
    }
    show_lines(lines);
    // Downloads goes unnamed; another folder is named where it is said.
    const QString named =
        QDir(output_folder_) == QDir(QString::fromStdString(platform::downloads_folder().string()))
            ? QString()
            : QDir::toNativeSeparators(output_folder_);
    // A stopped batch reports how many files ended out of the total: with 3 saved and 1 failed of
    // 10, that is 4 and 10. The saved and failed counts then go in the line below, which otherwise
    // would repeat the heading and is hidden.
    heading_->setText(stopped ? text_of("batch_stopped").arg(saved + failed).arg(total)
                              : batch_summary_text(saved, failed, named));
    count_->setText(batch_summary_text(saved, failed, named));
    count_->setVisible(stopped);
    progress_->hide();
    start_->hide();
    // folder_ is filled only by a saved file, so without one there is nothing to open.
    open_->setVisible(saved > 0);
    close_->setEnabled(true);
    close_->setText(text_of("close"));
}

}  // namespace tilvane
