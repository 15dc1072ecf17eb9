// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: owns every piece of run-time state and every
// widget of the window. Its handlers live in app/ (start-up, window,
// settings, dialogs, conversion runs) and preview/ (file intake, playback,
// before/after and saving). Everything here runs on the UI thread except the
// bodies of the background runs, which work on snapshots.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "engine/gif_codec.hpp"
#include "engine/media.hpp"
#include "engine/video_processor.hpp"
#include "widgets/controls.hpp"
#include "widgets/preview.hpp"
#include "widgets/spinner.hpp"

class QLabel;
class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;
class QMediaPlayer;
class QAudioOutput;
class QVideoWidget;

namespace tilvane {

inline constexpr const char* APP_VERSION = "1.0.0";
// Folder of the program's own resources, and the working folder for
// previews and intermediate files (set by init_app_paths).
extern std::filesystem::path APP_DIR;
extern std::filesystem::path OUTPUT_DIR;

// Finds APP_DIR beside the executable and makes OUTPUT_DIR, falling back to
// the user's cache folder when the resource folder cannot be written.
void init_app_paths();
// "output" beside the resources when that can be written, else a folder in
// the user's cache location; created in either case.
std::filesystem::path choose_output_dir(const std::filesystem::path& app_dir);

// Whole seconds since the Unix epoch, for working-file names.
long long unix_seconds();

// The main window: paints the window colour and hands its closing to the app.
class MainWindow : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;

  Q_SIGNALS:
    void closing();

  protected:
    void closeEvent(QCloseEvent* e) override;
};

// Left panel with its rounded background.
class PanelWidget : public QWidget {
    Q_OBJECT
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override;
};

// What a conversion produced: nothing yet, a still picture, the converted
// frames of an animated GIF, or the path of a produced file.
using ProcessedResult = std::variant<std::monostate, cv::Mat, GifFrames, QString>;

class TilvaneApp : public QObject {
    Q_OBJECT
  public:
    TilvaneApp();
    ~TilvaneApp() override;

    // Builds the window and its widget tree; returns the window (not shown).
    QWidget* build();
    void _cleanup_temp_files();
    void _create_desktop_shortcut();

    // ---- state -----------------------------------------------------------
    GPUProcessor gpu;
    VideoProcessor video_processor{gpu};
    QString current_file;  // empty: none
    std::optional<FileType> file_type;
    std::optional<cv::Mat> original_image;
    ProcessedResult processed_image;
    // ConversionSettings
    int dot_size = 3;
    std::optional<OutputSize> output_size;
    std::optional<int> output_fps = 10;
    std::string color_level = "color_standard";
    std::optional<int> max_duration = 10;
    bool include_audio = true;
    double volume = 1.0;
    int brightness = 0, contrast = 0, saturation = 0, hue_shift = 0;
    std::string color_preset = "reset";
    int original_width = 0, original_height = 0;
    std::optional<std::vector<cv::Mat>> _original_gif_frames;
    std::optional<std::vector<double>> _original_gif_durations;
    std::optional<std::vector<cv::Mat>> _converted_gif_frames;
    // Playback
    bool video_playing = false;
    QString current_video_path;
    QString video_temp_path;
    std::vector<cv::Mat> _gif_frames;
    std::vector<double> _gif_durations;
    int _gif_index = 0;
    bool _gif_playing = false;
    QTimer* _gif_event = nullptr;
    bool _is_gif_mode = false;
    std::optional<bool> _has_audio;
    std::unique_ptr<cv::VideoCapture> _opencv_cap;
    double _opencv_fps = 30;
    long long _opencv_total_frames = 0;
    double _opencv_duration = 0;
    bool _opencv_playing = false;
    QTimer* _opencv_event = nullptr;
    QTimer* _pending_player_load = nullptr;
    QColor _gif_btn_enabled_color = rgba(0.5, 0.3, 0.7);
    QColor _gif_btn_disabled_color = rgba(0.25, 0.15, 0.35);

    // ---- widgets ---------------------------------------------------------
    QPointer<MainWindow> window;
    QWidget* root_wrapper = nullptr;
    PanelWidget* left_panel = nullptr;
    QLabel* title_label = nullptr;
    HoverSpinner* lang_spinner = nullptr;
    QLabel* file_label = nullptr;
    StyledButton* file_btn = nullptr;
    QLabel* file_name_label = nullptr;
    QLabel* dot_label = nullptr;
    FlatSlider* dot_slider = nullptr;
    QLabel* color_label = nullptr;
    HoverSpinner* color_spinner = nullptr;
    StyledTextInput* color_custom_input = nullptr;
    StyledButton* color_adjust_btn = nullptr;
    QLabel* size_label = nullptr;
    HoverSpinner* size_spinner = nullptr;
    QHBoxLayout* size_custom_row = nullptr;
    StyledTextInput* size_percent_input = nullptr;
    QLabel* percent_label = nullptr;
    StyledTextInput* size_w_input = nullptr;
    QLabel* size_x_label = nullptr;
    StyledTextInput* size_h_input = nullptr;
    QWidget* fps_section = nullptr;
    QLabel* fps_label = nullptr;
    HoverSpinner* fps_spinner = nullptr;
    StyledTextInput* fps_custom_input = nullptr;
    QLabel* fps_unit_label = nullptr;
    QWidget* video_section = nullptr;
    QLabel* duration_label = nullptr;
    HoverSpinner* duration_spinner = nullptr;
    StyledTextInput* custom_duration_input = nullptr;
    QLabel* sec_unit_label = nullptr;
    QLabel* volume_label = nullptr;
    FlatSlider* volume_slider = nullptr;
    FlatProgressBar* progress_bar = nullptr;
    StyledButton* gif_convert_btn = nullptr;
    StyledButton* preview_after_btn = nullptr;
    StyledButton* convert_btn = nullptr;
    StyledButton* preview_before_btn = nullptr;
    StyledButton* save_btn = nullptr;
    DropZone* drop_zone = nullptr;
    QLabel* drop_hint = nullptr;
    PreviewImage* preview = nullptr;
    QVideoWidget* preview_video = nullptr;
    QMediaPlayer* player = nullptr;
    QAudioOutput* audio_output = nullptr;
    QWidget* video_controls = nullptr;
    StyledButton* play_btn = nullptr;
    FlatSlider* seek_slider = nullptr;
    QLabel* time_label = nullptr;
    TouchTransparentOverlay* drag_overlay = nullptr;
    std::unique_ptr<PreviewSurface> surface;
    QPointer<Popup> color_popup;
    QPointer<Popup> gif_popup;
    QPointer<Popup> save_popup;
    HoverSpinner* _gif_dur_spinner = nullptr;
    StyledTextInput* _gif_dur_input = nullptr;
    HoverSpinner* _gif_fps_spinner = nullptr;
    FlatProgressBar* _gif_progress = nullptr;
    QString last_saved_path;

    // ---- settings panel ----------------------------------------------------
    void _on_dot_size_change(int value);
    void _on_color_level_change(const QString& text);
    void _on_color_custom_change(const QString& text);
    void _on_output_size_change(const QString& text);
    void _switch_size_input_mode(const QString& mode);
    void _disable_size_inputs();
    void _on_size_percent_change(const QString& text);
    void _on_size_wh_change();
    void _on_fps_change(const QString& text);
    void _on_fps_custom_change(const QString& text);
    void _on_duration_change(const QString& text);
    void _on_custom_duration_change(const QString& text);
    void _on_volume_change(int value);
    void _update_color_preset_button();
    void _update_size_spinner_for_aspect(int width, int height);
    void _update_size_spinner_values();
    void _on_language_change(const QString& display_name);
    void _update_fonts();
    void _update_all_texts();
    QStringList duration_entries() const;

    // ---- colour adjustment dialog --------------------------------------------
    void _open_color_adjust_popup();
    void apply_color_preset(const std::string& key);
    FlatSlider* color_slider(const std::string& key) const;

    // ---- file intake -----------------------------------------------------------
    void _open_file_dialog();
    void _on_file_selected(const QString& filepath);
    void _load_preview(const QString& filepath);
    void _click_to_activate();

    // ---- playback ------------------------------------------------------------------
    void _start_gif_preview(const QString& filepath);
    void show_gif_frames(const std::vector<cv::Mat>& frames, const std::vector<double>& durations);
    void _stop_gif_preview();
    void _gif_frame_update();
    void _toggle_gif_playback();
    // Arms the one-shot timer for the frame on screen's own duration.
    void schedule_next_gif_frame();
    QString _get_video_temp_path(const QString& video_path);
    void _start_video_preview(const QString& video_path);
    void _set_video_source(const QString& video_path);
    void _start_opencv_playback(const QString& video_path);
    void _opencv_play();
    void _opencv_stop();
    void _opencv_next_frame();
    void _stop_video_preview();
    void _toggle_video_playback();
    void _on_preview_video_load();
    void _on_video_position_change(double position);
    void set_play_text(bool playing);
    void show_video_controls(bool shown);

    // ---- conversion runs --------------------------------------------------------
    void _convert();
    void _convert_image();
    void _convert_gif();
    void _convert_video();
    void install_result(ProcessedResult result);
    bool run_in_progress() const { return run_active_; }

    // ---- GIF export dialog -------------------------------------------------------
    void _open_gif_convert_popup();
    void on_dur_change(const QString& text);
    void start_convert();

    // ---- before/after and saving ---------------------------------------------------
    void _show_before_preview();
    void _show_after_preview();
    // Writes the result into Downloads under a free name; false (with the
    // reason in save_error, shown to the user) when that fails.
    bool _save();
    void _show_save_popup(const QString& filepath);
    void open_folder();
    QString save_error;  // reason of the last failed save

    // Tells a result from an earlier file: bumped by every accepted file.
    unsigned file_generation = 0;

  private:
    void build_left_panel(QVBoxLayout* panel);
    void build_right_panel(QVBoxLayout* panel);
    FilterSettings filter_snapshot() const;
    void join_workers();
    // Convert disabled and the progress bar shown from 0; undone by end_run.
    void begin_run();
    void end_run();

    std::thread run_thread_;
    std::atomic<bool> run_cancel_{false};
    bool run_active_ = false;
    std::vector<std::thread> export_threads_;
    std::shared_ptr<std::atomic<bool>> export_cancel_ = std::make_shared<std::atomic<bool>>(false);
};

// Sets how much of a widget shows: 0 hides it (keeping its place), values
// below 1 dim it.
void set_opacity(QWidget* w, double opacity);
double opacity_of(const QWidget* w);

// "m:ss" for a time in seconds.
QString format_time(double seconds);

}  // namespace tilvane
