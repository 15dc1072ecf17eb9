// SPDX-License-Identifier: GPL-3.0-or-later
// The window: builds the views and wires them to the session. It holds no
// conversion state of its own beyond which picture is on screen. UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QWidget>
#include <opencv2/core.hpp>

#include "app/model/conversion_result.hpp"
#include "engine/formats/file_kind.hpp"
#include "widgets/display_texture.hpp"

namespace tilvane {

class Session;
class SettingsStore;
class SettingsHistory;
class SettingsPanel;
class PreviewPane;
class GifExportDialog;
class BatchDialog;

class MainWindow : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The smallest window in which the left panel, at its share of the
    // width, shows every text of every language whole, on its own line.
    static constexpr QSize MIN_SIZE{820, 696};

    Session& session() { return *session_; }
    SettingsPanel& settings_panel() { return *panel_; }
    PreviewPane& preview_pane() { return *pane_; }

    // What the user can ask for, as the buttons, drops and keys ask it.
    void open_file(const QString& path);
    // The clipboard's picture (or files) as the input; false if it has none.
    bool paste();
    // The converted picture on screen to the clipboard; false if none is shown.
    bool copy_result();
    // Before and After in turn.
    void toggle_before_after();
    // One file is opened; several are offered for conversion as a batch.
    void open_files(const QStringList& paths);
    // The files named on the command line (paths, relative ones to the
    // working folder, or file URLs): as open_files, after those that are
    // missing or of a type not taken are named in one message.
    void open_command_line(const QStringList& arguments);
    void open_file_dialog();
    // Convert, or Cancel while a conversion runs.
    void convert();
    // Saves the result, made again first when it is out of date.
    void save();
    // Save As: a file dialog offering the result's formats, in the folder
    // of the last Save As.
    void open_save_as_dialog();
    // Saves the result at `path` as `chosen`, or as the format its
    // extension names (none gets the chosen one's); remembers the folder
    // and, for a result made as a GIF, the format. False when nothing was asked
    // of the session: no result, or the name with its extension added is
    // another file the dialog did not agree to replace.
    bool save_as(const QString& path, SaveFormat chosen);
    void show_before();
    void show_after();
    void open_color_dialog();
    void open_palette_dialog();
    void open_palette_file_dialog();
    void open_save_palette_dialog();
    // Writes the palette in force at `path` (.gpl, .hex, .pal or .png by its
    // extension; none gets .gpl), replacing a file there as the file dialog
    // agreed; tells the user what came of it. The path written, or empty.
    QString save_palette_to(QString path);
    void open_export_dialog();
    // The Keys help: every key of the window and what it does.
    void show_keys();
    void set_language(const QString& code);
    bool after_shown() const { return after_shown_; }

    // How "Open Folder" shows a saved file (the platform's file manager by
    // default); returns whether anything could be started.
    void set_folder_opener(std::function<bool(const QString&)> opener);

  protected:
    void closeEvent(QCloseEvent* e) override;

  private:
    // What Before or After puts on screen, source and result alike.
    struct ScreenPicture {
        MediaKind kind;
        std::filesystem::path path;  // a GIF or video file
        DotTexture texture;          // a still, or a video's first frame
        cv::Mat first_frame;         // a GIF's, shared
        std::vector<double> durations;
        bool has_sound;
        double seconds;  // a video's length as far as known
    };
    void show_on_screen(ScreenPicture picture, bool after);
    void wire();
    // The place the window had when it last closed, while that is on a
    // screen now; else the default size at the top left of the main screen.
    void restore_place();
    void on_document_changed();
    void on_result_changed();
    void show_message(const QString& heading, const QString& detail);
    void update_view_state();
    // The file's name in the title, marked while its result is out of date.
    void update_title();
    void retranslate();

    std::unique_ptr<Session> session_;
    std::unique_ptr<SettingsStore> store_;  // follows the session's model: goes first
    std::unique_ptr<SettingsHistory> history_;
    SettingsPanel* panel_ = nullptr;
    PreviewPane* pane_ = nullptr;
    QPointer<GifExportDialog> export_dialog_;
    QPointer<BatchDialog> batch_dialog_;
    QString shown_name_;  // the current document's file name
    bool after_shown_ = false;
    QElapsedTimer run_clock_;  // since the conversion on started
    std::function<bool(const QString&)> folder_opener_;
};

}  // namespace tilvane
