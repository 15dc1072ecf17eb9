// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/settings_panel.hpp"

#include "app/progress_note.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "app/model/settings_model.hpp"
#include "app/views/choice_row.hpp"
#include "app/views/choice_selector.hpp"
#include "app/views/key_help.hpp"
#include "app/views/palette_dialog.hpp"
#include "app/views/recent_files_button.hpp"
#include "engine/runs/video_conversion.hpp"
#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"
#include "widgets/drop_down_button.hpp"

namespace tilvane {

namespace {

// Builds the settings column and keeps it in step with the settings model. What the user picks or
// types goes to the model's setters; its changed signal runs sync_from_model, which writes the
// state in force back to the widgets without sending it round again. The source kind, the running
// conversion and the state of the result come in through setters and are stored, so that
// retranslate can rebuild texts and tips from them. Rows divide the height by stretch factors made
// from fractions, 0.08 becoming 80, while fit_heights_to_text sets the least heights and so has to
// run after texts or fonts change.
int share(double hint) {
    return static_cast<int>(hint * 1000);
}

// A column without margins or gaps. Passing the owner installs the layout on it, so the widget
// owns the layout.
QVBoxLayout* vbox(QWidget* owner) {
    auto* l = new QVBoxLayout(owner);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    return l;
}

// A layer over a section that is not in use: it draws the panel's colour at
// half strength over the section, so the section looks dimmed, and it is
// an ordinary widget, so every repaint of the section repaints it too.
// Where a section keeps its veil (DimVeil has no meta-object of its own, so
// it cannot be told from other children by type).
constexpr const char* VEIL_PROPERTY = "tilvane_dim_veil";

// The section owns its veil as a child widget, which is why build can drop the pointer from new;
// set_section_dimmed finds it again through the property.
class DimVeil : public QWidget {
  public:
    explicit DimVeil(QWidget* section) : QWidget(section) {
        // Stored as a QWidget pointer, and it has to be read back as exactly that type: a QVariant
        // does not find it under another pointer type by itself.
        section->setProperty(VEIL_PROPERTY, QVariant::fromValue<QWidget*>(this));
        // The mouse goes through the veil to the section under it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The veil is in no layout, so it follows the section's size through this filter. A move
        // needs no handling, as a child moves with its parent.
        section->installEventFilter(this);
        setGeometry(section->rect());
        hide();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QColor c = C_PANEL;
        // Changes a local copy; the shared panel colour stays opaque.
        c.setAlphaF(0.55);
        p.fillRect(rect(), c);
    }
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Resize) setGeometry(static_cast<QWidget*>(watched)->rect());
        // The resize is only watched: the section still handles it.
        return false;
    }
};

// A layout and every layout nested in it measure their items again.
void invalidate_all(QLayout* layout) {
    // Layouts cache their measurements, so a new minimum height deep inside could go unseen. The
    // recursion enters nested layouts but not the layouts of child widgets, whose items return
    // null from layout(); those widgets have to be treated on their own.
    layout->invalidate();
    for (int i = 0; i < layout->count(); ++i)
        if (QLayout* inner = layout->itemAt(i)->layout()) invalidate_all(inner);
}

// Takes a list of any type whose entries have a key and copies the keys into strings, in the
// list's order.
template <typename Keys>
std::vector<std::string> keys_of(const Keys& list) {
    std::vector<std::string> keys;
    for (const auto& c : list) keys.emplace_back(c.key);
    return keys;
}

// A dot colour's entry in the catalogue; its hint is under DOT_COLOR_HINT_PREFIX.
constexpr std::string_view DOT_COLOR_PREFIX = "dot_color:";
constexpr std::string_view DOT_COLOR_HINT_PREFIX = "dot_color_hint:";

// The prefixed key serves both as catalogue entry and as the selector's choice. The handler in
// build cuts the prefix off again before the model sees the key.
std::string dot_color_choice(std::string_view key) {
    return std::string(DOT_COLOR_PREFIX) + std::string(key);
}

QString dot_color_hint(std::string_view key) {
    return text_of(std::string(DOT_COLOR_HINT_PREFIX) + std::string(key));
}

// A steady choice's entry in the catalogue.
constexpr std::string_view STEADY_PREFIX = "steady:";

// Works like dot_color_choice: the prefix is added for the selector and removed when a choice
// comes back.
std::string steady_choice(std::string_view key) {
    return std::string(STEADY_PREFIX) + std::string(key);
}

// Colour levels are kept (and given on the command line) as the divisor of
// a channel's 0..255; the panel shows the number of levels per channel it
// leaves, which grows with the choice instead of shrinking.
int levels_of_divisor(int divisor) {
    // Divisor 51 gives 255 / 51 = 5 steps and so 6 levels. A divisor below 1 counts as 1, which
    // avoids dividing by zero and gives 256 levels.
    return static_cast<int>(std::lround(255.0 / std::max(divisor, 1))) + 1;
}

// The way back from levels to a divisor, clamped to the custom range. It is not an exact inverse
// because both ways round: 6 levels give 51 and return as 6, but 100 levels give 255 / 99, rounded
// to 3, which reads back as 86.
int divisor_of_levels(int levels) {
    return CUSTOM_LEVEL_RANGE.clamp(std::lround(255.0 / std::max(levels - 1, 1)));
}

// The ends swap: the largest divisor leaves the fewest levels and so gives the lower bound. Adding
// 0.5 and cutting off the fraction rounds these positive values, which keeps the range a constant
// expression.
constexpr IntRange shown_level_range() {
    return {static_cast<int>(255.0 / CUSTOM_LEVEL_RANGE.hi + 0.5) + 1,
            static_cast<int>(255.0 / CUSTOM_LEVEL_RANGE.lo + 0.5) + 1};
}

// Hides a widget but keeps its place in the layout.
void set_shown(QWidget* w, bool shown) {
    // sizePolicy() returns a copy, so the change has to be written back; the rest of the policy is
    // kept.
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
    w->setVisible(shown);
}

}  // namespace

// The widgets must exist before the model is connected, because sync_from_model writes to them.
// set_source_kind without a kind then fills in the size choices and puts the panel into its state
// for no source.
SettingsPanel::SettingsPanel(SettingsModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    build();
    connect(&model_, &SettingsModel::changed, this, &SettingsPanel::sync_from_model);
    set_source_kind(std::nullopt);
    sync_from_model();
}

void SettingsPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(C_PANEL);
    // The corners outside the rounding stay unpainted.
    p.drawRoundedRect(rect(), 10, 10);
}

// Makes the rows from top to bottom, mostly with empty texts that retranslate fills in at the end.
// Signals are connected after a widget has its range and choices, so that setting it up does not
// write to the model.
void SettingsPanel::build() {
    auto* panel = new QVBoxLayout(this);
    panel->setContentsMargins(8, 8, 8, 8);
    panel->setSpacing(5);
    const LabelSettings unit_look{.color = rgba(1, 1, 1, 0.6), .font_size = 12};

    // Title and language.
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(5);
    title_ = make_label({}, {.color = C_HIGHLIGHT, .font_size = 20, .bold = true});
    title_row->addWidget(title_, 1);
    QStringList names;
    for (const auto& lang : languages())
        names << QString::fromUtf8(lang.native_name.data(),
                                   static_cast<int>(lang.native_name.size()));
    // The menu hands back the native name, so the handler looks up the code that belongs to it.
    // The language is not changed here, only announced.
    language_ = new DropDownButton(names, {}, [this](DropDownButton*, const QString& name) {
        for (const auto& lang : languages())
            if (name == QString::fromUtf8(lang.native_name.data(),
                                          static_cast<int>(lang.native_name.size())))
                Q_EMIT languageChosen(
                    QString::fromUtf8(lang.code.data(), static_cast<int>(lang.code.size())));
    });
    language_->setObjectName("language");
    // Set once: retranslate skips this button when it changes the fonts.
    language_->setFont(font_for(FONT_PATH, 11));
    language_->setFixedWidth(120);
    title_row->addWidget(language_);
    panel->addLayout(title_row, share(0.05));

    // File.
    auto* file_section = new QVBoxLayout;
    file_label_ = make_label({});
    open_ = make_button({}, {.background = rgba(0.2, 0.6, 0.8), .height = {}});
    open_->setObjectName("open");
    file_name_label_ = make_label({}, {.color = C_TEXT_DIM, .font_size = 10});
    file_name_label_->setObjectName("file_name");
    file_section->addWidget(file_label_, 3);
    recent_ = new RecentFilesButton;
    recent_->set_background_color(rgba(0.15, 0.45, 0.6));
    recent_->setFixedWidth(36);
    auto* open_row = new QHBoxLayout;
    open_row->setSpacing(3);
    open_row->addWidget(open_, 1);
    open_row->addWidget(recent_);
    file_section->addLayout(open_row, 4);
    file_section->addWidget(file_name_label_, 3);
    panel->addLayout(file_section, share(0.1));
    connect(open_, &QPushButton::clicked, this, &SettingsPanel::openRequested);

    // Dot size, and beside it how a dot's colour is chosen and how firmly
    // dots of a moving picture hold still; the selectors' tooltips say what
    // each choice does.
    auto* dot_section = new QGridLayout;
    dot_section->setHorizontalSpacing(8);
    dot_label_ = make_label({});
    dot_label_->setObjectName("dot_label");
    dot_slider_ = new FlatSlider;
    dot_slider_->setObjectName("dot_size");
    // Comes before valueChanged is connected: setRange can pull the value into range and emit it,
    // which would overwrite the model's dot size.
    dot_slider_->setRange(DOT_SIZE_RANGE.lo, DOT_SIZE_RANGE.hi);
    dot_color_label_ = make_label({});
    dot_color_label_->setObjectName("dot_color_label");
    dot_color_ = new ChoiceSelector;
    dot_color_->setObjectName("dot_color");
    std::vector<std::string> dot_colors;
    for (const auto& c : DOT_COLORS) dot_colors.push_back(dot_color_choice(c.key));
    dot_color_->set_choices(dot_colors);
    // Auto: the dots of pixel art enlarged or resized elsewhere, found in
    // the picture instead of the slider's size.
    dot_auto_ =
        make_button({}, {.background = C_ACCENT, .font_size = 11, .bold = false, .height = {}});
    dot_auto_->setObjectName("dot_auto");
    // Keeps the slider usable beside the Auto button, whose width follows its word.
    dot_slider_->setMinimumWidth(80);
    auto* dot_row = new QHBoxLayout;
    dot_row->setSpacing(4);
    dot_row->addWidget(dot_slider_, 1);
    dot_row->addWidget(dot_auto_);
    dot_section->addWidget(dot_label_, 0, 0);
    dot_section->addLayout(dot_row, 1, 0);
    dot_section->addWidget(dot_color_label_, 0, 1);
    dot_section->addWidget(dot_color_, 1, 1);
    steady_label_ = make_label({});
    steady_label_->setObjectName("steady_label");
    steady_ = new ChoiceSelector;
    steady_->setObjectName("steady");
    std::vector<std::string> steady_choices;
    for (const auto& c : STEADY_CHOICES) steady_choices.push_back(steady_choice(c.key));
    steady_->set_choices(steady_choices);
    dot_section->addWidget(steady_label_, 0, 2);
    dot_section->addWidget(steady_, 1, 2);
    dot_section->setRowStretch(0, 4);
    dot_section->setRowStretch(1, 6);
    // The columns share the width as 10 to 7 to 7: 240 pixels would split into 100, 70 and 70, as
    // far as the least widths allow.
    dot_section->setColumnStretch(0, 10);
    dot_section->setColumnStretch(1, 7);
    dot_section->setColumnStretch(2, 7);
    panel->addLayout(dot_section, share(0.08));
    // sync_from_model blocks this signal while it moves the slider, so only other changes of the
    // value reach the model.
    connect(dot_slider_, &QSlider::valueChanged, &model_, &SettingsModel::set_dot_size);
    // Toggles from the model's state; the button's look follows when the model reports the change.
    connect(dot_auto_, &QPushButton::clicked, this,
            [this] { model_.set_auto_grid(!model_.auto_grid()); });
    connect(dot_color_, &ChoiceSelector::chosen, this, [this](const std::string& choice) {
        // Cuts off the prefix that dot_color_choice put on. The view points into the handler's
        // argument and is valid only during this call.
        model_.choose_dot_color(std::string_view(choice).substr(DOT_COLOR_PREFIX.size()));
    });
    connect(steady_, &ChoiceSelector::chosen, this, [this](const std::string& choice) {
        model_.choose_steady(std::string_view(choice).substr(STEADY_PREFIX.size()));
    });

    // Colour level.
    level_section_ = new QWidget;
    auto* level_section = vbox(level_section_);
    level_label_ = make_label({});
    // The row works in levels per channel, range included, while the model keeps a divisor; the
    // conversion happens where a typed number arrives.
    level_ = new ChoiceRow(keys_of(COLOR_LEVELS), shown_level_range());
    level_->set_names("color_level", "custom_level");
    level_section->addWidget(level_label_, 4);
    level_section->addWidget(level_, 6);
    panel->addWidget(level_section_, share(0.08));
    // Not kept here: the section owns the veil and remembers it in its property.
    new DimVeil(level_section_);
    connect(level_, &ChoiceRow::chosen, &model_, &SettingsModel::choose_color_level);
    connect(level_, &ChoiceRow::numberTyped, this,
            [this](int levels) { model_.set_custom_level(divisor_of_levels(levels)); });
    // Not every number of levels has a divisor of its own: leaving the field
    // shows the number in force.
    connect(level_->field(), &QLineEdit::editingFinished, this, [this] {
        // Concerns only a field open for typing. An empty placeholder means there is no number to
        // put back, and the text then stays.
        if (level_->field()->isEnabled() && !level_->field()->placeholderText().isEmpty())
            level_->field()->setText(level_->field()->placeholderText());
    });

    // Palette: its name and swatches; the dialog holds the choices.
    palette_ = new SwatchButton;
    palette_->setObjectName("palette");
    palette_->set_background_color(C_ACCENT);
    palette_->original_background = C_ACCENT;
    palette_->setFont(font_for(FONT_PATH, 13, true));
    panel->addWidget(palette_, share(0.06));
    connect(palette_, &QPushButton::clicked, this, &SettingsPanel::paletteRequested);

    // Colour adjustment.
    adjust_ = make_button({}, {.height = {}});
    adjust_->setObjectName("color_adjust");
    panel->addWidget(adjust_, share(0.05));
    connect(adjust_, &QPushButton::clicked, this, &SettingsPanel::adjustRequested);

    // Output size.
    auto* size_section = new QVBoxLayout;
    size_label_ = make_label({});
    size_ = new ChoiceSelector;
    size_->setObjectName("output_size");
    // Named video sizes show the size they give for this source.
    size_->set_labeler([this](const std::string& key) {
        // Before a source is set the sizes of still pictures are offered, so the key is looked up
        // among those.
        const MediaKind kind = kind_.value_or(MediaKind::still);
        const SizeChoice* c = find_size_choice(kind, key);
        // An unknown key, or a choice without a long side of its own, shows its plain name.
        if (!c || c->long_side == 0) return text_of(key);
        // Depends on the source's dimensions, so the same choice can read differently after
        // another file is opened; sync_from_model has the labels rebuilt for that.
        const auto size = size_for_choice(*c, model_.source_width(), model_.source_height());
        return text_of(key) + QString::fromUtf8(" (%1×%2)").arg(size->width).arg(size->height);
    });
    size_row_ = new QHBoxLayout;
    size_row_->setSpacing(5);
    percent_ = make_text_input({.integers_only = true});
    percent_->setObjectName("custom_percent");
    percent_sign_ = make_label("%", unit_look);
    width_ = make_text_input({.integers_only = true});
    width_->setObjectName("custom_width");
    times_ = make_label(QString::fromUtf8("×"), {.alignment = Qt::AlignCenter});
    height_ = make_text_input({.integers_only = true});
    height_->setObjectName("custom_height");
    for (QWidget* w : {static_cast<QWidget*>(percent_), static_cast<QWidget*>(width_),
                       static_cast<QWidget*>(height_)})
        w->setMinimumWidth(30);
    size_section->addWidget(size_label_, 25);
    size_section->addWidget(size_, 35);
    size_section->addLayout(size_row_, 40);
    // One row holds two sets of fields, percentage or width and height. The factors matter within
    // the set on show: 8 to 2, or 45 to 10 to 45.
    size_row_->addWidget(percent_, 8);
    size_row_->addWidget(percent_sign_, 2);
    size_row_->addWidget(width_, 45);
    size_row_->addWidget(times_, 10);
    size_row_->addWidget(height_, 45);
    show_size_row(false);
    panel->addLayout(size_section, share(0.12));
    connect(size_, &ChoiceSelector::chosen, this, [this](const std::string& key) {
        // Cleared before the model is told, so that the sync that follows leaves an empty field
        // with the value in force as its placeholder, ready for typing.
        if (key == CUSTOM_PERCENT_KEY) percent_->clear();
        if (key == CUSTOM_SIZE_KEY) {
            width_->clear();
            height_->clear();
        }
        // Comes before the focus moves: the field is enabled by the sync that the model's change
        // sets off, and a disabled widget cannot take the focus.
        model_.choose_output_size(key);
        // A custom size asks for numbers: the cursor goes to the first.
        if (key == CUSTOM_PERCENT_KEY) percent_->setFocus(Qt::OtherFocusReason);
        if (key == CUSTOM_SIZE_KEY) width_->setFocus(Qt::OtherFocusReason);
    });
    connect(percent_, &QLineEdit::textChanged, this, [this](const QString& text) {
        // setText from sync_from_model arrives here too. The field is disabled whenever the custom
        // percentage is not the choice, so this test keeps such writes from going back to the
        // model as if typed.
        if (!percent_->isEnabled()) return;
        if (const auto n = typed_number(text)) model_.set_custom_percent(*n);
    });
    // Both sides must be numbers for the size to change.
    for (StyledTextInput* side : {width_, height_})
        connect(side, &QLineEdit::textChanged, this, [this, side] {
            // As with the percentage, a disabled field is being filled by the program and not by
            // the user.
            if (!side->isEnabled()) return;
            const auto w = typed_number(width_->text());
            const auto h = typed_number(height_->text());
            // After both fields were cleared, typing 640 as the width changes nothing until the
            // height holds a number as well.
            if (w && h) model_.set_custom_size(*w, *h);
        });

    // Frame rate.
    fps_section_ = new QWidget;
    auto* fps_layout = vbox(fps_section_);
    fps_label_ = make_label({});
    fps_ = new ChoiceRow(keys_of(FRAME_RATES), CUSTOM_FPS_RANGE);
    fps_->set_names("frame_rate", "custom_fps");
    fps_->set_unit("fps", 30);
    fps_layout->addWidget(fps_label_, 4);
    fps_layout->addWidget(fps_, 6);
    panel->addWidget(fps_section_, share(0.08));
    new DimVeil(fps_section_);
    // Choices and typed numbers go straight to the model; no conversion is needed as with the
    // colour levels.
    connect(fps_, &ChoiceRow::chosen, &model_, &SettingsModel::choose_frame_rate);
    connect(fps_, &ChoiceRow::numberTyped, &model_, &SettingsModel::set_custom_frame_rate);

    // Length and volume.
    video_section_ = new QWidget;
    auto* video_layout = vbox(video_section_);
    duration_label_ = make_label({});
    duration_ = new ChoiceRow(keys_of(DURATIONS), CUSTOM_DURATION_RANGE);
    duration_->set_names("duration", "custom_duration");
    duration_->set_unit({}, 25);
    volume_label_ = make_label({});
    volume_label_->setObjectName("volume_label");
    auto* volume_row = new QHBoxLayout;
    volume_row->setContentsMargins(10, 0, 10, 0);
    volume_ = new FlatSlider;
    volume_->setObjectName("volume");
    // The slider holds whole percent, the same unit the model takes.
    volume_->setRange(0, 100);
    volume_row->addWidget(volume_);
    video_layout->addWidget(duration_label_, 15);
    video_layout->addWidget(duration_, 22);
    video_layout->addWidget(volume_label_, 15);
    video_layout->addLayout(volume_row, 26);
    video_layout->addStretch(22);
    panel->addWidget(video_section_, share(0.2));
    new DimVeil(video_section_);
    connect(duration_, &ChoiceRow::chosen, &model_, &SettingsModel::choose_duration);
    connect(duration_, &ChoiceRow::numberTyped, &model_, &SettingsModel::set_custom_duration);
    connect(volume_, &QSlider::valueChanged, &model_, &SettingsModel::set_volume_percent);

    // Leaving a number field brings its text into range; an empty field
    // shows the value in force again.
    struct Range {
        // Pairs a field with its limits. The two sides get an empty range here because theirs is
        // asked for later.
        StyledTextInput* field;
        IntRange range;
    };
    for (const Range& r : {Range{percent_, PERCENT_RANGE}, Range{width_, {}}, Range{height_, {}}}) {
        // The entry is captured by copy: the list it comes from is gone once the loop ends, long
        // before the field is left.
        connect(r.field, &QLineEdit::editingFinished, this, [this, r] {
            const bool side = r.field == width_ || r.field == height_;
            // The limits of a side are asked of the model when the field is left, not fixed while
            // the panel is built.
            const IntRange range = side ? model_.side_range() : r.range;
            // An empty field is not forced into range, since the next step gives it the value in
            // force.
            if (!r.field->text().trimmed().isEmpty()) validate_input(r.field, range.lo, range.hi);
            refill_if_empty(r.field, r.field->placeholderText());
        });
    }

    panel->addStretch(share(0.02));
    progress_ = new FlatProgressBar;
    progress_->setObjectName("progress");
    progress_->setMinimumHeight(8);  // its track shows at the smallest window too
    progress_note_ = make_label({}, {.color = C_TEXT_DIM, .font_size = 10});
    progress_note_->setObjectName("progress_note");
    auto* progress_row = new QHBoxLayout;
    progress_row->setSpacing(6);
    progress_row->addWidget(progress_, 1);
    progress_row->addWidget(progress_note_);
    panel->addLayout(progress_row, share(0.03));
    // Hidden from the start but keeping its place, so the rows do not jump when a conversion
    // begins.
    set_shown(progress_, false);
    set_shown(progress_note_, false);

    export_ = make_button({}, {.background = rgba(0.5, 0.3, 0.7), .font_size = 16, .height = 40});
    export_->setObjectName("export_gif");
    panel->addWidget(export_);
    connect(export_, &QPushButton::clicked, this, &SettingsPanel::exportRequested);

    auto* grid_box = new QWidget;
    auto* grid = new QVBoxLayout(grid_box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(3);
    auto* top_row = new QHBoxLayout;
    auto* bottom_row = new QHBoxLayout;
    top_row->setSpacing(3);
    bottom_row->setSpacing(3);
    const QColor inactive = theme::INACTIVE_VIEW_BUTTON;
    after_ = make_button({}, {.background = inactive, .font_size = 14, .height = 40});
    convert_ = make_button({}, {.background = C_HIGHLIGHT, .font_size = 18, .height = 40});
    before_ = make_button({}, {.background = inactive, .font_size = 14, .height = 40});
    save_ = make_button({}, {.background = C_SUCCESS, .font_size = 18, .height = 40});
    after_->setObjectName("after");
    convert_->setObjectName("convert");
    before_->setObjectName("before");
    save_->setObjectName("save");
    save_as_ =
        make_button(QStringLiteral("…"), {.background = C_SUCCESS, .font_size = 18, .height = 40});
    save_as_->setObjectName("save_as");
    save_as_->setFixedWidth(36);
    top_row->addWidget(after_);
    top_row->addWidget(convert_);
    bottom_row->addWidget(before_);
    bottom_row->addWidget(save_);
    bottom_row->addWidget(save_as_);
    grid->addLayout(top_row);
    grid->addLayout(bottom_row);
    // Room for two rows of 40 and the gap of 3, which make 83, with 3 to spare. A fixed height
    // also takes the box out of the stretching and fitting below.
    grid_box->setFixedHeight(86);
    panel->addWidget(grid_box);
    connect(after_, &QPushButton::clicked, this, &SettingsPanel::afterRequested);
    connect(convert_, &QPushButton::clicked, this, &SettingsPanel::convertRequested);
    connect(before_, &QPushButton::clicked, this, &SettingsPanel::beforeRequested);
    connect(save_, &QPushButton::clicked, this, &SettingsPanel::saveRequested);
    connect(save_as_, &QPushButton::clicked, this, &SettingsPanel::saveAsRequested);

    // Tab walks the panel as it reads: down the rows, each field after the
    // choice it belongs to, then the buttons row by row.
    const std::vector<QWidget*> focus_order = {language_,
                                               open_,
                                               recent_,
                                               dot_slider_,
                                               dot_color_,
                                               steady_,
                                               level_->selector(),
                                               level_->field(),
                                               palette_,
                                               adjust_,
                                               size_,
                                               percent_,
                                               width_,
                                               height_,
                                               fps_->selector(),
                                               fps_->field(),
                                               duration_->selector(),
                                               duration_->field(),
                                               volume_,
                                               export_,
                                               after_,
                                               convert_,
                                               before_,
                                               save_,
                                               save_as_};
    // setTabOrder links two widgets at a time, so each call starts from the widget where the one
    // before ended. Run in another order, the links could undo each other.
    for (size_t i = 1; i < focus_order.size(); ++i) setTabOrder(focus_order[i - 1], focus_order[i]);

    // Rows share the panel's height by their fractions; fit_heights_to_text
    // keeps each at least as tall as its text.
    for (QWidget* w : findChildren<QWidget*>()) {
        // Equal least and greatest heights are how a fixed height is recognised here and in
        // fit_heights_to_text.
        if (w->minimumHeight() == w->maximumHeight()) continue;  // fixed height
        QSizePolicy policy = w->sizePolicy();
        // Ignored makes the layout disregard the size hint, so that the stretch factors decide;
        // minimum heights still hold. The loop has to run after the widgets are made, as it
        // reaches just those that exist.
        policy.setVerticalPolicy(QSizePolicy::Ignored);
        w->setSizePolicy(policy);
    }
    // The state with nothing loaded: Before, After and the save buttons disabled.
    set_view_state(false, false, false);
    // Fills in the texts, takes over the model's values and then fits the heights, so it has to be
    // the last step.
    retranslate();
}

// Swaps the fields in the shared row: true shows width and height, false the percentage with its
// sign.
void SettingsPanel::show_size_row(bool width_and_height) {
    percent_->setVisible(!width_and_height);
    percent_sign_->setVisible(!width_and_height);
    width_->setVisible(width_and_height);
    times_->setVisible(width_and_height);
    height_->setVisible(width_and_height);
    // Hidden fields give their share to the shown ones.
    size_row_->setStretchFactor(percent_, width_and_height ? 0 : 8);
    size_row_->setStretchFactor(percent_sign_, width_and_height ? 0 : 2);
}

// Works from the inside out: first single widgets, then choice rows, then whole sections, because
// a layout's minimum is the sum of minimums already set inside it. Heights are set anew each time,
// so they can shrink as well as grow.
void SettingsPanel::fit_heights_to_text() {
    for (QWidget* w : findChildren<QWidget*>()) {
        if (w->minimumHeight() == w->maximumHeight()) continue;  // fixed height
        // Glyphs from a fallback font (CJK text in a Latin font) can make the
        // line taller than the font's own height.
        const QFontMetrics fm(w->font());
        QStringList texts;
        if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
        // A selector counts its entries too, so its height fits whichever one it shows later.
        if (auto* selector = qobject_cast<DropDownButton*>(w)) texts << selector->entries();
        // The progress row is as tall as a note in this language before one shows.
        if (w == progress_note_) texts << progress_note(40, 80);
        // Starts from the font's own height, so a widget without text still gets room for a line.
        int text = fm.height();
        for (const QString& t : texts)
            if (!t.isEmpty()) text = std::max(text, fm.boundingRect(t).height());
        if (qobject_cast<QLabel*>(w)) {
            // A label needs just its text, while buttons and fields get 6 pixels more.
            w->setMinimumHeight(text);
        } else if (qobject_cast<SwatchButton*>(w)) {
            // Tested before the general button case, which would match it too and leave out the
            // swatches: text 16 high needs 16 + 6 + 11 = 33 here, but 22 on a plain button.
            w->setMinimumHeight(text + 6 + SwatchButton::STRIP_ROOM);
        } else if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) {
            w->setMinimumHeight(text + 6);
        }
    }
    // Rows that are widgets of their own are as tall as their tallest part.
    for (ChoiceRow* row : findChildren<ChoiceRow*>()) {
        // The row's layout still remembers the old heights of its parts and would return them as
        // its minimum.
        invalidate_all(row->layout());
        row->setMinimumHeight(row->layout()->minimumSize().height());
    }
    // Sections that are widgets of their own (the dimmable ones): their share
    // must not squeeze their rows onto each other (nor out from under their
    // veil). Their rows' layouts still hold the heights of the texts before.
    for (QWidget* section : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Plain buttons have no layout and the box of view buttons has a fixed height, so neither
        // is touched. Choice rows sit deeper than direct children, hence their own loop before
        // this one.
        if (!section->layout() || section->minimumHeight() == section->maximumHeight()) continue;
        invalidate_all(section->layout());
        section->setMinimumHeight(section->layout()->minimumSize().height());
    }
}

void SettingsPanel::refill_if_empty(StyledTextInput* field, const QString& in_force) {
    // Blanks count as empty. With no value in force the field stays as it is.
    if (field->text().trimmed().isEmpty() && !in_force.isEmpty()) field->setText(in_force);
}

void SettingsPanel::set_section_dimmed(QWidget* section, bool dimmed) {
    // Disabling the section disables its children with it, for the keyboard too. A child that was
    // disabled on its own stays disabled when the section is enabled again.
    section->setEnabled(!dimmed);
    // A section without a veil has no such property; the value is then a null pointer and only the
    // enabling changes.
    if (QWidget* veil = section->property(VEIL_PROPERTY).value<QWidget*>()) {
        veil->setVisible(dimmed);
        // Children made or raised later would otherwise lie above the veil.
        veil->raise();
    }
}

// Writes the model's state into the widgets and must not change the model in doing so: sliders
// have their signals blocked, and the size fields are disabled before they are filled. It can be
// run at any time after build has made the widgets.
void SettingsPanel::sync_from_model() {
    const ConversionSettings& s = model_.settings();
    {
        // Without the block, setValue would emit valueChanged and send the size back to the model
        // in the middle of the sync.
        const QSignalBlocker block(dot_slider_);
        dot_slider_->setValue(s.filter.dot_size);
    }
    show_dot_size();
    const std::string_view dot_color = dot_color_key(s.filter.dot_color);
    dot_color_->set_current(dot_color_choice(dot_color));
    steady_->set_current(steady_choice(steady_key(s.filter.steady)));

    // A field in use keeps what the user typed; its placeholder shows the
    // value in force while it is empty.
    const auto show_field = [](StyledTextInput* field, bool custom, const QString& in_force) {
        // Has to come before setText: the textChanged handlers ignore a disabled field, so the
        // value written below does not return to the model as a custom one.
        field->setEnabled(custom);
        field->setPlaceholderText(in_force == "-" ? QString() : in_force);
        // A custom field is left alone, because the sync also runs while someone types: after the
        // 1 of 150 the text must not be replaced.
        if (!custom) field->setText(in_force);
    };
    const std::optional<int> divisor = model_.divisor_in_force();
    // Shown in levels, so a divisor of 51 appears as 6; without a divisor in force there is no
    // number to show.
    level_->show_value(model_.color_level_choice(),
                       divisor ? std::optional<int>(levels_of_divisor(*divisor)) : std::nullopt);

    adjust_->setText(text_of("color_adjust") + ": " + text_of(model_.preset()));
    // A palette replaces the channel levels: their row is dimmed meanwhile.
    palette_->setText(text_of("palette") + ": " + palette_title(model_));
    // Without a palette an empty list takes the old swatches away.
    palette_->set_swatches(model_.palette() ? model_.palette()->colors : std::vector<cv::Vec3b>{});
    set_section_dimmed(level_section_, model_.palette_choice() != LEVELS_KEY);

    const std::string& size_key = model_.size_choice();
    size_->set_current(size_key);
    // The named sizes carry dimensions worked out from the source, so the labels are rebuilt even
    // when the choice is the same.
    size_->retranslate();
    show_size_row(size_key == CUSTOM_SIZE_KEY);
    // A side of zero or less leaves its field blank instead of showing a 0.
    const OutputSize in_force = model_.size_in_force();
    show_field(percent_, size_key == CUSTOM_PERCENT_KEY,
               QString::number(model_.percent_in_force()));
    show_field(width_, size_key == CUSTOM_SIZE_KEY,
               in_force.width > 0 ? QString::number(in_force.width) : QString());
    show_field(height_, size_key == CUSTOM_SIZE_KEY,
               in_force.height > 0 ? QString::number(in_force.height) : QString());
    const IntRange sides = model_.side_range();
    QString side_hint = QString("%1~%2").arg(sides.lo).arg(sides.hi);
    // An empty kind compares unequal to video, so the plain range is shown before a source is set.
    if (kind_ == MediaKind::video) side_hint = text_of("video_sides").arg(sides.lo).arg(sides.hi);
    width_->setToolTip(side_hint);
    height_->setToolTip(side_hint);
    percent_->setToolTip(QString("%1~%2").arg(PERCENT_RANGE.lo).arg(PERCENT_RANGE.hi));

    fps_->show_value(model_.frame_rate_choice(), s.fps);
    duration_->show_value(model_.duration_choice(), model_.duration_seconds());

    {
        const QSignalBlocker block(volume_);
        volume_->setValue(model_.volume_percent());
    }
    volume_label_->setText(text_of("volume") + ": " + QString::number(model_.volume_percent()) +
                           "%");
}

// The label has three forms: the slider's size as 8px, the found pitch with two decimals as
// 3.98px, or the short word for Auto while it has no grid. The slider is disabled under Auto but
// keeps its value for when Auto is switched off.
void SettingsPanel::show_dot_size() {
    const ConversionSettings& s = model_.settings();
    const bool in_auto = model_.auto_grid();
    // The found pitch; the view row tells the dots, or that the grid is
    // being found.
    QString size = QString::number(s.filter.dot_size) + "px";
    if (in_auto && s.grid) {
        size = QString::number(s.grid->x.pitch, 'f', 2) + "px";
    } else if (in_auto) {
        size = text_of("dot_auto_short");
    }
    dot_label_->setText(text_of("dot_size") + ": " + size);
    dot_slider_->setEnabled(!in_auto);
    dot_auto_->set_background_color(in_auto ? rgba(0.2, 0.6, 0.8) : C_ACCENT);
    // Follows the colour just set, so that it does not hold on to the colour of the other state.
    dot_auto_->original_background = dot_auto_->background_color();
    dot_auto_->setToolTip(text_of("dot_auto") + ": " + text_of("dot_auto_tip"));
}

void SettingsPanel::set_file_name(const QString& name) {
    // A name of 30 characters is shown whole; a longer one is cut to 30 with three dots after it.
    // The tooltip keeps the full name.
    file_name_ = name.size() > 30 ? name.left(30) + "..." : name;
    // A message from before must go, or retranslate would put it back in place of the name.
    file_message_.clear();
    file_name_label_->setText(file_name_);
    file_name_label_->setToolTip(name);
    fit_heights_to_text();  // a name may be in another script than the window
}

// Keeps the key and not the text, so retranslate can show the message in another language. It
// takes precedence over the file name until set_file_name is called.
void SettingsPanel::set_file_message(const std::string& key) {
    file_message_ = key;
    file_name_label_->setText(text_of(key));
    file_name_label_->setToolTip(text_of(key));
}

// Stores the kind first, because the size labels and the sync at the end read it. The current size
// is selected by that sync, after the new choices are in.
void SettingsPanel::set_source_kind(std::optional<MediaKind> kind) {
    kind_ = kind;
    if (kind) {
        std::vector<std::string> keys;
        for (const auto& c : size_choices(*kind)) keys.emplace_back(c.key);
        size_->set_choices(keys);
    } else {
        size_->set_choices(keys_of(PICTURE_SIZES));
    }
    // False for no source as well, so the video sections start out dimmed and the export button
    // disabled.
    const bool video = kind == MediaKind::video;
    // Only moving pictures have frames to hold still.
    steady_->setEnabled(video || kind == MediaKind::animated_gif);
    set_section_dimmed(fps_section_, !video);
    set_section_dimmed(video_section_, !video);
    // A GIF plays at its own frame times: these rows do not apply to it.
    const QString why = kind == MediaKind::animated_gif ? text_of("gif_fixed_timing") : QString();
    fps_section_->setToolTip(why);
    video_section_->setToolTip(why);
    export_->setEnabled(video);
    // The disabled colour has half the strength of the active one in each channel.
    export_->set_background_color(video ? rgba(0.5, 0.3, 0.7) : rgba(0.25, 0.15, 0.35));
    export_->original_background = export_->background_color();
    sync_from_model();
}

// One button starts and cancels: only its text and tip change, and a click emits convertRequested
// in both states.
void SettingsPanel::set_converting(bool converting) {
    converting_ = converting;
    convert_->setText(text_of(converting ? "cancel" : "convert"));
    update_tips();
}

void SettingsPanel::set_progress(std::optional<int> percent, const QString& note) {
    // Without a percentage the bar is hidden and its old value left alone.
    if (percent) progress_->setValue(*percent);
    progress_note_->setText(note);
    set_shown(progress_, percent.has_value());
    // A note shows only together with the bar, and an empty one stays hidden while keeping its
    // place.
    set_shown(progress_note_, percent.has_value() && !note.isEmpty());
}

void SettingsPanel::set_view_state(bool has_source, bool has_result, bool after_shown,
                                   bool outdated) {
    // Without a result nothing can be outdated, whatever the caller passes.
    outdated_ = has_result && outdated;
    before_->setEnabled(has_source);
    // Also enabled while After is on screen without a finished result, so the button in force is
    // not a disabled one.
    after_->setEnabled(has_result || after_shown);
    save_->setEnabled(has_result);
    save_as_->setEnabled(has_result);
    // At most one of the two is highlighted: Before needs a source and gives way as soon as After
    // is shown.
    before_->set_background_color(has_source && !after_shown ? C_ACCENT
                                                             : theme::INACTIVE_VIEW_BUTTON);
    after_->set_background_color(after_shown ? C_ACCENT : theme::INACTIVE_VIEW_BUTTON);
    before_->original_background = before_->background_color();
    after_->original_background = after_->background_color();
    after_->setText(text_of(outdated_ ? "after_outdated" : "after"));
    save_->setText(text_of(outdated_ ? "save_outdated" : "save"));
    update_tips();
}

// Rebuilds the tips from the stored converting_ and outdated_, so those have to be set before the
// call.
void SettingsPanel::update_tips() {
    language_->setToolTip(text_of("tip_language"));
    open_->setToolTip(tip_with_keys(text_of("key_open"), {"key_open"}));
    palette_->setToolTip(text_of("tip_palette"));
    adjust_->setToolTip(text_of("tip_adjust"));
    export_->setToolTip(text_of("tip_export_gif"));
    convert_->setToolTip(converting_ ? tip_with_keys(text_of("cancel_tip"), {"key_cancel"})
                                     : tip_with_keys(text_of("key_convert"), {"key_convert"}));
    before_->setToolTip(tip_with_keys(text_of("tip_before"), {"key_before_after"}));
    const QString after = tip_with_keys(text_of("tip_after"), {"key_before_after"});
    // An outdated result puts its explanation on a line above the usual tip.
    after_->setToolTip(outdated_ ? text_of("outdated_tip") + '\n' + after : after);
    const QString save = tip_with_keys(text_of("key_save"), {"key_save"});
    save_->setToolTip(outdated_ ? text_of("save_outdated_tip") + '\n' + save : save);
    save_as_->setToolTip(tip_with_keys(text_of("key_save_as"), {"key_save_as"}));
}

// Fonts come first, then texts, then the sync, then the heights, since each measurement depends on
// the steps before it. Labels and buttons keep their pixel size and weight; with no font chosen
// only the texts change.
void SettingsPanel::retranslate() {
    const std::string font = current_font;
    if (!font.empty()) {
        for (QWidget* w : findChildren<QWidget*>()) {
            if (w == language_) continue;
            if (qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w))
                w->setFont(font_for(font, w->font().pixelSize(), w->font().bold()));
        }
    }
    title_->setText(text_of("title"));
    file_label_->setText(text_of("file_select"));
    open_->setText(text_of("select_file"));
    recent_->retranslate();
    // A message is translated again from its key. A file name is left as it stands, and the text
    // for no file appears only when there is neither.
    if (!file_message_.empty()) {
        set_file_message(file_message_);
    } else if (file_name_.isEmpty()) {
        file_name_label_->setText(text_of("no_file"));
    }
    dot_color_label_->setText(text_of("dot_color"));
    // Set before the width is measured below: a word 30 pixels wide makes the button 44.
    dot_auto_->setText(text_of("dot_auto_short"));
    // As wide as its word (a push button's own least width is far wider).
    dot_auto_->setFixedWidth(QFontMetrics(dot_auto_->font()).horizontalAdvance(dot_auto_->text()) +
                             14);
    dot_color_->retranslate();
    // What each choice does, where the menu opens.
    QStringList dot_color_tips;
    for (const auto& c : DOT_COLORS)
        dot_color_tips << text_of(dot_color_choice(c.key)) + ": " + dot_color_hint(c.key);
    // The tip has one line per choice, its name followed by its hint.
    dot_color_->setToolTip(dot_color_tips.join('\n'));
    steady_label_->setText(text_of("steady"));
    steady_->retranslate();
    QStringList steady_tips;
    for (const auto& c : STEADY_CHOICES)
        steady_tips << text_of(steady_choice(c.key)) + ": " +
                           text_of("steady_hint:" + std::string(c.key));
    steady_->setToolTip(steady_tips.join('\n'));
    level_label_->setText(text_of("color_level"));
    // The range is given in levels, the unit typed into the field, and not in divisors.
    level_->field()->setToolTip(
        text_of("levels_per_channel") +
        QString(" %1~%2").arg(shown_level_range().lo).arg(shown_level_range().hi));
    size_label_->setText(text_of("output_size"));
    fps_label_->setText(text_of("output_fps"));
    duration_label_->setText(text_of("max_duration"));
    duration_->set_unit_text(text_of("sec"));
    size_->retranslate();
    for (ChoiceRow* row : {level_, fps_, duration_}) row->retranslate();
    // The button shows the current language by its native name; a code missing from the list
    // leaves its text unchanged.
    for (const auto& lang : languages())
        if (lang.code == current_lang)
            language_->setText(QString::fromUtf8(lang.native_name.data(),
                                                 static_cast<int>(lang.native_name.size())));
    export_->setText(text_of("gif_convert"));
    after_->setText(text_of(outdated_ ? "after_outdated" : "after"));
    convert_->setText(text_of(converting_ ? "cancel" : "convert"));
    before_->setText(text_of("before"));
    save_->setText(text_of(outdated_ ? "save_outdated" : "save"));
    update_tips();
    // The same rule as in set_source_kind, repeated because the tip has to be fetched in the new
    // language.
    const QString gif_note =
        kind_ == MediaKind::animated_gif ? text_of("gif_fixed_timing") : QString();
    fps_section_->setToolTip(gif_note);
    video_section_->setToolTip(gif_note);
    // Writes the texts that are put together with values, such as palette and volume, so it must
    // run before the heights are measured.
    sync_from_model();
    fit_heights_to_text();
}

}  // namespace tilvane
