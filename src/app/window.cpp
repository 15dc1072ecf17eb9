// SPDX-License-Identifier: GPL-3.0-or-later
#include <QAudioOutput>
#include <QHBoxLayout>
#include <QIcon>
#include <QMediaPlayer>
#include <QVBoxLayout>
#include <QVideoWidget>

#include "app/tilvane_app.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// Builds the main window's widget tree and wires its signals to the app's handlers. build() makes
// the window, fills the left settings panel, frees that panel's rows from their own height hints,
// then fills the right panel with the drop zone, the preview and the player controls. The drop
// handler and its overlay come last because they need the drop zone. Widgets are kept in members,
// which is how the handlers reach them later. Visible text comes from t(), and workers are joined
// before the window is deleted.
QString qt(const std::string& s) {
    return QString::fromStdString(s);
}

// A vertical box with the given stretch shares for its children.
QVBoxLayout* vbox(QWidget* owner, int spacing = 0) {
    // Passing the owner installs the layout on that widget, which then owns it, so the owner must
    // not have a layout yet. Callers that want margins set them on the returned layout.
    auto* l = new QVBoxLayout(owner);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    return l;
}

// Qt takes whole numbers as stretch factors, so fractions are scaled by 1000: 0.05 becomes 50. The
// cast truncates, so a hint below 0.001 becomes 0. Only proportions count: the left panel's shares
// add up to 810, so the file section's 100 is 100/810 of the height left after fixed rows and
// spacing.
int share(double hint) {
    return static_cast<int>(hint * 1000);
}

}  // namespace

TilvaneApp::TilvaneApp() = default;

TilvaneApp::~TilvaneApp() {
    // The join comes first so that no worker is still running when the widgets go. Deleting the
    // window also deletes its child widgets.
    join_workers();
    delete window.data();
}

QWidget* TilvaneApp::build() {
    window = new MainWindow;
    window->setWindowTitle(qt(t("title")) + " " + APP_VERSION);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, C_BG);
    window->setPalette(pal);
    window->setAutoFillBackground(true);
    const auto icon = APP_DIR / "dot_icon.png";
    // With an error_code, exists() reports trouble as false instead of throwing, so a missing or
    // unreadable icon just leaves the default one.
    std::error_code ec;
    if (std::filesystem::exists(icon, ec)) window->setWindowIcon(QIcon(qt(icon.string())));
    window->resize(1000, 700);
    window->move(0, 0);
    // Workers are joined here as well as in the destructor, so join_workers() has to bear being
    // called more than once.
    connect(window, &MainWindow::closing, this, [this] { join_workers(); });

    _cleanup_temp_files();

    root_wrapper = window;
    auto* root = new QHBoxLayout(window);
    root->setContentsMargins(10, 10, 10, 10);
    root->setSpacing(10);

    left_panel = new PanelWidget;
    auto* left = vbox(left_panel, 5);
    left->setContentsMargins(8, 8, 8, 8);
    // Has to run before the loop below, which reaches only widgets that are already descendants of
    // left_panel.
    build_left_panel(left);
    // Rows share the panel's height by their fractions, whatever their text
    // would ask for, so every language fits the same window.
    for (QWidget* w : left_panel->findChildren<QWidget*>()) {
        // setFixedHeight() makes both limits equal, as for the box around the output buttons. Such
        // widgets keep their height and are not part of the sharing.
        if (w->minimumHeight() == w->maximumHeight()) continue;  // fixed height
        QSizePolicy policy = w->sizePolicy();
        // Ignored makes the layout disregard the size hint, so the stretch factors alone decide.
        // Without it a language with taller text would push its row beyond its share.
        policy.setVerticalPolicy(QSizePolicy::Ignored);
        w->setSizePolicy(policy);
    }
    root->addWidget(left_panel, 35);
    // By default a layout raises its window's minimum size to what the contents ask for; this
    // lifts that limit.
    root->setSizeConstraint(QLayout::SetNoConstraint);

    auto* right_panel = new QWidget;
    auto* right = vbox(right_panel, 5);
    build_right_panel(right);
    root->addWidget(right_panel, 65);

    // A child made later is stacked above its earlier siblings, so the overlay lies over both
    // panels. It is not added to root, so the layout neither places nor sizes it.
    drag_overlay = new TouchTransparentOverlay(window);
    // Needs drop_zone, which build_right_panel() creates, so it cannot move above that call.
    new WindowDropHandler(window, drop_zone, drag_overlay);

    _create_desktop_shortcut();
    return window;
}

void TilvaneApp::build_left_panel(QVBoxLayout* panel) {
    // 1: title and language
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(5);
    title_label = make_label(qt(t("title")), {.color = C_HIGHLIGHT, .font_size = 20, .bold = true});
    title_row->addWidget(title_label, 1);
    QStringList langs;
    for (const auto& name : LANG_OPTIONS) langs << qt(name);
    // at() throws for a missing key, so every language that current_lang can hold needs an entry
    // in LANG_DISPLAY.
    lang_spinner =
        new HoverSpinner(langs, qt(LANG_DISPLAY.at(current_lang)),
                         [this](HoverSpinner*, const QString& v) { _on_language_change(v); });
    lang_spinner->setFont(font_for(FONT_PATH, 11));
    lang_spinner->setFixedWidth(140);
    title_row->addWidget(lang_spinner);
    panel->addLayout(title_row, share(0.05));

    // 2: file
    auto* file_section = new QVBoxLayout;
    file_label = make_label(qt(t("file_select")));
    // The empty height goes with a stretch share, here 4 of the section's 10. The buttons given a
    // height of 40 are added without a stretch.
    file_btn = make_button(qt(t("select_file")), {.background = rgba(0.2, 0.6, 0.8), .height = {}});
    file_name_label = make_label(qt(t("no_file")), {.color = C_TEXT_DIM, .font_size = 10});
    file_section->addWidget(file_label, 3);
    file_section->addWidget(file_btn, 4);
    file_section->addWidget(file_name_label, 3);
    panel->addLayout(file_section, share(0.1));
    connect(file_btn, &QPushButton::clicked, this, [this] { _open_file_dialog(); });

    // 3: dot size
    auto* dot_section = new QVBoxLayout;
    dot_label = make_label(qt(t("dot_size")) + ": 3px");
    dot_slider = new FlatSlider;
    dot_slider->setRange(2, 32);
    // Set before valueChanged is connected, so the handler does not run for the starting value.
    // The label above therefore spells out 3px itself, and the two must be changed together.
    dot_slider->setValue(3);
    dot_section->addWidget(dot_label, 4);
    dot_section->addWidget(dot_slider, 6);
    panel->addLayout(dot_section, share(0.08));
    connect(dot_slider, &QSlider::valueChanged, this, [this](int v) { _on_dot_size_change(v); });

    // 4: colour level
    auto* color_section = new QVBoxLayout;
    color_label = make_label(qt(t("color_level")));
    auto* color_row = new QHBoxLayout;
    color_row->setSpacing(5);
    // The list is empty for now and filled at the end of this method. The text shown until then is
    // one of the later entries, as with 10fps below.
    color_spinner =
        new HoverSpinner({}, qt(t("color_standard")),
                         [this](HoverSpinner*, const QString& v) { _on_color_level_change(v); });
    color_custom_input =
        make_text_input({.text = "17", .hint_text = "2~50", .integers_only = true});
    color_row->addWidget(color_spinner, 6);
    color_row->addWidget(color_custom_input, 4);
    color_section->addWidget(color_label, 4);
    color_section->addLayout(color_row, 6);
    panel->addLayout(color_section, share(0.08));
    // textChanged fires at each keystroke, before the range check on leaving the field, so typing
    // 17 first delivers 1, which is below the minimum of 2.
    connect(color_custom_input, &QLineEdit::textChanged, this,
            [this](const QString& s) { _on_color_custom_change(s); });

    // 5: colour adjustment
    color_adjust_btn = make_button(qt(t("color_adjust")) + ": " + qt(t("reset")), {.height = {}});
    panel->addWidget(color_adjust_btn, share(0.05));
    connect(color_adjust_btn, &QPushButton::clicked, this, [this] { _open_color_adjust_popup(); });

    // 6: output size
    auto* size_section = new QVBoxLayout;
    size_label = make_label(qt(t("output_size")));
    size_spinner =
        new HoverSpinner({}, qt(t("original_size")),
                         [this](HoverSpinner*, const QString& v) { _on_output_size_change(v); });
    size_custom_row = new QHBoxLayout;
    size_custom_row->setSpacing(5);
    size_percent_input =
        make_text_input({.text = "100", .hint_text = "1~100", .integers_only = true});
    percent_label = make_label("%", {.color = rgba(1, 1, 1, 0.6),
                                     .font_size = 12,
                                     .font_path = _find_font_for_lang(current_lang)});
    size_w_input = make_text_input({.hint_text = "1~1920", .integers_only = true});
    size_x_label = make_label(QString::fromUtf8("×"), {.alignment = Qt::AlignCenter});
    size_h_input = make_text_input({.hint_text = "1~1920", .integers_only = true});
    size_section->addWidget(size_label, 25);
    size_section->addWidget(size_spinner, 35);
    size_section->addLayout(size_custom_row, 40);
    // The row is still empty at this point: the percent, width and height fields are made above
    // but not added by this method. The switch therefore comes after all of them exist.
    _switch_size_input_mode("percent");
    panel->addLayout(size_section, share(0.12));
    connect(size_percent_input, &QLineEdit::textChanged, this,
            [this](const QString& s) { _on_size_percent_change(s); });
    // Width and height share one handler and do not pass their text, since a size takes both
    // values.
    connect(size_w_input, &QLineEdit::textChanged, this, [this] { _on_size_wh_change(); });
    connect(size_h_input, &QLineEdit::textChanged, this, [this] { _on_size_wh_change(); });

    // 7: frame rate
    fps_section = new QWidget;
    auto* fps_layout = vbox(fps_section);
    fps_label = make_label(qt(t("output_fps")));
    auto* fps_row = new QHBoxLayout;
    fps_row->setSpacing(5);
    fps_spinner = new HoverSpinner({}, "10fps",
                                   [this](HoverSpinner*, const QString& v) { _on_fps_change(v); });
    fps_custom_input = make_text_input({.text = "10", .hint_text = "1~60", .integers_only = true});
    fps_unit_label = make_label("fps", {.color = rgba(1, 1, 1, 0.6),
                                        .font_size = 12,
                                        .font_path = _find_font_for_lang(current_lang)});
    fps_unit_label->setFixedWidth(30);
    fps_row->addWidget(fps_spinner, 6);
    fps_row->addWidget(fps_custom_input, 4);
    fps_row->addWidget(fps_unit_label);
    fps_layout->addWidget(fps_label, 4);
    fps_layout->addLayout(fps_row, 6);
    panel->addWidget(fps_section, share(0.08));
    set_opacity(fps_section, 0.5);
    connect(fps_custom_input, &QLineEdit::textChanged, this,
            [this](const QString& s) { _on_fps_custom_change(s); });

    // 8: duration and volume
    video_section = new QWidget;
    auto* video_layout = vbox(video_section);
    duration_label = make_label(qt(t("max_duration")));
    auto* duration_row = new QHBoxLayout;
    duration_row->setSpacing(5);
    duration_spinner =
        new HoverSpinner({}, "10" + qt(t("sec")),
                         [this](HoverSpinner*, const QString& v) { _on_duration_change(v); });
    custom_duration_input =
        make_text_input({.text = "10", .hint_text = "1~600", .integers_only = true});
    sec_unit_label = make_label(qt(t("sec")), {.color = rgba(1, 1, 1, 0.6),
                                               .font_size = 12,
                                               .font_path = _find_font_for_lang(current_lang)});
    sec_unit_label->setFixedWidth(25);
    duration_row->addWidget(duration_spinner, 6);
    duration_row->addWidget(custom_duration_input, 4);
    duration_row->addWidget(sec_unit_label);
    volume_label = make_label(qt(t("volume")) + ": 100%");
    auto* volume_row = new QHBoxLayout;
    volume_row->setContentsMargins(10, 0, 10, 0);
    volume_slider = new FlatSlider;
    volume_slider->setRange(0, 100);
    // As with the dot slider, this comes before the connect, so the label's 100% has to match it
    // by hand.
    volume_slider->setValue(100);
    volume_row->addWidget(volume_slider);
    video_layout->addWidget(duration_label, 15);
    video_layout->addLayout(duration_row, 22);
    video_layout->addWidget(volume_label, 15);
    video_layout->addLayout(volume_row, 26);
    // Takes the last 22 of 100 parts (15 + 22 + 15 + 26 + 22), which keeps the rows above from
    // spreading over the whole section.
    video_layout->addStretch(22);
    panel->addWidget(video_section, share(0.2));
    set_opacity(video_section, 0.5);
    connect(custom_duration_input, &QLineEdit::textChanged, this,
            [this](const QString& s) { _on_custom_duration_change(s); });
    connect(volume_slider, &QSlider::valueChanged, this, [this](int v) { _on_volume_change(v); });

    // Range checks when a number field loses focus.
    struct Range {
        StyledTextInput* field;
        int lo, hi;
    };
    // These limits repeat the hint texts of the fields, such as 2~50 for the colours; change both
    // together.
    for (const Range& r : {Range{color_custom_input, 2, 50}, Range{size_percent_input, 1, 100},
                           Range{size_w_input, 1, 1920}, Range{size_h_input, 1, 1920},
                           Range{fps_custom_input, 1, 60}, Range{custom_duration_input, 1, 600}}) {
        // The members are captured by value because r refers to a temporary list that is gone
        // after the loop, while the connection lives on. editingFinished also fires on Return.
        connect(r.field, &QLineEdit::editingFinished, this,
                [field = r.field, lo = r.lo, hi = r.hi] { _validate_input(field, lo, hi); });
    }

    // 9: spacer, 10: progress
    panel->addStretch(share(0.02));
    progress_bar = new FlatProgressBar;
    panel->addWidget(progress_bar, share(0.03));
    // Transparent rather than hidden: hide() would give up the bar's place in the layout, and the
    // rows would shift when it appeared.
    set_opacity(progress_bar, 0);

    // 11: GIF export
    gif_convert_btn =
        make_button(qt(t("gif_convert")),
                    {.background = _gif_btn_enabled_color, .font_size = 16, .height = 40});
    gif_convert_btn->setEnabled(false);
    panel->addWidget(gif_convert_btn);
    connect(gif_convert_btn, &QPushButton::clicked, this, [this] { _open_gif_convert_popup(); });

    // 12: output buttons
    auto* grid = new QVBoxLayout;
    grid->setSpacing(3);
    auto* top_row = new QHBoxLayout;
    auto* bottom_row = new QHBoxLayout;
    top_row->setSpacing(3);
    bottom_row->setSpacing(3);
    const QColor inactive = theme::INACTIVE_VIEW_BUTTON;
    preview_after_btn =
        make_button(qt(t("after")), {.background = inactive, .font_size = 14, .height = 40});
    convert_btn =
        make_button(qt(t("convert")), {.background = C_HIGHLIGHT, .font_size = 18, .height = 40});
    preview_before_btn =
        make_button(qt(t("before")), {.background = inactive, .font_size = 14, .height = 40});
    save_btn = make_button(qt(t("save")), {.background = C_SUCCESS, .font_size = 18, .height = 40});
    // No result exists yet, so previews and saving start disabled. convert_btn stays enabled, so
    // _convert() can be called before a file is chosen.
    preview_after_btn->setEnabled(false);
    preview_before_btn->setEnabled(false);
    save_btn->setEnabled(false);
    top_row->addWidget(preview_after_btn);
    top_row->addWidget(convert_btn);
    bottom_row->addWidget(preview_before_btn);
    bottom_row->addWidget(save_btn);
    grid->addLayout(top_row);
    grid->addLayout(bottom_row);
    auto* grid_box = new QWidget;
    grid_box->setLayout(grid);
    grid->setContentsMargins(0, 0, 0, 0);
    // Two rows of 40 with a spacing of 3 need 83, which fits in 86. The fixed height also makes
    // the loop in build() skip this box.
    grid_box->setFixedHeight(86);
    panel->addWidget(grid_box);
    connect(preview_after_btn, &QPushButton::clicked, this, [this] { _show_after_preview(); });
    connect(convert_btn, &QPushButton::clicked, this, [this] { _convert(); });
    connect(preview_before_btn, &QPushButton::clicked, this, [this] { _show_before_preview(); });
    connect(save_btn, &QPushButton::clicked, this, [this] { _save(); });

    _update_size_spinner_values();
    // The entries are translated text, so they have to be built again when the language changes.
    // The order here is the order in the list.
    color_spinner->values = {qt(t("color_original")), qt(t("color_many")), qt(t("color_standard")),
                             qt(t("color_few")), qt(t("custom"))};
    fps_spinner->values = {qt(t("original_fps")), "15fps", "10fps", "8fps", qt(t("custom"))};
    duration_spinner->values = duration_entries();
}

void TilvaneApp::build_right_panel(QVBoxLayout* panel) {
    drop_zone = new DropZone;
    drop_hint = make_label(
        qt(t("drop_hint")),
        {.color = C_TEXT_DIM, .font_size = 16, .alignment = Qt::AlignCenter, .wrap = true});
    preview = new PreviewImage;
    preview_video = new QVideoWidget;
    preview_video->setAspectRatioMode(Qt::KeepAspectRatio);
    // Player and audio output are children of the app object, not of the window, so deleting the
    // window does not delete them.
    player = new QMediaPlayer(this);
    audio_output = new QAudioOutput(this);
    player->setAudioOutput(audio_output);
    player->setVideoOutput(preview_video);
    player->setLoops(QMediaPlayer::Infinite);
    // The player reports several states through this signal; only the one saying that a source has
    // finished loading matters here.
    connect(player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
        if (s == QMediaPlayer::LoadedMedia) _on_preview_video_load();
    });
    // Qt counts in milliseconds and the handler in seconds: 1500 becomes 1.5.
    connect(player, &QMediaPlayer::positionChanged, this,
            [this](qint64 ms) { _on_video_position_change(ms / 1000.0); });
    // A duration of 0 means it is not known, and the slider then keeps its maximum. Otherwise it
    // counts whole seconds: 12700 ms gives 12. seek_slider is created further down, so no source
    // may be set on the player before this method has finished.
    connect(player, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        if (ms > 0) seek_slider->setMaximum(static_cast<int>(ms / 1000));
    });
    // Takes the widgets made above, so it must follow them. The hint, the picture and the video
    // get no layout place in this method; they are handed over here together with the drop zone.
    surface = std::make_unique<PreviewSurface>(drop_zone, drop_hint, preview, preview_video);
    drop_zone->on_file_selected = [this](const QString& path) { _on_file_selected(path); };
    panel->addWidget(drop_zone, 1);

    video_controls = new QWidget;
    video_controls->setFixedHeight(40);
    auto* row = new QHBoxLayout(video_controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    const std::string symbols = find_symbol_font();
    // Without a symbol font on the system the search gives an empty path, and the button falls
    // back to the font used for ordinary text.
    play_btn = make_button(qt(t("play")),
                           {.font_path = symbols.empty() ? FONT_PATH : symbols, .height = 36});
    play_btn->setFixedWidth(45);
    seek_slider = new FlatSlider;
    // A provisional range; durationChanged above replaces the maximum once a length is known.
    seek_slider->setRange(0, 100);
    seek_slider->setEnabled(false);
    time_label = make_label("0:00 / 0:00", {.color = C_TEXT_DIM, .font_size = 12});
    // A fixed width keeps the slider beside it from changing length as the time text grows, say
    // from 9:59 to 10:00.
    time_label->setFixedWidth(100);
    row->addWidget(play_btn);
    row->addWidget(seek_slider, 1);
    row->addWidget(time_label);
    panel->addWidget(video_controls);
    set_opacity(video_controls, 0);
    connect(play_btn, &QPushButton::clicked, this, [this] { _toggle_video_playback(); });
}

}  // namespace tilvane
