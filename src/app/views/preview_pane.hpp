// SPDX-License-Identifier: GPL-3.0-or-later
// The right side of the window: the drop zone with its hint, the picture
// (video frames included), the drag overlay, the view row (zoom, split
// comparison) and the player's controls. UI thread.
#pragma once

#include <memory>

#include <QImage>
#include <QWidget>
#include <opencv2/core.hpp>

class QLabel;
class QTimer;

namespace tilvane {

class DropZone;
class PreviewImage;
class PreviewSurface;
class MediaPlayer;
class StyledButton;
class TouchTransparentOverlay;

class PreviewPane : public QWidget {
    Q_OBJECT
  public:
    // Drops anywhere on `window` are taken.
    PreviewPane(QWidget* window, QWidget* parent = nullptr);
    ~PreviewPane() override;

    MediaPlayer& player() { return *player_; }
    // A still picture, made ready for the screen off the UI thread.
    void show_texture(const QImage& texture);
    void show_picture(const cv::Mat& picture);
    // The drop hint again, nothing shown.
    void show_hint();
    // The picture on screen (null when none).
    QImage shown_texture() const;
    // The still pictures the split view compares; a null one ends the split
    // view and disables its button.
    void set_comparison(const QImage& before, const QImage& after);
    // Before left and after right of a divider, over one view.
    void set_split(bool on);
    bool split() const;
    // A banner over the picture while a file is read, its dots moving so a
    // slow read never looks like a hang; an empty text takes it away.
    void set_busy(const QString& text);
    bool busy() const;
    // The picture widget, with its zoom and split state.
    PreviewImage& image() { return *image_; }
    void retranslate();

  Q_SIGNALS:
    void fileDropped(const QString& path);
    void filesDropped(const QStringList& paths);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void update_view_row();
    void place_busy();
    void step_busy();

    DropZone* zone_;
    QLabel* hint_;
    PreviewImage* image_;
    TouchTransparentOverlay* overlay_;
    std::unique_ptr<PreviewSurface> surface_;
    MediaPlayer* player_ = nullptr;
    StyledButton* zoom_;
    StyledButton* split_;
    QLabel* busy_;
    QTimer* busy_timer_;
    QString busy_text_;
    int busy_step_ = 0;
};

}  // namespace tilvane
