// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/views/preview_pane.hpp"

#include <QVBoxLayout>
#include <QVideoWidget>

#include "app/views/choice_selector.hpp"
#include "app/views/media_player.hpp"
#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"
#include "widgets/preview.hpp"

namespace tilvane {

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
    video_ = new QVideoWidget;
    video_->setAspectRatioMode(Qt::KeepAspectRatio);
    surface_ = std::make_unique<PreviewSurface>(zone_, hint_, image_, video_);
    zone_->on_file_selected = [this](const QString& path) { Q_EMIT fileDropped(path); };
    layout->addWidget(zone_, 1);
    player_ = new MediaPlayer(*surface_, video_);
    layout->addWidget(player_);

    overlay_ = new TouchTransparentOverlay(window);
    overlay_->setObjectName("drag_overlay");
    new WindowDropHandler(window, zone_, overlay_);
    retranslate();
}

PreviewPane::~PreviewPane() = default;

void PreviewPane::show_texture(const QImage& texture) {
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

QImage PreviewPane::shown_texture() const {
    return image_->texture();
}

void PreviewPane::retranslate() {
    const std::string font = current_font;
    if (!font.empty()) {
        hint_->setFont(font_for(font, hint_->font().pixelSize()));
        overlay_->label()->setFont(font_for(font, overlay_->label()->font().pixelSize()));
    }
    hint_->setText(text_of("drop_hint"));
    overlay_->label()->setText(text_of("drop_here"));
    player_->retranslate();
}

}  // namespace tilvane
