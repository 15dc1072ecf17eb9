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

namespace tilvane {

// Takes files dropped on a window, keeps those with an accepted extension and passes them on, and
// paints the dashed panel and the veil shown during a drag. WindowDropHandler watches the window's
// events, shows or hides the overlay and sends local paths to DropZone. DropZone filters them
// through this check and calls its handlers from a timer, after the drop event has returned. The
// check looks at the last path component, split at either kind of slash, so a dot in a folder name
// does not count.
bool is_droppable_path(const QString& path) {
    const int slash = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const QString name = path.mid(slash + 1);
    const int dot = name.lastIndexOf('.');
    if (dot <= 0) return false;  // none, or only a leading dot
    return is_accepted_extension(name.mid(dot).toLower().toStdString());
}

DropZone::DropZone(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void DropZone::handle_dropped_path(const QString& path) {
    if (!is_droppable_path(path) || !on_file_selected) return;
    QPointer<DropZone> self(this);
    QTimer::singleShot(300, this, [self, path] {
        // The handler is tested again because it may have been unset during the delay.
        if (self && self->on_file_selected) self->on_file_selected(path);
    });
}

void DropZone::handle_dropped_paths(const QStringList& paths) {
    QStringList accepted;
    for (const QString& p : paths)
        if (is_droppable_path(p)) accepted << p;
    // Without a group handler, three accepted files become three separate on_file_selected calls.
    // With nothing accepted the loop does nothing.
    if (accepted.size() < 2 || !on_files_selected) {
        for (const QString& p : accepted) handle_dropped_path(p);
        return;
    }
    QPointer<DropZone> self(this);
    // The list is captured by value, as the local one is gone when the timer fires.
    QTimer::singleShot(300, this, [self, accepted] {
        if (self && self->on_files_selected) self->on_files_selected(accepted);
    });
}

void DropZone::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 2 px pen straddles its path, so an inset of 1 px keeps the outer half of the line inside
    // the widget.
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    p.setBrush(C_PANEL);
    p.drawRoundedRect(r, RADIUS, RADIUS);
    // 2 px line, 10 px dashes with 5 px gaps (pattern units are line widths).
    QPen pen(C_ACCENT, 2);
    pen.setDashPattern({5.0, 2.5});
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r, RADIUS, RADIUS);
}

void DropZone::resizeEvent(QResizeEvent*) {
    // Children all fill the zone and overlap; which one is seen depends on visibility and
    // stacking.
    for (QObject* child : children())
        if (auto* w = qobject_cast<QWidget*>(child)) w->setGeometry(rect());
}

void DropZone::childEvent(QChildEvent* e) {
    QWidget::childEvent(e);
    // A child added between resizes would otherwise keep its own geometry until the next one.
    // Children that are not widgets are skipped by the cast.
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
    on_window_resize(window->width(), window->height());
    hide();
}

QRect TouchTransparentOverlay::box_rect() const {
    return QRect((width() - 400) / 2, (height() - 200) / 2, 400, 200);
}

void TouchTransparentOverlay::on_window_resize(int width, int height) {
    // The overlay's size must be set first, since box_rect() reads width() and height(): at 1000 x
    // 700 the box starts at (300, 250).
    setGeometry(0, 0, width, height);
    label_->setGeometry(box_rect());
}

void TouchTransparentOverlay::attach() {
    if (parentWidget()) on_window_resize(parentWidget()->width(), parentWidget()->height());
    show();
    // Siblings raised since the last drag would otherwise cover the veil.
    raise();
}

void TouchTransparentOverlay::detach() {
    hide();
}

void TouchTransparentOverlay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), rgba(0, 0, 0, 0.3));
    p.setPen(Qt::NoPen);
    p.setBrush(rgba(0.06, 0.21, 0.38, 0.95));
    p.drawRoundedRect(box_rect(), 20, 20);
}

WindowDropHandler::WindowDropHandler(QWidget* window, DropZone* zone,
                                     TouchTransparentOverlay* overlay)
    : QObject(window), zone_(zone), overlay_(overlay) {
    // Qt delivers drag events only to widgets that accept drops; the filter then sees them before
    // the window does.
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

bool WindowDropHandler::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
        case QEvent::DragEnter: {
            auto* drag = static_cast<QDragEnterEvent*>(e);
            // A drag without URLs, such as plain text, is left to the window's own handling.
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
            QStringList paths;
            // Web addresses and other non-local URLs have no file path to hand on, so they are
            // left out.
            for (const QUrl& url : drop->mimeData()->urls())
                if (url.isLocalFile()) paths << url.toLocalFile();
            zone_->handle_dropped_paths(paths);
            drop->acceptProposedAction();
            return true;
        }
        case QEvent::Resize:
            overlay_->on_window_resize(static_cast<QWidget*>(watched)->width(),
                                       static_cast<QWidget*>(watched)->height());
            // The resize is only observed; returning true would keep the window from handling it.
            return false;
        default:
            return false;
    }
}

}  // namespace tilvane
