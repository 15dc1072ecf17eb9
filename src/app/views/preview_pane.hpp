// SPDX-License-Identifier: GPL-3.0-or-later
// The right side of the window: the drop zone with its hint, the picture
// (video frames included), the drag overlay, the view row (zoom, split
// comparison) and the player's controls. UI thread.
#pragma once

#include <memory>

#include <QImage>
#include <QWidget>
#include <opencv2/core.hpp>

#include "widgets/display_texture.hpp"

class QLabel;
class QTimer;

namespace tilvane {

class DropZone;
class PreviewImage;
class PreviewSurface;
class MediaPlayer;
class SettingsModel;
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
    void show_texture(const DotTexture& texture);
    void show_picture(const cv::Mat& picture);
    // The drop hint again, nothing shown.
    void show_hint();
    // The picture on screen at its size, a dot grid enlarged (null when none).
    QImage shown_texture() const;
    // The still pictures the split view compares; a null one ends the split
    // view and disables its button.
    void set_comparison(const DotTexture& before, const DotTexture& after);
    // Before left and after right of a divider, over one view.
    void set_split(bool on);
    bool split() const;
    // A banner over the picture while a file is read, its dots moving so a
    // slow read never looks like a hang; an empty text takes it away.
    void set_busy(const QString& text);
    bool busy() const;
    // Follows Auto's grid in `model`: its pitch and dots are told in the
    // view row, the Grid button (shown while a grid is in force) draws it
    // over Before, and the picture's keys nudge it.
    void follow_grid(SettingsModel& model);
    // Whether Auto's grid is being found, told beside the Grid button.
    void set_finding_grid(bool finding);
    // Whether Before is on screen: the grid is drawn over it (and over the
    // left side of the split view), never over a result.
    void set_before_shown(bool before);
    // Whether the grid is drawn over Before alone (not split): a new
    // result then waits under After, so the grid can be set while it follows.
    bool grid_over_before() const;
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
    void update_grid();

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
    StyledButton* grid_;
    QLabel* grid_info_;  // the grid found (pitch and dots), or that it is being found
    bool finding_grid_ = false;
    SettingsModel* model_ = nullptr;
    bool before_shown_ = false;
};

}  // namespace tilvane
