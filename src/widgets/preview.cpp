// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/preview.hpp"

#include <QChildEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>
#include <opencv2/imgproc.hpp>

#include "engine/media.hpp"
#include "i18n/i18n.hpp"
#include "widgets/controls.hpp"

namespace tilvane {

// Converts pictures for the screen and runs the panel that shows them. PreviewSurface passes
// converted images to PreviewImage, which fits them into the drop zone and keeps the scaled pixmap
// between repaints. The surface switches between hint, picture and video by hiding the others,
// raising the chosen widget and recording the state. Separately, the window's event filter shows
// the drag overlay and sends dropped files to DropZone, which checks the extension and calls its
// handler after a short delay.
QImage bgr_to_texture(const cv::Mat& image) {
    const int w = image.cols, h = image.rows;
    QImage out(w, h, QImage::Format_RGB888);
    const int cn = image.channels();
    for (int y = 0; y < h; ++y) {
        const uchar* s = image.ptr<uchar>(y);
        // Row starts are fetched per line because rows may be padded: QImage aligns them to 4
        // bytes, so 5 RGB pixels take 16 bytes, not 15.
        uchar* d = out.scanLine(y);
        for (int x = 0; x < w; ++x, s += cn, d += 3) {
            if (cn == 1) {
                d[0] = d[1] = d[2] = s[0];
            } else if (cn == 4) {
                const float a = s[3] / 255.0f;
                // At y 3, x 25 gives 0 + 2, even, so 200; x 12 gives 0 + 1, odd, so 255.
                const float checker = ((y / 10 + x / 10) % 2 == 0) ? 200.0f : 255.0f;
                // Source channels are B, G, R and the output is R, G, B, hence s[2] first. A value
                // of 100 with alpha 128 over 200 gives 50.2 + 99.6 = 149.8, stored as 149.
                d[0] = static_cast<uchar>(s[2] * a + checker * (1.0f - a));
                d[1] = static_cast<uchar>(s[1] * a + checker * (1.0f - a));
                d[2] = static_cast<uchar>(s[0] * a + checker * (1.0f - a));
            } else {
                d[0] = s[2];
                d[1] = s[1];
                d[2] = s[0];
            }
        }
    }
    return out;
}

QImage make_display_texture(const cv::Mat& image, int max_side) {
    if (image.empty()) return {};
    // 32-bit pixels are what the painter scales without a conversion first.
    const int longer = std::max(image.cols, image.rows);
    // Pictures within the limit keep their size; nothing is enlarged here.
    if (longer <= max_side) return bgr_to_texture(image).convertToFormat(QImage::Format_RGB32);
    const double f = static_cast<double>(max_side) / longer;
    cv::Mat small;
    // The floor of 1 matters for long strips: 20000 x 3 at a limit of 4096 has a factor of 0.2048,
    // so the height would truncate to 0, which cv::resize rejects.
    cv::resize(image, small,
               cv::Size(std::max(1, static_cast<int>(image.cols * f)),
                        std::max(1, static_cast<int>(image.rows * f))),
               0, 0, cv::INTER_AREA);
    return bgr_to_texture(small).convertToFormat(QImage::Format_RGB32);
}

bool is_droppable_path(const QString& path) {
    // Cutting off the folders first keeps their dots out: "a.b/readme" has no extension and is
    // refused.
    const int slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString name = path.mid(slash + 1);
    const int dot = name.lastIndexOf('.');
    if (dot <= 0) return false;  // none, or only a leading dot
    return is_accepted_extension(name.mid(dot).toLower().toStdString());
}

// ---- PreviewImage -----------------------------------------------------------------

// The drop zone's corner radius and the width of its border (line and
// the pixel outside it), which a picture in the zone leaves uncovered.
constexpr int ZONE_RADIUS = 10;
constexpr int ZONE_EDGE = 3;

PreviewImage::PreviewImage(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void PreviewImage::set_texture(const QImage& texture) {
    texture_ = texture;
    // paintEvent compares sizes only, so a new picture of the same size would show the old pixmap
    // if this were kept.
    scaled_ = QPixmap();
    update();
}

void PreviewImage::clear_preview() {
    texture_ = QImage();
    scaled_ = QPixmap();
    update();
}

QRect PreviewImage::picture_rect() const {
    if (texture_.isNull() || width() <= 0 || height() <= 0) return {};
    // A 400 x 300 picture in a 600 x 600 widget becomes 600 x 450, placed at (0, 75). The result
    // may be larger than the picture.
    const QSize fitted = texture_.size().scaled(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void PreviewImage::paintEvent(QPaintEvent*) {
    if (texture_.isNull()) return;
    QPainter p(this);
    // The picture stays inside the drop zone's border and rounded corners.
    QPainterPath inside;
    // The inner radius is 10 - 3 = 7, so the clip's corners run parallel to the zone's border.
    inside.addRoundedRect(QRectF(rect()).adjusted(ZONE_EDGE, ZONE_EDGE, -ZONE_EDGE, -ZONE_EDGE),
                          ZONE_RADIUS - ZONE_EDGE, ZONE_RADIUS - ZONE_EDGE);
    p.setClipPath(inside);
    const QRect target = picture_rect();
    // Fitting an extremely thin picture can round one side to 0: 5000 x 10 in a 300 px wide view
    // gives height 0, and there is nothing to draw.
    if (target.isEmpty()) return;
    // Scaling is redone only after a change of size or a reset; an empty pixmap is 0 x 0 and so
    // never matches a target that is drawn.
    if (scaled_.size() != target.size()) {
        // Enlarged pictures stay crisp; reduced ones are smoothed.
        const bool enlarging = target.width() > texture_.width();
        scaled_ = QPixmap::fromImage(
            texture_.scaled(target.size(), Qt::IgnoreAspectRatio,
                            enlarging ? Qt::FastTransformation : Qt::SmoothTransformation));
    }
    p.drawPixmap(target.topLeft(), scaled_);
}

// ---- DropZone ------------------------------------------------------------------------

DropZone::DropZone(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void DropZone::handle_dropped_path(const QString& path) {
    // Without a handler no timer is started, so one set later does not receive this drop.
    if (!is_droppable_path(path) || !on_file_selected) return;
    QPointer<DropZone> self(this);
    // Waiting on the event loop lets the drop finish before the handler runs. The timer is tied to
    // this widget and does not fire once it is destroyed.
    QTimer::singleShot(300, this, [self, path] {
        if (self && self->on_file_selected) self->on_file_selected(path);
    });
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(C_PANEL);
    p.drawRoundedRect(r, ZONE_RADIUS, ZONE_RADIUS);
    // 2 px line, 10 px dashes with 5 px gaps (pattern units are line widths).
    QPen pen(C_ACCENT, 2);
    pen.setDashPattern({5.0, 2.5});
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, ZONE_RADIUS, ZONE_RADIUS);
}

void DropZone::resizeEvent(QResizeEvent*) {
    // Child widgets have no layout; this and childEvent keep them at the zone's full size, hidden
    // ones included.
    for (QObject* child : children())
        if (auto* w = qobject_cast<QWidget*>(child)) w->setGeometry(rect());
}

void DropZone::childEvent(QChildEvent* e) {
    QWidget::childEvent(e);
    if (e->added())
        if (auto* w = qobject_cast<QWidget*>(e->child())) w->setGeometry(rect());
}

// ---- overlay ----------------------------------------------------------------------------

TouchTransparentOverlay::TouchTransparentOverlay(QWidget* window) : QWidget(window) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    label_ = make_label(QString::fromStdString(t("drop_here")),
                        {.font_size = 28, .bold = true, .alignment = Qt::AlignCenter, .wrap = true},
                        this);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The label gets its place here because no layout manages it.
    on_window_resize(window->width(), window->height());
    hide();
}

QRect TouchTransparentOverlay::box_rect() const {
    return QRect((width() - 400) / 2, (height() - 200) / 2, 400, 200);
}

void TouchTransparentOverlay::on_window_resize(int width, int height) {
    setGeometry(0, 0, width, height);
    label_->setGeometry(box_rect());
}

void TouchTransparentOverlay::attach() {
    // Takes the parent's present size, so showing the veil does not depend on an earlier resize
    // event.
    if (parentWidget()) on_window_resize(parentWidget()->width(), parentWidget()->height());
    show();
    raise();
}

void TouchTransparentOverlay::detach() {
    hide();
}

void TouchTransparentOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The veil goes first, at 30 % black, so the box painted after it is not darkened.
    p.fillRect(rect(), rgba(0, 0, 0, 0.3));
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(0.06, 0.21, 0.38, 0.95));
    p.drawRoundedRect(box_rect(), 20, 20);
}

WindowDropHandler::WindowDropHandler(QWidget* window, DropZone* zone,
                                     TouchTransparentOverlay* overlay)
    : QObject(window), zone_(zone), overlay_(overlay) {
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

bool WindowDropHandler::eventFilter(QObject* watched, QEvent* e) {
    // True ends the event here; false lets the window handle it as well.
    switch (e->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(e);
            if (!drag->mimeData()->hasUrls()) return false;
            drag->acceptProposedAction();
            overlay_->attach();
            return true;
        }
        case QEvent::DragMove:
            static_cast<QDragMoveEvent*>(e)->acceptProposedAction();
            return true;
        case QEvent::DragLeave:
            overlay_->detach();
            return true;
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(e);
            overlay_->detach();
            // Each local file is handed on by itself, so a drop of three accepted files leads to
            // three handler calls.
            for (const QUrl& url : drop->mimeData()->urls())
                if (url.isLocalFile()) zone_->handle_dropped_path(url.toLocalFile());
            drop->acceptProposedAction();
            return true;
        }
        case QEvent::Resize:
            overlay_->on_window_resize(static_cast<QWidget*>(watched)->width(),
                                       static_cast<QWidget*>(watched)->height());
            return false;
        default:
            return false;
    }
}

// ---- PreviewSurface ------------------------------------------------------------------------

PreviewSurface::PreviewSurface(DropZone* zone, QLabel* hint, PreviewImage* preview_image,
                               QWidget* video_view)
    : drop_zone(zone), drop_hint(hint), preview(preview_image), preview_video(video_view) {
    // Reparenting hides a widget, so the hint needs the show() that follows. It also triggers the
    // zone's childEvent, which stretches the widget over the zone.
    drop_hint->setParent(drop_zone);
    drop_hint->show();
    preview->setParent(drop_zone);
    preview->hide();
    // The video view is optional; its uses below test for null as well.
    if (preview_video) {
        preview_video->setParent(drop_zone);
        preview_video->hide();
    }
}

void PreviewSurface::show_picture(const std::optional<cv::Mat>& image) {
    // The state is left alone here: a picture set while the hint is up appears only after
    // switch_to_image().
    if (!image || image->empty()) return;
    preview->set_texture(bgr_to_texture(*image));
}

void PreviewSurface::show_first_frame(const cv::Mat& frame) {
    // The switch happens even for an empty frame, in which case the preview still holds its
    // previous picture.
    switch_to_image();
    if (!frame.empty()) preview->set_texture(bgr_to_texture(frame));
}

void PreviewSurface::show_texture(const QImage& texture) {
    switch_to_image();
    // A null texture likewise keeps the picture already set.
    if (!texture.isNull()) preview->set_texture(texture);
}

void PreviewSurface::switch_to_image() {
    drop_hint->hide();
    // A video view above the picture would hide what is shown now.
    if (preview_video) preview_video->hide();
    preview->show();
    // The zone's children share one rectangle, so the one shown must also be on top.
    preview->raise();
    current_state = State::image;
}

void PreviewSurface::show_hint() {
    // The preview is hidden, not cleared; switch_to_image() brings the same picture back.
    preview->hide();
    if (preview_video) preview_video->hide();
    drop_hint->show();
    drop_hint->raise();
    current_state = State::hint;
}

void PreviewSurface::switch_to_video() {
    drop_hint->hide();
    preview->hide();
    // Without a video view the zone's bare panel is left showing, though the state still becomes
    // video.
    if (preview_video) {
        preview_video->show();
        preview_video->raise();
    }
    current_state = State::video;
}

}  // namespace tilvane
