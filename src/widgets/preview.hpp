// SPDX-License-Identifier: GPL-3.0-or-later
// The right-hand surface of the window: the drop zone, the drag overlay and
// the preview image, and the conversion of pictures for display.
#pragma once

#include <functional>
#include <optional>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <opencv2/core.hpp>

namespace tilvane {

// An 8-bit BGR or BGRA picture as an RGB image for the screen. Transparent
// pixels are blended over a checkerboard of 10 x 10 squares (200 and 255,
// top-left square 200) in single precision, truncated. Grey pictures show
// grey.
QImage bgr_to_texture(const cv::Mat& image);

// A picture for the screen, reduced (area-averaged) to at most `max_side`
// pixels on its longer side first. Any thread: used to make big pictures
// ready off the UI thread.
QImage make_display_texture(const cv::Mat& image, int max_side = 1600);

// Whether a dropped path names a file the program accepts, by the extension
// of its last component (upper case allowed; ".gif" alone is no extension).
bool is_droppable_path(const QString& path);

// Shows one picture scaled to fit inside, centred, aspect kept. Enlarged
// pictures are sampled nearest-neighbour so pixel art stays crisp; reduced
// ones are smoothed.
class PreviewImage : public QWidget {
    Q_OBJECT
  public:
    explicit PreviewImage(QWidget* parent = nullptr);
    void set_texture(const QImage& texture);
    void clear_preview();
    bool has_texture() const { return !texture_.isNull(); }
    const QImage& texture() const { return texture_; }
    // Where the picture is drawn inside the widget.
    QRect picture_rect() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QImage texture_;
    // The texture as drawn at the current size: scaling a big picture on
    // every repaint would stall the window.
    QPixmap scaled_;
};

// The rounded panel with a dashed border that shows the current picture;
// dropped files are handed on 0.3 s after their drop.
class DropZone : public QWidget {
    Q_OBJECT
  public:
    explicit DropZone(QWidget* parent = nullptr);
    std::function<void(const QString&)> on_file_selected;
    // Hands an accepted path on after the drop delay; others are ignored.
    void handle_dropped_path(const QString& path);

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
    PreviewSurface(DropZone* zone, QLabel* hint, PreviewImage* preview, QWidget* video_view);
    enum class State { hint, image, video };

    // Shows a picture (BGR or BGRA); no value leaves the preview as it is.
    void show_picture(const std::optional<cv::Mat>& image);
    // Image state, then the video frame.
    void show_first_frame(const cv::Mat& frame);
    // Image state, then a picture already made for the screen.
    void show_texture(const QImage& texture);
    void switch_to_image();
    // The video view in front (playback of a video with sound).
    void switch_to_video();
    // The drop hint alone, as before any file.
    void show_hint();

    State current_state = State::hint;
    DropZone* drop_zone;
    QLabel* drop_hint;
    PreviewImage* preview;
    QPointer<QWidget> preview_video;
};

}  // namespace tilvane
