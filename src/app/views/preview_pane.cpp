// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/preview_pane.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/model/settings_model.hpp"
#include "app/views/choice_selector.hpp"
#include "app/views/key_help.hpp"
#include "app/views/media_player.hpp"
#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"
#include "widgets/preview.hpp"

namespace tilvane {

// Builds the preview side of the window and keeps its buttons in step with what is on screen.
// Presses, keys and drops go out to the image widget, the settings model or the pane's signals;
// their change signals come back to update_view_row and update_grid, which work out the looks of
// the buttons from the current state instead of remembering them. update_view_row ends in
// update_grid, so a change of split or player mode also decides whether the grid is drawn. The
// grid part does nothing until follow_grid has given the pane a model. A non-empty busy text is
// what marks the pane as busy.
PreviewPane::PreviewPane(QWidget* window, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    zone_ = new DropZone;
    hint_ = make_label(
        {}, {.color = C_TEXT_DIM, .font_size = 16, .alignment = Qt::AlignCenter, .wrap = true});
    hint_->setObjectName("drop_hint");
    image_ = new PreviewImage;
    image_->setObjectName("preview");
    surface_ = std::make_unique<PreviewSurface>(zone_, hint_, image_);
    zone_->on_file_selected = [this](const QString& path) { Q_EMIT fileDropped(path); };
    zone_->on_files_selected = [this](const QStringList& paths) { Q_EMIT filesDropped(paths); };
    layout->addWidget(zone_, 1);

    auto* view_row = new QHBoxLayout;
    view_row->setContentsMargins(0, 0, 0, 0);
    view_row->setSpacing(5);
    // The zoom in force; a press switches between fitting and 1:1.
    zoom_ = make_button(
        {},
        {.background = theme::INACTIVE_VIEW_BUTTON, .font_size = 12, .bold = false, .height = 30});
    zoom_->setObjectName("zoom");
    zoom_->setMinimumWidth(70);
    split_ =
        make_button({}, {.background = theme::INACTIVE_VIEW_BUTTON, .font_size = 13, .height = 30});
    split_->setObjectName("split");
    split_->setMinimumWidth(90);
    // The found grid over Before; its tooltip names the keys that nudge it.
    grid_ =
        make_button({}, {.background = theme::INACTIVE_VIEW_BUTTON, .font_size = 13, .height = 30});
    grid_->setObjectName("grid_overlay");
    grid_->setMinimumWidth(70);
    // Hidden until update_grid sees a grid in the model.
    grid_->setVisible(false);
    grid_info_ = make_label({}, {.color = C_TEXT_DIM, .font_size = 12});
    grid_info_->setObjectName("grid_label");
    view_row->addWidget(grid_info_);
    view_row->addStretch(1);
    view_row->addWidget(grid_);
    view_row->addWidget(zoom_);
    view_row->addWidget(split_);
    layout->addLayout(view_row);
    // The image's own state is asked at the press, so a zoom changed by key in between cannot put
    // the toggle out of step.
    connect(zoom_, &QPushButton::clicked, this, [this] {
        if (image_->fitted())
            image_->show_actual_size();
        else
            image_->fit();
    });
    connect(split_, &QPushButton::clicked, this, [this] { set_split(!image_->split()); });
    // Connected before the player exists: update_view_row takes a null player_ as mode none, so an
    // early signal is harmless.
    connect(image_, &PreviewImage::viewChanged, this, &PreviewPane::update_view_row);
    connect(image_, &PreviewImage::splitChanged, this, &PreviewPane::update_view_row);

    // The window's zoom keys, while a picture is on screen.
    PreviewImage* image = image_;
    // Makes one shortcut for each key sequence of an action, with the method to call passed as a
    // member pointer. The image is the context object of the connection, so the connection ends
    // with it.
    const auto key = [this, image](std::string_view action, void (PreviewImage::*act)()) {
        // The pane owns its keys, so they go with it; they act window-wide.
        for (const QKeySequence& keys : keys_for(action)) {
            auto* shortcut = new QShortcut(keys, this);
            shortcut->setContext(Qt::WindowShortcut);
            connect(shortcut, &QShortcut::activated, image, [image, act] {
                if (image->isVisible() && image->has_texture()) (image->*act)();
            });
        }
    };
    key("key_zoom_in", &PreviewImage::zoom_in);
    key("key_zoom_out", &PreviewImage::zoom_out);
    key("key_fit", &PreviewImage::fit);
    key("key_actual_size", &PreviewImage::show_actual_size);

    player_ = new MediaPlayer(*surface_);
    layout->addWidget(player_);
    connect(player_, &MediaPlayer::modeChanged, this, &PreviewPane::update_view_row);

    busy_ = make_label({}, {.font_size = 15, .alignment = Qt::AlignCenter});
    busy_->setObjectName("busy");
    // A child of the pane but in no layout: place_busy puts it over the zone by hand.
    busy_->setParent(this);
    busy_->setAttribute(Qt::WA_TransparentForMouseEvents);
    busy_->setStyleSheet(QString("QLabel { background: %1; color: %2; border-radius: 8px;"
                                 " padding: 12px 20px; }")
                             .arg(C_DIALOG_BG.name(), C_TEXT.name()));
    busy_->hide();
    busy_timer_ = new QTimer(this);
    // In milliseconds: with three dots, one full round takes 900 ms.
    busy_timer_->setInterval(300);
    connect(busy_timer_, &QTimer::timeout, this, &PreviewPane::step_busy);
    // The banner is outside the layout, so it learns of the zone's moves and resizes through
    // eventFilter.
    zone_->installEventFilter(this);

    overlay_ = new TouchTransparentOverlay(window);
    overlay_->setObjectName("drag_overlay");
    new WindowDropHandler(window, zone_, overlay_);
    // Comes last because it writes to the widgets made above: they were created with empty texts,
    // and this also sets the first state of the view row.
    retranslate();
}

// Defaulted here and not in the header, where PreviewSurface is only declared: unique_ptr needs
// the complete type to delete it.
PreviewPane::~PreviewPane() = default;

void PreviewPane::show_texture(const DotTexture& texture) {
    surface_->switch_to_image();
    image_->set_texture(texture);
}

void PreviewPane::show_picture(const cv::Mat& picture) {
    surface_->switch_to_image();
    surface_->show_picture(picture);
}

void PreviewPane::show_hint() {
    player_->clear();
    image_->clear_preview();
    surface_->show_hint();
}

// Stores the text first, since place_busy does nothing while it is empty. A second call with
// another text swaps the text and starts the dots over.
void PreviewPane::set_busy(const QString& text) {
    busy_text_ = text;
    if (text.isEmpty()) {
        busy_timer_->stop();
        busy_->hide();
        zone_->unsetCursor();
        return;
    }
    // step_busy advances before it draws: (2 + 1) % 3 is 0, so the banner starts with the first
    // dot filled.
    busy_step_ = 2;
    step_busy();
    busy_timer_->start();
    busy_->show();
    // The zone is a sibling of the banner, so the banner has to be lifted above it.
    busy_->raise();
    zone_->setCursor(Qt::BusyCursor);
}

bool PreviewPane::busy() const {
    return !busy_text_.isEmpty();
}

void PreviewPane::step_busy() {
    busy_step_ = (busy_step_ + 1) % 3;
    QString dots;
    // One filled circle among hollow ones: step 1 gives hollow, filled, hollow.
    for (int i = 0; i < 3; ++i) dots += i == busy_step_ ? QChar(0x25CF) : QChar(0x25CB);
    busy_->setText(busy_text_ + "\n" + dots);
    place_busy();
}

// Centres the banner on the zone. Both are children of the pane, so the zone's geometry and the
// banner's position use the same coordinates.
void PreviewPane::place_busy() {
    if (busy_text_.isEmpty()) return;
    const QRect zone = zone_->geometry();
    // Leaves 20 pixels on either side, but never limits the banner to less than 80: a zone 600
    // wide allows 560, one 100 wide allows 80. The limit must be set before adjustSize, whose
    // result the centring uses.
    busy_->setMaximumWidth(std::max(80, zone.width() - 40));
    busy_->adjustSize();
    const QSize size = busy_->size();
    busy_->move(zone.center().x() - size.width() / 2, zone.center().y() - size.height() / 2);
}

bool PreviewPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == zone_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        place_busy();
    // The event is only watched: the zone still receives it.
    return QWidget::eventFilter(watched, event);
}

QImage PreviewPane::shown_texture() const {
    return image_->texture().to_image();
}

void PreviewPane::set_comparison(const DotTexture& before, const DotTexture& after) {
    image_->set_comparison(before, after);
    update_view_row();
}

void PreviewPane::set_split(bool on) {
    image_->set_split(on);
    // The row reads the split state back from the image, so the button shows what the image took
    // on and not what was asked for.
    update_view_row();
}

bool PreviewPane::split() const {
    return image_->split();
}

// Keeps a plain pointer, so the model must outlive its use here. Each call adds connections
// without removing earlier ones; a second call would make one click toggle the overlay twice.
void PreviewPane::follow_grid(SettingsModel& model) {
    model_ = &model;
    connect(&model, &SettingsModel::changed, this, &PreviewPane::update_grid);
    connect(grid_, &QPushButton::clicked, this,
            [this] { model_->set_grid_overlay(!model_->grid_overlay()); });
    // Nudges go straight to the model; the moved grid comes back through its changed signal.
    connect(image_, &PreviewImage::gridNudged, &model, &SettingsModel::nudge_grid);
    connect(image_, &PreviewImage::gridReset, &model, &SettingsModel::clear_grid_nudges);
    update_grid();
}

void PreviewPane::set_finding_grid(bool finding) {
    finding_grid_ = finding;
    update_grid();
}

void PreviewPane::set_before_shown(bool before) {
    before_shown_ = before;
    update_grid();
}

bool PreviewPane::grid_over_before() const {
    // update_grid gives the image a grid only over Before or a split view, so a grid without a
    // split means Before alone.
    return image_->grid().has_value() && !image_->split();
}

void PreviewPane::update_grid() {
    if (!model_) return;
    const auto& grid = model_->grid();
    const bool available = grid.has_value();
    QString info;
    if (available) {
        // The pitch is told with two decimals, so 3.984 reads 3.98, followed by the number of dots
        // across and down.
        info =
            text_of("grid_found").arg(grid->x.pitch, 0, 'f', 2).arg(grid->x.dots).arg(grid->y.dots);
    } else if (finding_grid_ && model_->auto_grid()) {
        // Said only while Auto is on; otherwise the label stays empty.
        info = text_of("grid_finding");
    }
    grid_info_->setText(info);
    grid_->setVisible(available);
    grid_->set_background_color(model_->grid_overlay() ? C_ACCENT : theme::INACTIVE_VIEW_BUTTON);
    // Set along with the colour, or it would still hold the colour of the former state.
    grid_->original_background = grid_->background_color();
    // Needs a grid, the overlay switched on, and Before visible, alone or as half of the split
    // view.
    const bool drawn = available && model_->grid_overlay() && (before_shown_ || image_->split());
    image_->set_grid(drawn ? model_->grid() : std::nullopt, model_->source_width());
}

void PreviewPane::update_view_row() {
    // Videos play fitted: no zoom, no percentage.
    const MediaPlayer::Mode mode = player_ ? player_->mode() : MediaPlayer::Mode::none;
    // Must come before the next step, which reads zoomable() back to decide whether the zoom
    // button shows.
    image_->set_zoomable(mode != MediaPlayer::Mode::silent_video &&
                         mode != MediaPlayer::Mode::sound_video);
    const bool picture = (image_->has_texture() && image_->zoomable()) || image_->split();
    zoom_->setVisible(picture);
    // The factor is rounded to a whole percentage: 0.333 reads 33%.
    zoom_->setText(picture ? QString::number(std::lround(image_->zoom() * 100)) + "%" : QString());
    split_->setEnabled(image_->can_split());
    split_->set_background_color(image_->split() ? C_ACCENT : theme::INACTIVE_VIEW_BUTTON);
    split_->original_background = split_->background_color();
    update_grid();
}

// With no font chosen the texts still change and the fonts stay. Pixel sizes are read back from
// the widgets, so each keeps its own. The zoom button gets no text here, as update_view_row writes
// its percentage.
void PreviewPane::retranslate() {
    const std::string font = current_font;
    if (!font.empty()) {
        hint_->setFont(font_for(font, hint_->font().pixelSize()));
        overlay_->label()->setFont(font_for(font, overlay_->label()->font().pixelSize()));
        grid_info_->setFont(font_for(font, grid_info_->font().pixelSize()));
    }
    for (StyledButton* b : {zoom_, split_, grid_})
        if (!font.empty()) b->setFont(font_for(font, b->font().pixelSize(), b->font().bold()));
    split_->setText(text_of("split"));
    grid_->setText(text_of("grid_overlay"));
    grid_->setToolTip(text_of("grid_overlay_tip"));
    split_->setToolTip(text_of("tip_split"));
    zoom_->setToolTip(tip_with_keys(text_of("tip_zoom"), {"key_fit", "key_actual_size"}));
    update_view_row();
    hint_->setText(text_of("drop_hint"));
    if (!font.empty()) busy_->setFont(font_for(font, busy_->font().pixelSize()));
    overlay_->label()->setText(text_of("drop_here"));
    image_->update();  // the split view's half labels
    player_->retranslate();
}

}  // namespace tilvane
