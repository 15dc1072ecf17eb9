// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/palette_dialog.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/model/settings_model.hpp"
#include "app/views/choice_row.hpp"
#include "app/views/choice_selector.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Offers the palette, the adaptive colour count and the dithering, and paints the palette buttons
// with a strip of their colours. Clicks and typing go straight to the SettingsModel, whose
// `changed` signal runs sync_from_model(), and only there are the current button, the dither
// choice, the hint and the save button brought up to date. Loading a palette from a file and
// saving one are merely announced by signals, for the dialog's user to carry out. The buttons are
// kept with their keys in `buttons_`, which ties the model's choice to what is drawn.
constexpr int SWATCH_HEIGHT = 8;
// The room text_rect() leaves must match what paintEvent() draws: a strip of 8 pixels and the 3
// below it, 11 together. Changing one side alone stops the build instead of letting text run into
// the colours.
static_assert(SwatchButton::STRIP_ROOM == SWATCH_HEIGHT + 3);

QString key_text(std::string_view prefix, std::string_view key) {
    return text_of(std::string(prefix) + std::string(key));
}

}  // namespace

// OpenCV keeps blue first and QColor takes red first, hence the reversed indices: (255, 0, 0)
// becomes blue. The new colours replace the old ones, and an empty list removes the strip.
void SwatchButton::set_swatches(const std::vector<cv::Vec3b>& bgr) {
    swatches_.clear();
    for (const auto& c : bgr) swatches_.emplace_back(c[2], c[1], c[0]);
    update();
}

void SwatchButton::set_current(bool current) {
    current_ = current;
    update();
}

// With colours the bottom edge moves up by STRIP_ROOM, so text laid out in this rectangle stays
// above the strip; without them the full rectangle is kept.
QRect SwatchButton::text_rect() const {
    return FlatButton::text_rect().adjusted(0, 0, 0, swatches_.empty() ? 0 : -STRIP_ROOM);
}

void SwatchButton::paintEvent(QPaintEvent* e) {
    // The plain button goes first, otherwise its background would cover the strip and the outline.
    FlatButton::paintEvent(e);
    QPainter p(this);
    // This test also keeps the division by the number of colours below from dividing by zero.
    if (!swatches_.empty()) {
        // One strip along the bottom, every colour an equal share.
        const QRectF strip(4, height() - SWATCH_HEIGHT - 3, width() - 8, SWATCH_HEIGHT);
        // A button 108 pixels wide has a strip of 100, so 16 colours get 6.25 each. Every share is
        // drawn half a pixel wider, so that fractional edges leave no gap; the next colour covers
        // the overlap.
        const double w = strip.width() / static_cast<double>(swatches_.size());
        for (size_t i = 0; i < swatches_.size(); ++i)
            p.fillRect(QRectF(strip.left() + w * static_cast<double>(i), strip.top(), w + 0.5,
                              strip.height()),
                       swatches_[i]);
    }
    if (current_) {
        p.setPen(QPen(C_HIGHLIGHT, 2));
        // A pen of 2 reaches one pixel to either side of its line, so the line is moved in by one
        // to keep the outline whole inside the button.
        p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
}

QString palette_title(const SettingsModel& model) {
    const std::string& choice = model.palette_choice();
    if (choice == LEVELS_KEY) return text_of("palette_levels");
    if (choice == ADAPTIVE_KEY)
        return text_of("palette_adaptive") + QString(" (%1)").arg(model.adaptive_colors());
    // The palette may be null even with this choice; the title then comes from the catalogue, as a
    // built-in palette's does.
    if (choice == FILE_PALETTE_KEY && model.palette())
        return QString::fromStdString(model.palette()->name);
    return key_text("palette:", choice);
}

// The model is held by reference and must outlive the dialog. `moving` is fixed here and decides
// whether the dithering hint can ever appear.
PaletteDialog::PaletteDialog(QWidget* window, SettingsModel& model, bool moving)
    : Popup(window, text_of("palette"), 0.8, 0.8, C_DIALOG_BG, find_font_for_lang(current_lang)),
      model_(model),
      moving_(moving) {
    setObjectName("palette_dialog");
    set_movable(true);  // off the picture it colours
    const std::string font = find_font_for_lang(current_lang);
    // Every palette button, the grid's and the row's below it, in one face.
    const QFont button_font = font_for(font.empty() ? FONT_PATH : font, 12, true);
    QVBoxLayout* body = content();
    body->setContentsMargins(15, 10, 15, 15);
    body->setSpacing(8);

    auto* grid = new QGridLayout;
    grid->setSpacing(5);
    // Every choice is a swatch button known by its key.
    const auto choice_button = [&](const std::string& key, const QString& text, const QString& name,
                                   int min_height) {
        auto* b = new SwatchButton(text);
        b->set_background_color(C_ACCENT);
        b->original_background = C_ACCENT;
        b->setFont(button_font);
        b->setMinimumHeight(min_height);
        b->setObjectName(name);
        // Buttons are listed in the order they are made; the levels button has to be the first,
        // since its click is connected through front().
        buttons_.emplace_back(key, b);
        return b;
    };
    const auto add = [&](const std::string& key, const QString& text,
                         const std::vector<cv::Vec3b>& colors, int row, int column) {
        SwatchButton* b = choice_button(key, text, QString::fromStdString("palette_" + key), 40);
        b->set_swatches(colors);
        grid->addWidget(b, row, column);
        return b;
    };
    constexpr int COLUMNS = 4;
    add(std::string(LEVELS_KEY), text_of("palette_levels"), {}, 0, 0);
    // Cell 0 belongs to the levels button. With four columns, i = 5 lands in row 1, column 1.
    int i = 1;
    for (const auto& p : builtin_palettes()) {
        SwatchButton* b =
            add(p->name, key_text("palette:", p->name), p->colors, i / COLUMNS, i % COLUMNS);
        // The key is captured by value, because `p` is gone once its turn of the loop ends.
        connect(b, &QPushButton::clicked, this,
                [this, key = p->name] { model_.choose_palette(key); });
        ++i;
    }
    connect(buttons_.front().second, &QPushButton::clicked, this,
            [this] { model_.choose_palette(LEVELS_KEY); });
    body->addLayout(grid);

    // Adaptive colours with their count, and a palette from a file.
    auto* row = new QHBoxLayout;
    row->setSpacing(5);
    auto* adaptive = choice_button(std::string(ADAPTIVE_KEY), text_of("palette_adaptive"),
                                   "palette_adaptive", 36);
    connect(adaptive, &QPushButton::clicked, this, [this] { model_.choose_palette(ADAPTIVE_KEY); });
    count_ = make_text_input(
        {.hint_text = QString("%1~%2").arg(MIN_ADAPTIVE_COLORS).arg(MAX_ADAPTIVE_COLORS),
         .disabled = false,
         .integers_only = true,
         .font_path = font});
    count_->setObjectName("adaptive_colors");
    // Filled in before textChanged is connected, so opening the dialog does not write the count
    // back to the model.
    count_->setText(QString::number(model_.adaptive_colors()));
    count_->setMaximumWidth(70);
    // The model follows each edit that reads as a number; text that does not, such as an emptied
    // field, leaves its count alone.
    connect(count_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (const auto n = typed_number(text)) model_.set_adaptive_colors(*n);
    });
    // The range is checked when typing ends, not at each key, as a number may pass through values
    // outside it on the way. A field left empty gets the model's count back.
    connect(count_, &QLineEdit::editingFinished, this, [this] {
        validate_input(count_, MIN_ADAPTIVE_COLORS, MAX_ADAPTIVE_COLORS);
        if (count_->text().isEmpty()) count_->setText(QString::number(model_.adaptive_colors()));
    });
    auto* count_label = make_label(text_of("colors_count") + ":", {.font_path = font});
    auto* from_file = choice_button(std::string(FILE_PALETTE_KEY), text_of("palette_file"),
                                    "palette_from_file", 36);
    connect(from_file, &QPushButton::clicked, this, &PaletteDialog::fileRequested);
    row->addWidget(adaptive, 3);
    row->addWidget(count_label, 1);
    row->addWidget(count_, 1);
    row->addSpacing(10);
    row->addWidget(from_file, 3);
    body->addLayout(row);

    // Dithering beside the palette, with a word on moving pictures.
    auto* dither_row = new QHBoxLayout;
    dither_row->setSpacing(5);
    dither_row->addWidget(make_label(text_of("dithering") + ":", {.font_path = font}), 1);
    dither_ = new ChoiceSelector;
    dither_->setObjectName("dither");
    std::vector<std::string> keys;
    for (Dither d : DITHERS) keys.emplace_back("dither:" + std::string(dither_key(d)));
    dither_->set_choices(keys);
    if (!font.empty()) dither_->setFont(font_for(font, 14));
    dither_->set_background_color(C_ACCENT);
    dither_->setMinimumHeight(36);
    // The selector works with catalogue keys, the model with bare ones: substr(7) cuts off
    // "dither:", which is seven characters long. A new prefix has to be changed here, in the list
    // above and in sync_from_model().
    connect(dither_, &ChoiceSelector::chosen, this,
            [this](const std::string& key) { model_.choose_dither(key.substr(7)); });
    dither_row->addWidget(dither_, 2);
    body->addLayout(dither_row);
    shimmer_ = make_label(text_of("dither_shimmer"),
                          {.color = C_TEXT_DIM, .font_size = 12, .font_path = font, .wrap = true});
    shimmer_->setObjectName("dither_hint");
    body->addWidget(shimmer_);
    body->addStretch(1);

    auto* last_row = new QHBoxLayout;
    last_row->setSpacing(5);
    save_ = make_button(text_of("palette_save"), {.background = C_ACCENT, .font_path = font});
    save_->setObjectName("palette_save");
    connect(save_, &QPushButton::clicked, this, &PaletteDialog::saveRequested);
    auto* close = make_button(text_of("close"), {.background = C_SUCCESS, .font_path = font});
    close->setObjectName("close");
    connect(close, &QPushButton::clicked, this, &Popup::dismiss);
    last_row->addWidget(save_, 1);
    last_row->addWidget(close, 1);
    body->addLayout(last_row);
    connect(&model_, &SettingsModel::changed, this, &PaletteDialog::sync_from_model);
    // Needs every control above to exist already, and gives the dialog its first state without
    // waiting for a change.
    sync_from_model();
}

// Reads everything afresh from the model, so it does not matter which setting changed. When the
// choice moves away from a file's palette, that button gets an empty list and loses its strip.
void PaletteDialog::sync_from_model() {
    const std::string& choice = model_.palette_choice();
    for (auto& [key, button] : buttons_) button->set_current(key == choice);
    // A file's palette shows its colours on its button.
    for (auto& [key, button] : buttons_)
        if (key == FILE_PALETTE_KEY)
            button->set_swatches(choice == FILE_PALETTE_KEY && model_.palette()
                                     ? model_.palette()->colors
                                     : std::vector<cv::Vec3b>{});
    const Dither d = model_.settings().filter.dither;
    dither_->set_current("dither:" + std::string(dither_key(d)));
    // These two pass each pixel's rounding error on to its neighbours, so a small change between
    // frames can shift the dots far around it. A still picture has no next frame, and the hint
    // stays hidden.
    const bool diffusion = d == Dither::floyd_steinberg || d == Dither::atkinson;
    shimmer_->setVisible(moving_ && diffusion);
    // Colour levels have no palette to take away.
    const bool levels = choice == LEVELS_KEY;
    save_->setEnabled(!levels);
    save_->setToolTip(text_of(levels ? "palette_save_levels" : "palette_save_tip"));
}

}  // namespace tilvane
