// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/preview.hpp"

#include <algorithm>
#include <cmath>

#include <QChildEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <opencv2/imgproc.hpp>

#include "engine/formats/file_kind.hpp"
#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"
#include "widgets/display_texture.hpp"

namespace tilvane {

// Switches a drop zone between its hint and its preview picture. Both widgets become children of
// the zone; showing one hides the other, raises it and records the choice in current_state.
// Pictures are turned into textures and handed to the preview.
PreviewSurface::PreviewSurface(DropZone* zone, QLabel* hint, PreviewImage* preview_image)
    : drop_zone(zone), drop_hint(hint), preview(preview_image) {
    drop_hint->setParent(drop_zone);
    drop_hint->show();
    preview->setParent(drop_zone);
    preview->hide();
}

// Replaces the texture without touching visibility or current_state, so a picture set while the
// hint shows stays hidden.
void PreviewSurface::show_picture(const std::optional<cv::Mat>& image) {
    if (!image || image->empty()) return;
    preview->set_texture(bgr_to_texture(*image));
}

void PreviewSurface::show_first_frame(const cv::Mat& frame) {
    switch_to_image();
    // An empty frame still switches to the preview, which then keeps its earlier texture.
    if (!frame.empty()) preview->set_texture(bgr_to_texture(frame));
}

void PreviewSurface::show_texture(const DotTexture& texture) {
    switch_to_image();
    if (!texture.is_null()) preview->set_texture(texture);
}

void PreviewSurface::switch_to_image() {
    drop_hint->hide();
    preview->show();
    preview->raise();
    current_state = State::image;
}

void PreviewSurface::show_hint() {
    preview->hide();
    drop_hint->show();
    drop_hint->raise();
    current_state = State::hint;
}

}  // namespace tilvane
