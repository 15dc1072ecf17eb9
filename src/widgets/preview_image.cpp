// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <QChildEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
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
#include "widgets/theme.hpp"

namespace tilvane {

// Shows one picture, or two with a divider between them, in a view that can be fitted, zoomed and
// panned. The view is either fitted, worked out afresh from the widget's size, or held as a width
// in widget pixels and a centre in shares of the picture. picture_rectf turns both into the
// rectangle that painting, zooming and mouse handling share. Zooming and panning end in place or
// fit, which repaint, refresh the cursor and emit viewChanged. Painting sends enlarged dot grids
// to draw_dots and the rest to draw_pixels.
PreviewImage::PreviewImage(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);  // the cursor tells what a press would do
}

void PreviewImage::set_texture(const DotTexture& texture) {
    const QSize old = texture_.size(), now = texture.size();
    // The other picture of the pair stands over the same part of the view
    // even when their sizes differ; any other new size starts fitted.
    const bool pair = can_split() && ((old == before_.size() && now == after_.size()) ||
                                      (old == after_.size() && now == before_.size()));
    texture_ = texture;
    // In split mode the layout follows before_, so a new texture_ leaves the view where it is.
    if (old != now && !pair && !split_) {
        fitted_ = true;
        centre_ = {0.5, 0.5};
    }
    // Whether the picture overflows the widget may have changed without the mouse moving, so the
    // cursor is worked out again from the global position.
    update_cursor(mapFromGlobal(QCursor::pos()));
    update();
    changed_view();
}

void PreviewImage::clear_preview() {
    texture_ = DotTexture();
    scaled_texture_ = {};
    // Emptying the pair through set_comparison also checks again whether split mode can stay on.
    set_comparison({}, {});
    fitted_ = true;
    centre_ = {0.5, 0.5};
    update();
    changed_view();
}

// In split mode "before" sets the frame for layout, zoom and coordinates, and "after" is fitted
// into it by after_rectf.
QSize PreviewImage::base_size() const {
    return split_ ? before_.size() : texture_.size();
}

// Gives the picture's place in widget pixels, which may reach past the widget when zoomed in. An
// empty result means there is nothing to lay out, and callers test for it before dividing by its
// size.
QRectF PreviewImage::picture_rectf() const {
    const QSize base = base_size();
    if (base.isEmpty() || width() <= 0 || height() <= 0) return {};
    if (fitted_) {
        // A 100x50 picture in a 300x200 widget becomes 300x150 and starts at y 25. The integer
        // halves keep the corner on whole widget pixels.
        const QSize fitted = base.scaled(size(), Qt::KeepAspectRatio);
        return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2),
                      QSizeF(fitted));
    }
    // screen_width_ counts widget pixels and the height follows from the picture's proportions, so
    // one number holds the scale of both axes.
    const double w = screen_width_;
    const double h = w * base.height() / base.width();
    // Whole device pixels at the top-left keep every enlarged picture pixel
    // the same size on screen.
    const double dpr = devicePixelRatioF();
    const QPointF top_left(std::round((width() / 2.0 - centre_.x() * w) * dpr) / dpr,
                           std::round((height() / 2.0 - centre_.y() * h) * dpr) / dpr);
    return QRectF(top_left, QSizeF(w, h));
}

QRect PreviewImage::picture_rect() const {
    const QRectF r = picture_rectf();
    return QRect(
        QPoint(static_cast<int>(std::round(r.left())), static_cast<int>(std::round(r.top()))),
        QSize(static_cast<int>(std::round(r.width())), static_cast<int>(std::round(r.height()))));
}

// Zoom counts device pixels per picture pixel: a picture 400 pixels wide shown across 200 widget
// pixels at a pixel ratio of 2 has zoom 1.0.
double PreviewImage::zoom() const {
    const QSize base = base_size();
    if (base.isEmpty()) return 1.0;
    return picture_rectf().width() * devicePixelRatioF() / base.width();
}

// The zoom the fitted view would have, whatever the present view is. A 1600x800 picture in a
// 400x400 widget fits as 400x200, which is 0.25 at a pixel ratio of 1 and 0.5 at 2.
double PreviewImage::fit_zoom() const {
    const QSize base = base_size();
    if (base.isEmpty() || width() <= 0 || height() <= 0) return 1.0;
    return base.scaled(size(), Qt::KeepAspectRatio).width() * devicePixelRatioF() / base.width();
}

// A picture larger than the widget can shrink down to its fitted size, and a smaller one down to
// its actual size.
double PreviewImage::min_zoom() const {
    return std::min(fit_zoom(), 1.0);
}

// Taking the larger value keeps the fitted zoom within reach even when it exceeds MAX_ZOOM, and
// keeps the bounds of the clamp in zoom_to in order.
double PreviewImage::max_zoom() const {
    return std::max(fit_zoom(), MAX_ZOOM);
}

void PreviewImage::fit() {
    fitted_ = true;
    centre_ = {0.5, 0.5};
    update_cursor(mapFromGlobal(QCursor::pos()));
    update();
    changed_view();
}

void PreviewImage::show_actual_size() {
    zoom_to(1.0, QPointF(width() / 2.0, height() / 2.0));
}

void PreviewImage::set_zoomable(bool on) {
    if (on == zoomable_) return;
    zoomable_ = on;
    // Without zooming there would be no way back from a zoomed view, so it returns to fitted. fit
    // emits viewChanged itself, hence the early return.
    if (!on && !fitted_) {
        fit();
        return;
    }
    changed_view();
}

// Changes the zoom while the picture point under anchor, given in widget pixels, stays where it
// is. The zoom is clamped first, so callers may ask for values out of range.
void PreviewImage::zoom_to(double zoom, QPointF anchor) {
    const QSize base = base_size();
    if (base.isEmpty() || !zoomable_) return;
    zoom = std::clamp(zoom, min_zoom(), max_zoom());
    const double fitting = fit_zoom();
    // Landing on the fitted zoom switches to the fitted state rather than storing an equal width,
    // so the picture follows later resizes. The tolerance is relative because repeated steps leave
    // small rounding errors.
    if (std::abs(zoom - fitting) < 1e-9 * fitting) {
        fit();
        return;
    }
    // This must be read before place changes the view, as it depends on the old rectangle.
    const QPointF at = to_picture(anchor);
    const double w = zoom * base.width() / devicePixelRatioF();
    const double h = w * base.height() / base.width();
    // Solves picture_rectf's placement for the centre. Take a picture 100 wide in a widget 200
    // wide, going from zoom 2 to 8 at a pixel ratio of 1 with the anchor at x 150: the anchor is
    // over pixel 75, w is 800, and the centre becomes 0.75 - 50 / 800 = 0.6875. The left edge is
    // then at -450, and pixel 75 is again at 150.
    const QPointF centre(at.x() / base.width() - (anchor.x() - width() / 2.0) / w,
                         at.y() / base.height() - (anchor.y() - height() / 2.0) / h);
    place(w, centre);
}

void PreviewImage::zoom_in() {
    zoom_to(zoom() * ZOOM_STEP, QPointF(width() / 2.0, height() / 2.0));
}

void PreviewImage::zoom_out() {
    zoom_to(zoom() / ZOOM_STEP, QPointF(width() / 2.0, height() / 2.0));
}

// Moving the picture right moves the centre left: with a width of 800, a delta of 80 takes the
// centre from 0.5 to 0.4. The scale stays, and place stops the move at the picture's edges.
void PreviewImage::pan_by(QPointF delta) {
    const QRectF r = picture_rectf();
    if (r.isEmpty()) return;
    place(r.width(),
          QPointF(centre_.x() - delta.x() / r.width(), centre_.y() - delta.y() / r.height()));
}

// The half pixel of slack keeps rounding errors from making a picture that just fits look
// draggable.
bool PreviewImage::pannable() const {
    const QRectF r = picture_rectf();
    return !r.isEmpty() && (r.width() > width() + 0.5 || r.height() > height() + 0.5);
}

// Maps widget pixels to picture pixels of base_size. Points outside the picture give values below
// zero or past its size, as nothing is clamped here; to_widget is the inverse.
QPointF PreviewImage::to_picture(QPointF widget_point) const {
    const QRectF r = picture_rectf();
    const QSize base = base_size();
    if (r.isEmpty()) return {};
    return QPointF((widget_point.x() - r.left()) * base.width() / r.width(),
                   (widget_point.y() - r.top()) * base.height() / r.height());
}

QPointF PreviewImage::to_widget(QPointF picture_point) const {
    const QRectF r = picture_rectf();
    const QSize base = base_size();
    if (r.isEmpty()) return {};
    return QPointF(r.left() + picture_point.x() * r.width() / base.width(),
                   r.top() + picture_point.y() * r.height() / base.height());
}

void PreviewImage::place(double screen_width, QPointF centre) {
    // This has to come before clamp_view, which leaves a fitted view alone.
    fitted_ = false;
    screen_width_ = screen_width;
    centre_ = centre;
    clamp_view();
    update_cursor(mapFromGlobal(QCursor::pos()));
    update();
    changed_view();
}

void PreviewImage::clamp_view() {
    const QSize base = base_size();
    if (fitted_ || base.isEmpty()) return;
    const double w = screen_width_, h = w * base.height() / base.width();
    // An axis that fits in the widget is centred. On a longer one the centre stays half a view
    // away from both ends, so no gap opens at an edge: a view of 200 over an extent of 800 has a
    // margin of 0.125 and allows 0.125 to 0.875.
    auto axis = [](double c, double view, double extent) {
        if (extent <= view) return 0.5;
        const double margin = view / 2.0 / extent;
        return std::clamp(c, margin, 1.0 - margin);
    };
    centre_ = QPointF(axis(centre_.x(), width(), w), axis(centre_.y(), height(), h));
}

void PreviewImage::changed_view() {
    Q_EMIT viewChanged();
}

void PreviewImage::set_comparison(const DotTexture& before, const DotTexture& after) {
    // The old frame is read before the pair is replaced, because in split mode it comes from
    // before_.
    const QSize old_base = base_size();
    before_ = before;
    after_ = after;
    if (before_.is_null()) scaled_before_ = {};
    if (after_.is_null()) scaled_after_ = {};
    if (split_ && !can_split()) {
        // set_split repaints and emits the signals, so nothing is left to do here.
        set_split(false);
        return;
    }
    // A centre and width chosen for a frame of another size would show a different part, so the
    // view starts fitted again.
    if (split_ && old_base != base_size()) fit();
    update();
}

void PreviewImage::set_split(bool on) {
    // A request to split without a usable pair counts as a request to turn it off, so split_ is
    // not set unless can_split agrees.
    if (on && !can_split()) on = false;
    if (on == split_) return;
    split_ = on;
    // A picture of another size than the one shown until now lays out the
    // view: the place on screen stays, since the view is kept in shares.
    clamp_view();
    update_cursor(mapFromGlobal(QCursor::pos()));
    update();
    Q_EMIT splitChanged(split_);
    changed_view();
}

// The share is of the widget's width, not the picture's, so the divider stays put while the
// picture is zoomed or panned: 0.25 of 800 is x 200.
void PreviewImage::set_split_position(double share) {
    split_at_ = std::clamp(share, 0.0, 1.0);
    update();
}

int PreviewImage::divider_x() const {
    return static_cast<int>(std::round(split_at_ * width()));
}

bool PreviewImage::near_divider(QPointF pos) const {
    return split_ && std::abs(pos.x() - divider_x()) <= 6;
}

// A drag in progress decides the cursor before the position does, so it does not flicker when the
// mouse leaves the divider. Otherwise the order matches mousePressEvent: divider first, then
// panning.
void PreviewImage::update_cursor(QPointF pos) {
    if (drag_ == Drag::pan) {
        setCursor(Qt::ClosedHandCursor);
    } else if (drag_ == Drag::divider || near_divider(pos)) {
        setCursor(Qt::SplitHCursor);
    } else if (pannable()) {
        setCursor(Qt::OpenHandCursor);
    } else {
        unsetCursor();
    }
}

void PreviewImage::resizeEvent(QResizeEvent*) {
    // A zoomed picture keeps its scale on resize and has its centre brought back within range. A
    // fitted one needs no change here, since picture_rectf reads the new size.
    clamp_view();
    changed_view();
}

void PreviewImage::wheelEvent(QWheelEvent* e) {
    if (base_size().isEmpty() || !zoomable_) {
        e->ignore();
        return;
    }
    // Fine-grained wheels and touchpads send parts of a notch.
    const double notches = e->angleDelta().y() / 120.0;
    if (notches != 0) zoom_to(zoom() * std::pow(ZOOM_STEP, notches), e->position());
    e->accept();
}

void PreviewImage::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    // The divider is tested first, as it can lie over a picture that could also be panned.
    if (near_divider(e->position())) {
        drag_ = Drag::divider;
    } else if (pannable()) {
        drag_ = Drag::pan;
    } else {
        // With nothing to drag, the press is left to the parent widget.
        e->ignore();
        return;
    }
    last_pos_ = e->position();
    update_cursor(e->position());
    e->accept();
}

void PreviewImage::mouseMoveEvent(QMouseEvent* e) {
    // Mouse tracking also delivers moves with no button held; those change nothing but the cursor.
    const QPointF pos = e->position();
    if (drag_ == Drag::divider) {
        if (width() > 0) set_split_position(pos.x() / width());
    } else if (drag_ == Drag::pan) {
        pan_by(pos - last_pos_);
    }
    // Deltas run from one move to the next, not from the press. Movement past an edge is dropped,
    // so turning back moves the picture at once.
    last_pos_ = pos;
    update_cursor(pos);
}

void PreviewImage::mouseReleaseEvent(QMouseEvent* e) {
    // Releasing another button does not end a drag made with the left one.
    if (e->button() == Qt::LeftButton) drag_ = Drag::none;
    update_cursor(e->position());
}

QRectF PreviewImage::after_rectf() const {
    const QRectF frame = picture_rectf();
    if (after_.is_null() || frame.isEmpty()) return frame;
    // Fitted inside "before"'s frame and centred: its dots stay square, and
    // an output cut from the centre of the source lines up with it.
    const QSizeF fitted = QSizeF(after_.size()).scaled(frame.size(), Qt::KeepAspectRatio);
    return QRectF(frame.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

// Draws plain pictures as they are and dot grids, which store one cell per dot, by scale. target
// is where the whole picture goes and visible is the part worth drawing.
void PreviewImage::draw_picture(QPainter& p, const DotTexture& picture, ScaledCopy& cache,
                                const QRectF& target, const QRectF& visible) {
    if (!picture.is_grid()) {
        draw_pixels(p, picture.pixels(), cache, target, visible);
        return;
    }
    if (picture.size().isEmpty() || target.isEmpty()) return;
    const double dpr = devicePixelRatioF();
    // Widget pixels per picture pixel.
    const double k = target.width() / picture.size().width();
    const QImage& cells = picture.pixels();
    p.save();
    // The grid's whole dots may reach past the picture's frame, so they are clipped to it.
    p.setClipRect(target, Qt::IntersectClip);
    if (k * dpr >= 1.0) {
        draw_dots(p, picture, target, visible.intersected(target));
    } else {
        // Reduced: the grid's whole dots laid from the picture's top-left
        // (less the offset of a cut) and smoothed; the frame cuts the
        // partial dots at the edges (which the smoothing weighs as whole).
        const double dot = picture.dot() * k;
        // With k 0.2, dots of 10 picture pixels and an offset of 4, a cell is 2 widget pixels wide
        // and the grid starts 0.8 to the left of the target.
        const QRectF grid(target.left() - picture.offset().x() * k,
                          target.top() - picture.offset().y() * k, cells.width() * dot,
                          cells.height() * dot);
        draw_pixels(p, cells, cache, grid, visible.intersected(target));
    }
    p.restore();
}

void PreviewImage::draw_dots(QPainter& p, const DotTexture& picture, const QRectF& target,
                             const QRectF& shown) {
    if (shown.isEmpty()) return;
    const double dpr = devicePixelRatioF();
    // The rectangle is rounded outwards to whole device pixels, so a pixel covered in part is
    // drawn too.
    const QRect device = QRectF(shown.topLeft() * dpr, shown.size() * dpr).toAlignedRect();
    if (device.isEmpty()) return;
    // Each device pixel shows the picture pixel under its centre, and that
    // pixel the dot it lies in: the full-size picture enlarged, exactly,
    // whatever the zoom (the painter's own scaling rounds differently for
    // a grid than for its full-size picture).
    const double k = target.width() / picture.size().width() * dpr;
    const QPointF origin = target.topLeft() * dpr;
    const QImage& cells = picture.pixels();
    // Builds the cell index for a run of device pixels along one axis. With k 2.5, start 0, dots
    // of 4 and a shift of 1, device pixel 10 has its centre at 10.5, falls in picture pixel 4 and
    // reads cell (4 + 1) / 4 = 1. The clamps keep pixels added by outward rounding on the first or
    // last picture pixel and within the cells.
    const auto index = [&](int n, int device_start, double start, int side, int shift, int count) {
        std::vector<int> at(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            const int px = std::clamp(
                static_cast<int>(std::floor((device_start + i + 0.5 - start) / k)), 0, side - 1);
            at[static_cast<size_t>(i)] = std::min((px + shift) / picture.dot(), count - 1);
        }
        return at;
    };
    const auto cols = index(device.width(), device.left(), origin.x(), picture.size().width(),
                            picture.offset().x(), cells.width());
    const auto rows = index(device.height(), device.top(), origin.y(), picture.size().height(),
                            picture.offset().y(), cells.height());
    // The buffer is kept between paints and made anew when the device size changes. The loops
    // below write QRgb values, so cells must have 4 bytes per pixel.
    if (shown_dots_.size() != device.size()) shown_dots_ = QImage(device.size(), cells.format());
    for (int y = 0; y < device.height(); ++y) {
        auto* out = reinterpret_cast<QRgb*>(shown_dots_.scanLine(y));
        // Enlarged dots span many device rows, so a row showing the same cells is copied from the
        // one above rather than looked up again.
        if (y > 0 && rows[static_cast<size_t>(y)] == rows[static_cast<size_t>(y) - 1]) {
            std::memcpy(out, shown_dots_.constScanLine(y - 1),
                        static_cast<size_t>(device.width()) * 4);
            continue;
        }
        const auto* in =
            reinterpret_cast<const QRgb*>(cells.constScanLine(rows[static_cast<size_t>(y)]));
        for (int x = 0; x < device.width(); ++x) out[x] = in[cols[static_cast<size_t>(x)]];
    }
    shown_dots_.setDevicePixelRatio(dpr);
    // With the pixel ratio set and the corner on a device pixel, one buffer pixel lands on one
    // screen pixel and nothing is resampled.
    p.drawImage(QPointF(device.left() / dpr, device.top() / dpr), shown_dots_);
}

void PreviewImage::draw_pixels(QPainter& p, const QImage& picture, ScaledCopy& cache,
                               const QRectF& target, const QRectF& visible) {
    if (picture.isNull() || target.isEmpty()) return;
    const double dpr = devicePixelRatioF();
    const bool enlarging = target.width() * dpr >= picture.width();
    if (!enlarging && fitted_) {
        // The fitted view of a big picture is the common one: a smooth
        // reduction, made once per size.
        const QSize device = (target.size() * dpr).toSize();
        // cacheKey changes with the image's contents, so a new picture or a new device size makes
        // the copy again, while repaints reuse it.
        if (cache.key != picture.cacheKey() || cache.size != device) {
            cache.key = picture.cacheKey();
            cache.size = device;
            cache.pixmap = QPixmap::fromImage(
                picture.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            cache.pixmap.setDevicePixelRatio(dpr);
        }
        p.drawPixmap(target.topLeft(), cache.pixmap);
        return;
    }
    const QRectF shown = target.intersected(visible);
    if (shown.isEmpty()) return;
    // Only the picture pixels that reach the screen are scaled.
    const double sx = picture.width() / target.width(), sy = picture.height() / target.height();
    // The source is rounded outwards to whole pixels and holds at least one. A picture 1000 wide
    // over a target 4000 wide starting at -1001, in a view of 200, gives left 250 and right 301.
    const int left = std::clamp(static_cast<int>(std::floor((shown.left() - target.left()) * sx)),
                                0, picture.width() - 1);
    const int top = std::clamp(static_cast<int>(std::floor((shown.top() - target.top()) * sy)), 0,
                               picture.height() - 1);
    const int right = std::clamp(static_cast<int>(std::ceil((shown.right() - target.left()) * sx)),
                                 left + 1, picture.width());
    const int bottom = std::clamp(static_cast<int>(std::ceil((shown.bottom() - target.top()) * sy)),
                                  top + 1, picture.height());
    const QRect source(left, top, right - left, bottom - top);
    // Placed from the rounded source rather than from shown, so pixels keep their true size and
    // position. In the same example it starts at -1 and is 204 wide, and the clip removes the
    // excess.
    const QRectF dest(target.left() + left / sx, target.top() + top / sy, source.width() / sx,
                      source.height() / sy);
    // Enlarged pixels stay sharp squares; smoothing is for reduction.
    p.setRenderHint(QPainter::SmoothPixmapTransform, !enlarging);
    p.drawImage(dest, picture, source);
}

void PreviewImage::paintEvent(QPaintEvent*) {
    if (base_size().isEmpty()) return;
    QPainter p(this);
    // The picture stays inside the drop zone's border and rounded corners.
    QPainterPath inside;
    inside.addRoundedRect(
        QRectF(rect()).adjusted(DropZone::EDGE, DropZone::EDGE, -DropZone::EDGE, -DropZone::EDGE),
        DropZone::RADIUS - DropZone::EDGE, DropZone::RADIUS - DropZone::EDGE);
    p.setClipPath(inside);
    const QRectF view(rect());
    if (!split_) {
        draw_picture(p, texture_, scaled_texture_, picture_rectf(), view);
        draw_grid(p, picture_rectf());
        return;
    }
    const int x = divider_x();
    const QRectF left(0, 0, x, height()), right(x, 0, width() - x, height());
    // Both halves are laid out in full and cut at the divider by the clip. Save and restore keep
    // the first half's clip from limiting the second, while IntersectClip keeps the rounded
    // outline.
    p.save();
    p.setClipRect(left, Qt::IntersectClip);
    draw_picture(p, before_, scaled_before_, picture_rectf(), left);
    // The grid is measured in source pixels, so it goes over "before" alone.
    draw_grid(p, picture_rectf());
    p.restore();
    p.save();
    p.setClipRect(right, Qt::IntersectClip);
    draw_picture(p, after_, scaled_after_, after_rectf(), right);
    p.restore();
    draw_half_labels(p, left, right);
    // The divider: a light line with a dark edge shows on any picture, and
    // a round grip in the middle says it can be moved.
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(QRectF(x - 2, 0, 4, height()), QColor(0, 0, 0, 110));
    p.fillRect(QRectF(x - 1, 0, 2, height()), QColor(255, 255, 255, 230));
    p.setPen(QPen(QColor(0, 0, 0, 110), 2));
    p.setBrush(QColor(255, 255, 255, 230));
    p.drawEllipse(QPointF(x, height() / 2.0), 9, 9);
}

// The extra 12 and 6 pixels leave 6 beside the text and 3 above and below it. Empty when not
// split.
QRect PreviewImage::half_label_rect(bool after) const {
    if (!split_) return {};
    const QFont font = font_for(current_font, HALF_LABEL_FONT, true);
    const QString text = QString::fromStdString(t(after ? "after" : "before"));
    const QSize size(QFontMetrics(font).horizontalAdvance(text) + 12,
                     QFontMetrics(font).height() + 6);
    const int margin = DropZone::RADIUS;
    const int x = after ? width() - margin - size.width() : margin;
    return QRect(QPoint(x, margin), size);
}

void PreviewImage::draw_half_labels(QPainter& p, const QRectF& left, const QRectF& right) {
    // A light text on a dark veil reads on any picture, light or dark.
    p.save();
    p.setFont(font_for(current_font, HALF_LABEL_FONT, true));
    for (const bool after : {false, true}) {
        const QRect box = half_label_rect(after);
        p.save();
        // Clipping to its own half makes the moving divider wipe over a label instead of leaving
        // it on the wrong picture.
        p.setClipRect(after ? right : left, Qt::IntersectClip);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 165));
        p.drawRoundedRect(QRectF(box), 4, 4);
        p.setPen(QColor(255, 255, 255));
        p.drawText(box, Qt::AlignCenter, QString::fromStdString(t(after ? "after" : "before")));
        p.restore();
    }
    p.restore();
}

void PreviewImage::set_grid(std::optional<DotGrid> grid, int source_width) {
    grid_ = std::move(grid);
    grid_source_width_ = source_width;
    // Key events need focus, so a click gives it to the widget while there is a grid to nudge.
    setFocusPolicy(grid_ ? Qt::ClickFocus : Qt::NoFocus);
    update();
}

void PreviewImage::draw_grid(QPainter& p, const QRectF& target) {
    if (!grid_ || grid_source_width_ <= 0 || target.isEmpty()) return;
    // Widget pixels per source pixel; lines closer than a few pixels would
    // only grey the picture.
    const double scale = target.width() / grid_source_width_;
    if (std::min(grid_->x.pitch, grid_->y.pitch) * scale < 3) return;
    const QRectF area = target.intersected(QRectF(rect()));
    p.save();
    p.setRenderHint(QPainter::Antialiasing, false);
    const auto lines = [&](const QPen& pen, double shift) {
        p.setPen(pen);
        // The bound is inclusive because n dots have n + 1 edges.
        for (int i = 0; i <= grid_->x.dots; ++i) {
            const double x = target.left() + (grid_->x.origin + i * grid_->x.pitch) * scale + shift;
            if (x >= area.left() && x <= area.right())
                p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        }
        for (int j = 0; j <= grid_->y.dots; ++j) {
            const double y = target.top() + (grid_->y.origin + j * grid_->y.pitch) * scale + shift;
            if (y >= area.top() && y <= area.bottom())
                p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        }
    };
    // Where dots are large, a dark line beside the light one shows it over
    // any colour; where they are small it would darken the picture.
    if (std::min(grid_->x.pitch, grid_->y.pitch) * scale >= 12)
        lines(QPen(QColor(0, 0, 0, 120), 0), 1);
    lines(QPen(QColor(255, 64, 200, 210), 0), 0);
    p.restore();
}

// Emits what the user asked for and leaves grid_ unchanged; a listener has to answer with
// set_grid. The arguments of gridNudged are the changes of pitch, x and y.
void PreviewImage::keyPressEvent(QKeyEvent* e) {
    // Combinations with these modifiers go to the base class, so shortcuts keep working while the
    // preview has focus.
    if (!grid_ || e->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) {
        QWidget::keyPressEvent(e);
        return;
    }
    const double step = e->modifiers() & Qt::ShiftModifier ? 1.0 : GRID_STEP;
    switch (e->key()) {
        case Qt::Key_Left:
            Q_EMIT gridNudged(0, -step, 0);
            break;
        case Qt::Key_Right:
            Q_EMIT gridNudged(0, step, 0);
            break;
        case Qt::Key_Up:
            Q_EMIT gridNudged(0, 0, -step);
            break;
        case Qt::Key_Down:
            Q_EMIT gridNudged(0, 0, step);
            break;
        case Qt::Key_Plus:
        // On many keyboards plus is the shifted equals key, so both are taken.
        case Qt::Key_Equal:
            Q_EMIT gridNudged(GRID_PITCH_STEP, 0, 0);
            break;
        case Qt::Key_Minus:
            Q_EMIT gridNudged(-GRID_PITCH_STEP, 0, 0);
            break;
        case Qt::Key_0:
            Q_EMIT gridReset();
            break;
        default:
            QWidget::keyPressEvent(e);
            return;
    }
    e->accept();
}

}  // namespace tilvane
