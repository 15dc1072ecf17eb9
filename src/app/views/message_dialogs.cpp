// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/message_dialogs.hpp"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "app/views/choice_selector.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

// Fills two popups from top to bottom: centred text that shares the spare height, then one row of
// buttons. MessageDialog shows a heading and, when there is one, a detail text; SavedDialog shows
// a path and a button that runs the caller's `open_folder`. When that callback cannot show the
// folder, the second dialog dismisses itself and opens the first one in its place, so the user
// still gets the path. All texts and the font are looked up once, during construction.
MessageDialog::MessageDialog(QWidget* window, const QString& heading, const QString& detail,
                             bool copyable)
    : Popup(window, QString(), 0.5, 0.35, C_DIALOG_BG, find_font_for_lang(current_lang)),
      heading_(heading),
      detail_(detail) {
    setObjectName("message");
    const std::string font = find_font_for_lang(current_lang);
    QVBoxLayout* body = content();
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(10);
    auto* head = make_label(
        heading, {.font_size = 16, .font_path = font, .alignment = Qt::AlignCenter, .wrap = true});
    head->setObjectName("heading");
    body->addWidget(head, 1);
    // An empty detail gets no label at all, so the heading takes the whole stretch instead of half
    // of it.
    if (!detail.isEmpty()) {
        auto* text = make_label(detail, {.color = C_TEXT_DIM,
                                         .font_size = 12,
                                         .font_path = font,
                                         .alignment = Qt::AlignCenter,
                                         .wrap = true});
        text->setObjectName("detail");
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        body->addWidget(text, 1);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    if (copyable) {
        auto* copy = make_button(text_of("copy_path"), {.font_path = font});
        copy->setObjectName("copy");
        // Button and text are captured by value because both are locals of the constructor. The
        // changed label confirms the copy and stays until the dialog goes, as nothing here sets it
        // back.
        connect(copy, &QPushButton::clicked, this, [copy, detail] {
            QGuiApplication::clipboard()->setText(detail);
            copy->setText(text_of("copied"));
        });
        row->addWidget(copy, 1);
    }
    auto* close = make_button(text_of("close"), {.font_path = font});
    close->setObjectName("close");
    connect(close, &QPushButton::clicked, this, &Popup::dismiss);
    row->addWidget(close, 1);
    body->addLayout(row);
}

SavedDialog::SavedDialog(QWidget* window, const QString& path,
                         std::function<bool(const QString&)> open_folder)
    : Popup(window, QString(), 0.5, 0.35, C_DIALOG_BG, find_font_for_lang(current_lang)) {
    setObjectName("saved");
    const std::string font = find_font_for_lang(current_lang);
    QVBoxLayout* body = content();
    body->setContentsMargins(20, 20, 20, 20);
    body->setSpacing(10);
    body->addWidget(make_label(text_of("save_success") + "!",
                               {.font_size = 18, .font_path = font, .alignment = Qt::AlignCenter}),
                    1);
    auto* shown = make_label(path, {.color = C_TEXT_DIM,
                                    .font_size = 11,
                                    .font_path = font,
                                    .alignment = Qt::AlignCenter,
                                    .wrap = true});
    shown->setObjectName("saved_path");
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->addWidget(shown, 1);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* open = make_button(text_of("open_folder"), {.font_path = font});
    auto* close = make_button(text_of("close"), {.font_path = font});
    open->setObjectName("open_folder");
    close->setObjectName("close");
    row->addWidget(open, 1);
    row->addWidget(close, 1);
    body->addLayout(row);
    // The callback is copied into this handler, so whatever it refers to must still be alive when
    // the button is clicked.
    connect(open, &QPushButton::clicked, this, [this, window, path, open_folder] {
        // Watches the window during the two calls below, in case it is destroyed by them. The
        // watch starts at the click, so the window must still exist then.
        QPointer<QWidget> owner = window;
        // Runs before the dialog is dismissed. An empty callback counts as a failure and leads to
        // the message as well.
        const bool shown_in_manager = open_folder && open_folder(path);
        dismiss();
        // For "/tmp/a/out.gif" the message shows "/tmp/a", the folder without the file name.
        if (!shown_in_manager && owner) {
            // Nothing could show the folder: its path, to select or copy.
            auto* where = new MessageDialog(owner, text_of("folder_is_here"),
                                            QFileInfo(path).absolutePath(), true);
            where->open();
        }
    });
    connect(close, &QPushButton::clicked, this, &Popup::dismiss);
}

}  // namespace tilvane
