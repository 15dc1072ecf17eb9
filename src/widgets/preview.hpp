// SPDX-License-Identifier: GPL-3.0-or-later
// The right-hand surface of the window: the drop zone, the drag overlay and
// the preview image.
#pragma once

#include <functional>
#include <optional>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <opencv2/core.hpp>

#include "engine/filter/grid_finder.hpp"
#include "widgets/display_texture.hpp"

namespace tilvane {

// Whether a dropped path names a file the program accepts, by the extension
// of its last component (upper case allowed; ".gif" alone is no extension).
bool is_droppable_path(const QString& path);

// Shows one picture, scaled to fit inside (centred, aspect kept) until the
// user zooms: the wheel and the zoom calls scale it about a point, a drag
// with the left button pans it while it is larger than the view. Enlarged
// pictures are sampled nearest-neighbour so pixel art stays crisp; reduced
// ones are smoothed. Only the visible part of the picture is drawn, so deep
// zooms into big pictures stay cheap.
//
// The view (zoom and position) belongs to the widget, not to the picture:
// a new picture of the same size, or the other picture of the comparison
// pair, is shown over the same part; a picture of another size is fitted.
//
// In the split mode the comparison pair is shown side by side over one
// view: "before" left of a vertical divider, "after" right of it. An
// "after" of another shape is fitted inside "before"'s frame and centred, so
// its dots stay square. The divider is dragged with the left button.
class PreviewImage : public QWidget {
    Q_OBJECT
  public:
    // Device pixels per picture pixel at the deepest zoom (unless fitting
    // a tiny picture goes deeper).
    static constexpr double MAX_ZOOM = 32.0;
    // One wheel notch or one key press.
    static constexpr double ZOOM_STEP = 1.25;

    explicit PreviewImage(QWidget* parent = nullptr);
    // A dot grid is enlarged as it is painted, dot for dot as its full-size
    // picture would be.
    void set_texture(const DotTexture& texture);
    void clear_preview();
    bool has_texture() const { return !texture_.is_null(); }
    const DotTexture& texture() const { return texture_; }
    // Where the whole picture is drawn, in widget pixels; larger than the
    // widget when zoomed in.
    QRect picture_rect() const;
    QRectF picture_rectf() const;

    // Device pixels per picture pixel of the picture on screen.
    double zoom() const;
    double fit_zoom() const;
    double min_zoom() const;
    double max_zoom() const;
    bool fitted() const { return fitted_; }
    // The whole picture in the view (the default).
    void fit();
    // One picture pixel per device pixel, about the view's centre.
    void show_actual_size();
    // Zooms to `zoom` (clamped to the limits), keeping the picture point
    // under `anchor` (widget pixels) where it is, as far as the edges allow.
    void zoom_to(double zoom, QPointF anchor);
    // One step in or out about the view's centre.
    void zoom_in();
    void zoom_out();
    // Moves the picture by `delta` widget pixels; the picture never leaves
    // a gap at an edge it could cover, and one smaller than the view stays
    // centred on that axis.
    void pan_by(QPointF delta);
    // Whether the view zooms at all (not for videos, which play fitted).
    // Turning it off fits the picture; the wheel and zoom calls then do nothing.
    void set_zoomable(bool on);
    bool zoomable() const { return zoomable_; }
    // Whether the picture is larger than the view, so a drag pans it.
    bool pannable() const;
    // Picture pixel coordinates of a widget point and back.
    QPointF to_picture(QPointF widget_point) const;
    QPointF to_widget(QPointF picture_point) const;

    // The two pictures the split mode compares; a null one leaves the split
    // mode unavailable (and ends it).
    void set_comparison(const DotTexture& before, const DotTexture& after);
    bool can_split() const { return !before_.is_null() && !after_.is_null(); }
    // Ignored while no comparison pair is set.
    void set_split(bool on);
    bool split() const { return split_; }
    // The divider's place as a share of the widget's width, 0..1.
    double split_position() const { return split_at_; }
    void set_split_position(double share);
    int divider_x() const;
    // Where "after" is drawn while split, in widget pixels.
    QRectF after_rectf() const;
    // Where the split view names a half ("Before" in the top-left corner,
    // "After" in the top-right one), in widget pixels; empty unless split.
    QRect half_label_rect(bool after) const;
    static constexpr int HALF_LABEL_FONT = 12;

    // A dot grid drawn in thin lines over the picture (over "before" while
    // split), in pixels of a source `source_width` wide: the picture shown
    // may be a smaller copy of it. None: no grid drawn. While one is drawn
    // the widget takes focus on a click, and its keys nudge the grid: the
    // arrows move it by a tenth of a pixel (with Shift a whole one), + and
    // - change its pitch by a hundredth, 0 asks for it as found.
    void set_grid(std::optional<DotGrid> grid, int source_width);
    const std::optional<DotGrid>& grid() const { return grid_; }
    // Steps of the keys, in source pixels.
    static constexpr double GRID_STEP = 0.1;
    static constexpr double GRID_PITCH_STEP = 0.01;

  Q_SIGNALS:
    void viewChanged();
    void splitChanged(bool on);
    // Keys pressed over a grid: pitch and phases moved by these many
    // source pixels, or back to the grid as found.
    void gridNudged(double pitch, double x, double y);
    void gridReset();

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

  private:
    // A picture as drawn whole at one size: smooth reductions of a big
    // picture are too slow to redo on every repaint.
    struct ScaledCopy {
        qint64 key = 0;
        QSize size;
        QPixmap pixmap;
    };
    // The picture whose size lays out the view: "before" while split.
    QSize base_size() const;
    void draw_picture(QPainter& p, const DotTexture& picture, ScaledCopy& cache,
                      const QRectF& target, const QRectF& visible);
    void draw_pixels(QPainter& p, const QImage& picture, ScaledCopy& cache, const QRectF& target,
                     const QRectF& visible);
    void draw_dots(QPainter& p, const DotTexture& picture, const QRectF& target,
                   const QRectF& shown);
    void place(double screen_width, QPointF centre);
    void clamp_view();
    bool near_divider(QPointF pos) const;
    void update_cursor(QPointF pos);
    void changed_view();
    void draw_grid(QPainter& p, const QRectF& target);
    void draw_half_labels(QPainter& p, const QRectF& left, const QRectF& right);

    DotTexture texture_;
    std::optional<DotGrid> grid_;
    int grid_source_width_ = 0;
    DotTexture before_, after_;
    ScaledCopy scaled_texture_, scaled_before_, scaled_after_;
    // The enlarged dots of the last paint, its buffer kept for the next.
    QImage shown_dots_;
    // The view: fitted, or the picture's width on screen in widget pixels
    // and the picture point (0..1 of each side) at the widget's centre.
    bool fitted_ = true;
    double screen_width_ = 0;
    QPointF centre_{0.5, 0.5};
    bool zoomable_ = true;
    bool split_ = false;
    double split_at_ = 0.5;
    enum class Drag { none, pan, divider };
    Drag drag_ = Drag::none;
    QPointF last_pos_;
};

// The rounded panel with a dashed border that shows the current picture;
// dropped files are handed on 0.3 s after their drop.
class DropZone : public QWidget {
    Q_OBJECT
  public:
    // The corner radius and the width of the border (line and the pixel
    // outside it), which a picture in the zone leaves uncovered.
    static constexpr int RADIUS = 10;
    static constexpr int EDGE = 3;

    explicit DropZone(QWidget* parent = nullptr);
    std::function<void(const QString&)> on_file_selected;
    // Several accepted files dropped at once.
    std::function<void(const QStringList&)> on_files_selected;
    // Hands an accepted path on after the drop delay; others are ignored.
    void handle_dropped_path(const QString& path);
    // One accepted path goes on as above; several go on together.
    void handle_dropped_paths(const QStringList& paths);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void childEvent(QChildEvent* e) override;
};

// The veil and "drop here" box shown over the window while files are being
// dragged onto it. It never takes input.
class TouchTransparentOverlay : public QWidget {
    Q_OBJECT
  public:
    explicit TouchTransparentOverlay(QWidget* window);
    QLabel* label() const { return label_; }
    QRect box_rect() const;
    void on_window_resize(int width, int height);
    void attach();
    void detach();
    bool attached() const { return isVisible(); }

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QLabel* label_;
};

// Drag and drop on a whole window: shows the overlay while a drag is over
// it and hands each dropped local file to the drop zone.
class WindowDropHandler : public QObject {
    Q_OBJECT
  public:
    WindowDropHandler(QWidget* window, DropZone* zone, TouchTransparentOverlay* overlay);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    DropZone* zone_;
    TouchTransparentOverlay* overlay_;
};

// The view states of the surface and the operations that show pictures.
class PreviewSurface {
  public:
    PreviewSurface(DropZone* zone, QLabel* hint, PreviewImage* preview);
    // Video frames are shown as pictures too.
    enum class State { hint, image };

    // Shows a picture (BGR or BGRA); no value leaves the preview as it is.
    void show_picture(const std::optional<cv::Mat>& image);
    // Image state, then the video frame.
    void show_first_frame(const cv::Mat& frame);
    // Image state, then a picture already made for the screen.
    void show_texture(const DotTexture& texture);
    void switch_to_image();
    // The drop hint alone, as before any file.
    void show_hint();

    State current_state = State::hint;
    DropZone* drop_zone;
    QLabel* drop_hint;
    PreviewImage* preview;
};

}  // namespace tilvane
