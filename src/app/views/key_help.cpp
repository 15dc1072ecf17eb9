// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/key_help.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/views/choice_selector.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

// Holds one table that pairs action keys with their shortcuts, and derives from it the text shown
// in tooltips and in the help dialog. Lookups go through keys_for, keys_text joins the sequences
// of one action, and tip_with_keys takes one sequence from each of several. The action string
// doubles as the catalogue key of its description, so a new entry needs a text there too. The
// table is built on the first call and lives until the program ends; its order is the order of the
// help rows.
const std::vector<KeyBinding>& key_bindings() {
    static const std::vector<KeyBinding> table{
        {"key_open", {QKeySequence(QKeySequence::Open)}},
        {"key_paste", {QKeySequence(QKeySequence::Paste)}},
        {"key_convert",
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}},
        {"key_cancel", {QKeySequence(Qt::Key_Escape)}},
        {"key_save", {QKeySequence(QKeySequence::Save)}},
        {"key_save_as", {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S)}},
        {"key_copy", {QKeySequence(QKeySequence::Copy)}},
        {"key_before_after", {QKeySequence(Qt::Key_B), QKeySequence(Qt::Key_QuoteLeft)}},
        {"key_play", {QKeySequence(Qt::Key_Space)}},
        {"key_zoom_in",
         {QKeySequence(Qt::CTRL | Qt::Key_Plus), QKeySequence(Qt::CTRL | Qt::Key_Equal)}},
        {"key_zoom_out", {QKeySequence(Qt::CTRL | Qt::Key_Minus)}},
        {"key_fit", {QKeySequence(Qt::CTRL | Qt::Key_0)}},
        {"key_actual_size", {QKeySequence(Qt::CTRL | Qt::Key_1)}},
        {"key_undo", {QKeySequence(Qt::CTRL | Qt::Key_Z)}},
        {"key_redo",
         {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)}},
        {"key_help", {QKeySequence(Qt::Key_F1)}},
        // On the picture while the found grid is shown over Before.
        {"key_grid_move",
         {QKeySequence(Qt::Key_Left), QKeySequence(Qt::Key_Right), QKeySequence(Qt::Key_Up),
          QKeySequence(Qt::Key_Down)}},
        {"key_grid_pitch", {QKeySequence(Qt::Key_Plus), QKeySequence(Qt::Key_Minus)}},
        {"key_grid_reset", {QKeySequence(Qt::Key_0)}},
    };
    return table;
}

// Returns a copy of the first matching entry's sequences. An unknown action gives an empty list
// rather than an error, so a misspelt action simply shows no keys.
std::vector<QKeySequence> keys_for(std::string_view action) {
    for (const KeyBinding& b : key_bindings())
        if (b.action == action) return b.keys;
    return {};
}

// For "key_convert" the loop keeps Ctrl+Return and skips Ctrl+Enter, giving one shortcut;
// "key_redo" keeps both of its sequences, joined by a slash.
QString keys_text(std::string_view action) {
    QStringList shown;
    for (const QKeySequence& k : keys_for(action)) {
        // Ctrl+Return and Ctrl+Enter read alike: one is enough.
        if (k[0].key() == Qt::Key_Enter) continue;
        shown << k.toString(QKeySequence::NativeText);
    }
    return shown.join(" / ");
}

QString tip_with_keys(const QString& what, std::initializer_list<std::string_view> actions) {
    QStringList keys;
    for (std::string_view action : actions) {
        const std::vector<QKeySequence> of_action = keys_for(action);
        // Only the first sequence of each action is shown to keep tips short, so the order within
        // a table entry matters: "key_before_after" contributes B and not the quote key.
        if (!of_action.empty()) keys << of_action.front().toString(QKeySequence::NativeText);
    }
    // With no sequence found the text is returned as it came, without empty brackets or separators
    // from the pattern.
    if (keys.isEmpty()) return what;
    // Both arguments go in through one arg call, so a "%2" occurring inside the description is not
    // taken for a placeholder.
    return text_of("with_keys").arg(what, keys.join(" / "));
}

KeyHelpDialog::KeyHelpDialog(QWidget* window)
    : Popup(window, QString(), 0.6, 0.7, C_DIALOG_BG, find_font_for_lang(current_lang)) {
    setObjectName("keys");
    const std::string font = find_font_for_lang(current_lang);
    QVBoxLayout* body = content();
    body->setContentsMargins(20, 12, 20, 16);
    body->setSpacing(8);
    auto* head = make_label(text_of("keys_title"),
                            {.font_size = 16, .font_path = font, .alignment = Qt::AlignCenter});
    head->setObjectName("heading");
    body->addWidget(head);

    // The table scrolls when a small window cannot show it whole.
    auto* scroll = make_scroll_list();
    auto* table = new QWidget;
    table->setObjectName("key_table");
    auto* grid = new QGridLayout(table);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(4);
    int row = 0;
    for (const KeyBinding& b : key_bindings()) {
        auto* keys = make_label(keys_text(b.action),
                                {.color = C_HIGHLIGHT, .font_size = 13, .font_path = font});
        auto* what =
            make_label(text_of(b.action), {.font_size = 13, .font_path = font, .wrap = true});
        keys->setTextInteractionFlags(Qt::NoTextInteraction);
        grid->addWidget(keys, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(what, row, 1);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    // After the loop row is one past the last binding. Stretching that empty row takes up spare
    // height and keeps the bindings together at the top.
    grid->setRowStretch(row, 1);
    // The table already has its layout here, as QScrollArea requires, and the scroll area takes
    // ownership of it.
    scroll->setWidget(table);
    body->addWidget(scroll, 1);

    auto* close = make_button(text_of("close"), {.font_path = font});
    close->setObjectName("close");
    connect(close, &QPushButton::clicked, this, &Popup::dismiss);
    body->addWidget(close);
}

}  // namespace tilvane
