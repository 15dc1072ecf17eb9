// SPDX-License-Identifier: GPL-3.0-or-later
// One working session of the window: the settings, the current document, the
// last result and the jobs that make them. Views ask it to act and follow
// its signals; it knows no widget. Lives on the UI thread; its destructor
// cancels every job and waits for them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QThreadPool>

#include "app/jobs/batch_job.hpp"
#include "app/model/conversion_result.hpp"
#include "app/model/settings_model.hpp"
#include "app/model/source_document.hpp"

namespace tilvane {

class LoadJob;
class ConversionJob;
class GridJob;
class Job;

class Session : public QObject {
    Q_OBJECT
  public:
    explicit Session(QObject* parent = nullptr);
    ~Session() override;

    SettingsModel& settings() { return settings_; }
    const SettingsModel& settings() const { return settings_; }
    // No value before the first file is taken in.
    const SourceDocument* document() const { return doc_.get(); }
    const std::optional<ConversionResult>& result() const { return result_; }

    bool loading() const;
    bool converting() const;
    bool exporting() const;
    bool batch_running() const;

    // Takes a file in: refused at once when its name is not a supported type,
    // else read on a worker. Until it is read, and if it cannot be, the
    // current document and result stay as they are.
    void open(const std::filesystem::path& path);
    // Takes a picture in from memory (the clipboard), named `name` for the
    // file name shown and the saved name ("NAME_dot.png").
    void open_picture(cv::Mat picture, const std::string& name);
    // Converts the current document with a snapshot of the settings. The
    // previous result stays until the new one replaces it; a failed run
    // drops it, a cancelled run keeps it. While Auto's grid is being found
    // the run starts once the search ends.
    void convert();
    // Stops the conversion on; what was there before stays.
    void cancel_conversion();
    // Whether the result was made with other settings than those in force
    // (for a still, while its live run is on).
    bool result_outdated() const;
    // The palette a conversion with the settings in force uses: the one
    // chosen, or for colours from the picture the up-to-date result's, else
    // the one a conversion would choose. Null with colour levels or no file.
    // Throws RunError for a file it cannot read.
    std::shared_ptr<const Palette> palette_in_force() const;
    // Live preview. A still is converted again whenever a setting changes;
    // this asks the same for the frame of a GIF or video on screen (by index,
    // or seconds into a video). One run at a time: changes made meanwhile
    // start one more run with the latest settings when it ends, and runs of
    // a file no longer current are dropped.
    void preview_frame(int frame_index, double seconds);
    bool previewing() const;
    // Where a GIF or video stands on screen (frame index, seconds), told by
    // the window as it moves: a change of a setting previews that frame.
    void set_playback_position(int frame_index, double seconds);
    // Exports the start of the current video as a looping GIF.
    void export_gif(int duration_seconds, int fps);
    void cancel_export();
    // Writes the result into `folder` under a free name. A result out of
    // date is made again with the settings in force first (as a conversion,
    // with its progress and Cancel), and that one is written.
    void save(const std::filesystem::path& folder);
    // Writes the result as `format` into `target`, replacing a file there
    // (the user agreed in the file dialog), made again first like save().
    // The open file itself is never replaced: saveFailed says so.
    void save_as(const std::filesystem::path& target, SaveFormat format);
    // The form a moving result made as a GIF is saved in by save() (GIF,
    // WebP or APNG); other results keep their own.
    SaveFormat moving_format() const { return moving_format_; }
    void set_moving_format(SaveFormat format) { moving_format_ = format; }
    // Reads a palette file on a worker; it becomes the palette in force, or
    // paletteFailed says why not (the palette in force stays).
    void load_palette(const std::filesystem::path& path);
    // Converts several files with the current settings into `folder`, each
    // under a free name, while the current document stays as it is.
    void convert_batch(const std::vector<std::filesystem::path>& files,
                       const std::filesystem::path& folder);
    void cancel_batch();
    // Whether the dot grid of the current document is being found (Auto
    // chosen; the search starts by itself when a document or Auto comes).
    bool finding_grid() const;
    // Cancels every job and waits for all of them to end.
    void shut_down();

  Q_SIGNALS:
    void loadStarted(const QString& path);
    void documentChanged();
    // A file was not taken in; `unsupported` tells a refused type from a
    // damaged file.
    void openFailed(const QString& path, bool unsupported, const QString& detail);
    void conversionStarted();
    void conversionProgress(int percent);
    void conversionFailed(const QString& reason);
    void conversionEnded();
    void exportStarted();
    void exportProgress(int percent);
    void exportFailed(const QString& reason);
    void exportEnded();
    void resultChanged();
    void saved(const QString& path);
    void saveFailed(const QString& reason);
    void paletteFailed(const QString& reason);
    // A live frame of a GIF or video, ready for the screen.
    void framePreviewed(const QImage& picture);
    void batchStarted(int total);
    void batchProgress(int ended, int total, int percent);
    // Every file that ended, in the order they ended; `stopped` when the
    // batch was cancelled (files not reached are not listed).
    void batchEnded(const std::vector<BatchOutcome>& outcomes, int total, bool stopped);
    // A search for the dot grid started or ended (finding_grid()).
    void gridSearchChanged();
    // Auto found no dot grid in the current document and was left: the dot
    // size is in force again.
    void gridNotFound();

  private:
    void adopt(Job* job);
    // Starts finding the grid when Auto wants one for the current document.
    void find_grid();
    void start_live();
    void take_in(LoadJob* job);
    void set_result(std::optional<ConversionResult> result);
    void start_conversion(ConversionJob* job);
    // Runs the kind of conversion that made the result, with the settings
    // in force: a video's GIF export again, else convert().
    void refresh_result();
    // A save asked for: into a folder under a free name, or as a named file.
    struct SaveRequest {
        std::filesystem::path where;
        std::optional<SaveFormat> as;  // set for a named file
    };
    void write_result(const SaveRequest& request);
    void request_save(SaveRequest request);
    // Whether a change of `area` changes what a conversion of the current
    // document writes.
    bool changes_output(SettingsModel::Area area) const;
    void run_conversion(ConversionJob* job, void (Session::*progress)(int),
                        void (Session::*failed)(const QString&), void (Session::*ended)());

    SettingsModel settings_;
    QThreadPool pool_;
    std::shared_ptr<const SourceDocument> doc_;
    std::optional<ConversionResult> result_;
    unsigned generation_ = 0;
    QPointer<LoadJob> load_;
    QPointer<ConversionJob> conversion_;
    QPointer<ConversionJob> export_;
    QPointer<BatchJob> batch_;
    QPointer<ConversionJob> live_;
    QPointer<GridJob> grid_;
    int playback_index_ = 0;  // where the player stands
    double playback_seconds_ = 0;
    // Every change of the settings that changes the output counts up; a
    // result of older settings than the one shown never replaces it.
    unsigned revision_ = 0;
    unsigned shown_revision_ = 0;
    // Whether the job's result became the session's.
    bool offer_result(const ConversionJob& job);
    std::optional<SaveRequest> pending_save_;  // Save waits for a run
    SaveFormat moving_format_ = SaveFormat::gif;
    int export_duration_ = 0;  // of the last GIF export, to make it again
    int export_fps_ = 0;
    bool taking_in_ = false;      // a new document resets the settings' size
    bool live_again_ = false;     // settings changed while a live run was on
    bool convert_waits_ = false;  // Convert pressed while Auto's grid was being found
    int live_index_ = -1;         // the frame asked for; -1: the still
    double live_seconds_ = 0;
};

}  // namespace tilvane
