// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/session.hpp"

#include "app/failure_text.hpp"
#include "app/jobs/batch_job.hpp"
#include "app/jobs/conversion_jobs.hpp"
#include "app/jobs/grid_job.hpp"
#include "app/jobs/load_job.hpp"
#include "engine/formats/palette_file.hpp"
#include "engine/runs/file_conversion.hpp"
#include "engine/runs/sprite_sheet_run.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace fs = std::filesystem;

Session::Session(QObject* parent) : QObject(parent) {
    // Loads, a conversion, an export and a save may overlap; each job
    // spreads its own work over the cores where it can.
    pool_.setMaxThreadCount(6);
    // Every change of a setting that changes the picture shows, without
    // Convert: the whole still, or the frame of a GIF or video on screen.
    connect(&settings_, &SettingsModel::changed, this, [this](SettingsModel::Area area) {
        if (!taking_in_) find_grid();
        if (changes_output(area)) ++revision_;
        if (!doc_ || taking_in_ || !SettingsModel::changes_picture(area)) return;
        if (doc_->kind == MediaKind::still) {
            start_live();
        } else {
            preview_frame(playback_index_, playback_seconds_);
        }
    });
}

Session::~Session() {
    shut_down();
}

void Session::shut_down() {
    for (Job* job : findChildren<Job*>(Qt::FindDirectChildrenOnly)) job->cancel();
    pool_.waitForDone();
}

bool Session::loading() const {
    return load_ && load_->active();
}
bool Session::converting() const {
    return conversion_ && conversion_->active();
}
bool Session::exporting() const {
    return export_ && export_->active();
}

bool Session::changes_output(SettingsModel::Area area) const {
    // Frame rate, length and volume are written into a video only; what
    // the view draws over Before is written nowhere.
    if (area == SettingsModel::Area::grid_view) return false;
    return SettingsModel::changes_picture(area) || !doc_ || doc_->kind == MediaKind::video;
}

bool Session::result_outdated() const {
    return result_ && shown_revision_ != revision_;
}

namespace {

// A working file a run made that no result holds.
void discard_working_file(const ConversionJob& job) {
    if (const auto* file = std::get_if<fs::path>(&job.result().content)) {
        std::error_code ec;
        fs::remove(*file, ec);
    }
}

}  // namespace

void Session::adopt(Job* job) {
    job->setParent(this);
    // A job ends once; its object goes with the next turn of the event loop.
    for (auto signal : {&Job::finished, &Job::cancelled})
        connect(job, signal, job, &QObject::deleteLater);
    connect(job, &Job::failed, job, &QObject::deleteLater);
    job->start(pool_);
}

void Session::set_result(std::optional<ConversionResult> result) {
    result_ = std::move(result);
    Q_EMIT resultChanged();
}

void Session::open(const fs::path& path) {
    const QString shown = QString::fromStdString(path.string());
    if (!is_supported_name(path)) {
        Q_EMIT openFailed(shown, true, {});
        return;
    }
    take_in(new LoadJob(path, ++generation_));
}

void Session::open_picture(cv::Mat picture, const std::string& name) {
    if (picture.empty()) return;
    take_in(new LoadJob(std::move(picture), fs::path(name + ".png"), ++generation_));
}

void Session::take_in(LoadJob* job) {
    const QString shown = QString::fromStdString(job->path().string());
    if (load_) load_->cancel();  // its outcome is no longer wanted
    load_ = job;
    connect(job, &Job::finished, this, [this, job] {
        if (job != load_) return;
        const LoadOutcome& outcome = job->outcome();
        if (const auto* refusal = std::get_if<LoadRefusal>(&outcome)) {
            // The reader's own words are English; the catalogue's follow
            // the window's language.
            using Reason = LoadRefusal::Reason;
            const FailureKind kind =
                refusal->reason == Reason::unsupported ? FailureKind::unsupported
                : refusal->reason == Reason::too_large ? FailureKind::too_large
                                                       : FailureKind::unreadable;
            Q_EMIT openFailed(QString::fromStdString(job->path().string()),
                              kind == FailureKind::unsupported,
                              failure_text(kind, refusal->detail));
            return;
        }
        // The new document replaces the old one, with everything made of it.
        if (conversion_) conversion_->cancel();
        if (export_) export_->cancel();
        if (live_) live_->cancel();
        live_again_ = false;
        pending_save_.reset();
        doc_ = std::get<std::shared_ptr<const SourceDocument>>(outcome);
        taking_in_ = true;
        settings_.set_source(doc_->kind, doc_->width, doc_->height);
        taking_in_ = false;
        result_.reset();
        Q_EMIT documentChanged();
        Q_EMIT resultChanged();
        find_grid();
    });
    connect(job, &Job::failed, this, [this, job](const QString& reason) {
        if (job == load_)
            Q_EMIT openFailed(QString::fromStdString(job->path().string()), false, reason);
    });
    Q_EMIT loadStarted(shown);
    adopt(job);
}

void Session::run_conversion(ConversionJob* job, void (Session::*progress)(int),
                             void (Session::*failed)(const QString&), void (Session::*ended)()) {
    // Results and failures of a run for a file no longer current concern
    // nobody.
    const auto current = [this, job] { return doc_ && job->generation() == doc_->generation; };
    connect(job, &Job::progress, this, progress);
    job->revision = revision_;
    connect(job, &Job::finished, this, [this, job, current, ended] {
        if (!current() || !offer_result(*job)) discard_working_file(*job);
        Q_EMIT(this->*ended)();
    });
    connect(job, &Job::failed, this, [this, current, failed, ended](const QString& reason) {
        if (current()) Q_EMIT(this->*failed)(reason);
        Q_EMIT(this->*ended)();
    });
    // A cancel that came as the work ended may leave its file behind.
    connect(job, &Job::cancelled, this, [this, job, ended] {
        discard_working_file(*job);
        Q_EMIT(this->*ended)();
    });
    adopt(job);
}

bool Session::offer_result(const ConversionJob& job) {
    // Of equal settings, the picture shown stays (views hold it).
    if (result_ && job.revision <= shown_revision_) return false;
    shown_revision_ = job.revision;
    set_result(job.result());
    return true;
}

void Session::start_conversion(ConversionJob* job) {
    conversion_ = job;
    Q_EMIT conversionStarted();
    // A failed run leaves no result that could pass for its own.
    connect(job, &Job::failed, this, [this, job] {
        pending_save_.reset();
        if (doc_ && job->generation() == doc_->generation) set_result(std::nullopt);
    });
    connect(job, &Job::cancelled, this, [this] { pending_save_.reset(); });
    run_conversion(job, &Session::conversionProgress, &Session::conversionFailed,
                   &Session::conversionEnded);
    // After the result is taken: a Save that waited for this run.
    connect(job, &Job::finished, this, [this] {
        if (!pending_save_) return;
        if (!result_outdated() && result_) {
            const SaveRequest request = *pending_save_;
            pending_save_.reset();
            write_result(request);
        } else {
            refresh_result();  // the settings moved on during the run
        }
    });
}

void Session::cancel_conversion() {
    if (conversion_) conversion_->cancel();
    pending_save_.reset();
}

void Session::refresh_result() {
    if (!doc_) return;
    if (doc_->kind == MediaKind::video && result_ && result_->is_gif() && export_fps_ > 0) {
        start_conversion(
            new GifExportJob(doc_, settings_.snapshot(), export_duration_, export_fps_));
    } else {
        convert();
    }
}

void Session::convert() {
    if (!doc_ || converting()) return;
    // Auto's grid comes first: the run waits for the search to end.
    if (finding_grid()) {
        convert_waits_ = true;
        return;
    }
    const ConversionSettings snapshot = settings_.snapshot();
    switch (doc_->kind) {
        case MediaKind::still:
            start_conversion(new StillJob(doc_, snapshot));
            break;
        case MediaKind::animated_gif:
            start_conversion(new GifJob(doc_, snapshot));
            break;
        case MediaKind::video:
            start_conversion(new VideoJob(doc_, snapshot));
            break;
    }
}

bool Session::previewing() const {
    return live_ && live_->active();
}

void Session::set_playback_position(int frame_index, double seconds) {
    playback_index_ = frame_index;
    playback_seconds_ = seconds;
}

void Session::preview_frame(int frame_index, double seconds) {
    if (!doc_ || doc_->kind == MediaKind::still) return;
    live_index_ = std::max(0, frame_index);
    live_seconds_ = std::max(0.0, seconds);
    start_live();
}

void Session::start_live() {
    if (!doc_ || batch_running()) return;
    if (previewing()) {
        live_again_ = true;
        return;
    }
    live_again_ = false;
    const ConversionSettings snapshot = settings_.snapshot();
    ConversionJob* job = nullptr;
    const bool still = doc_->kind == MediaKind::still;
    if (still) {
        job = new StillJob(doc_, snapshot);
    } else {
        job = new FramePreviewJob(doc_, snapshot, live_index_, live_seconds_);
    }
    live_ = job;
    job->revision = revision_;
    const auto current = [this, job] { return doc_ && job->generation() == doc_->generation; };
    connect(job, &Job::finished, this, [this, job, current, still] {
        if (current()) {
            if (still) {
                offer_result(*job);
            } else {
                Q_EMIT framePreviewed(job->result().display.pixels());
            }
        }
    });
    for (auto end : {&Job::finished, &Job::cancelled})
        connect(job, end, this, [this, job] {
            if (live_again_ && (!live_ || live_ == job)) {
                live_ = nullptr;
                start_live();
            }
        });
    connect(job, &Job::failed, this, [this, job] {
        if (live_again_ && (!live_ || live_ == job)) {
            live_ = nullptr;
            start_live();
        }
    });
    adopt(job);
}

void Session::export_gif(int duration_seconds, int fps) {
    if (!doc_ || doc_->kind != MediaKind::video || exporting()) return;
    auto* job = new GifExportJob(doc_, settings_.snapshot(), duration_seconds, fps);
    export_ = job;
    export_duration_ = duration_seconds;
    export_fps_ = fps;
    Q_EMIT exportStarted();
    run_conversion(job, &Session::exportProgress, &Session::exportFailed, &Session::exportEnded);
}

void Session::cancel_export() {
    if (export_) export_->cancel();
}

std::shared_ptr<const Palette> Session::palette_in_force() const {
    const ConversionSettings& s = settings_.settings();
    if (s.filter.palette) return s.filter.palette;
    if (s.filter.adaptive_colors <= 0 || !doc_) return nullptr;
    if (result_ && !result_outdated() && result_->palette) return result_->palette;
    std::error_code ec;
    if (doc_->path.empty() || !fs::is_regular_file(doc_->path, ec)) return nullptr;
    return conversion_palette(doc_->path, s);
}

bool Session::finding_grid() const {
    return grid_ && grid_->active();
}

void Session::find_grid() {
    const bool wanted = doc_ && settings_.auto_grid() && !settings_.has_found_grid();
    if (!wanted) {
        // Auto was left, or a grid came: a search on is no longer wanted.
        if (grid_ && grid_->active() && !(doc_ && settings_.auto_grid())) {
            grid_->cancel();
            grid_ = nullptr;
            Q_EMIT gridSearchChanged();
        }
        return;
    }
    if (finding_grid() && grid_->generation() == doc_->generation) return;
    if (grid_) grid_->cancel();
    auto* job = new GridJob(doc_, settings_.settings().max_duration);
    grid_ = job;
    const auto ended = [this, job] {
        if (grid_ != job) return false;
        grid_ = nullptr;
        Q_EMIT gridSearchChanged();
        return doc_ && job->generation() == doc_->generation && settings_.auto_grid();
    };

    connect(job, &Job::finished, this, [this, job, ended] {
        if (!ended()) return;
        if (job->grid()) {
            settings_.set_found_grid(job->grid());
        } else {
            settings_.set_auto_grid(false);
            Q_EMIT gridNotFound();
        }
    });
    connect(job, &Job::failed, this, [this, ended] {
        // A clip that cannot be read holds no grid to find either.
        if (!ended()) return;
        settings_.set_auto_grid(false);
        Q_EMIT gridNotFound();
    });
    connect(job, &Job::cancelled, this, ended);
    // A conversion asked for meanwhile runs once the grid is in force (or
    // refused), after the handlers above; it waits again for a search that
    // started since.
    const auto convert_waiting = [this] {
        if (!convert_waits_) return;
        convert_waits_ = false;
        QMetaObject::invokeMethod(this, &Session::convert, Qt::QueuedConnection);
    };
    for (auto end : {&Job::finished, &Job::cancelled}) connect(job, end, this, convert_waiting);
    connect(job, &Job::failed, this, convert_waiting);
    adopt(job);
    Q_EMIT gridSearchChanged();
}

bool Session::batch_running() const {
    return batch_ && batch_->active();
}

void Session::convert_batch(const std::vector<fs::path>& files, const fs::path& folder) {
    if (files.empty() || batch_running()) return;
    auto* job = new BatchJob(files, folder, settings_.batch_settings(), settings_.auto_grid());
    batch_ = job;
    // The bar follows the work within files too; the count, whole files.
    auto state = std::make_shared<std::pair<int, int>>(0, 0);  // files ended, percent
    connect(job, &BatchJob::fileEnded, this, [this, state](int ended, int total) {
        state->first = ended;
        Q_EMIT batchProgress(ended, total, state->second);
    });
    connect(job, &Job::progress, this, [this, job, state](int percent) {
        state->second = percent;
        Q_EMIT batchProgress(state->first, job->total(), percent);
    });
    const auto end = [this, job](bool stopped) {
        Q_EMIT batchEnded(job->outcomes(), job->total(), stopped);
    };
    connect(job, &Job::finished, this, [end] { end(false); });
    connect(job, &Job::cancelled, this, [end] { end(true); });
    connect(job, &Job::failed, this, [this, job](const QString& reason) {
        std::vector<BatchOutcome> outcomes = job->outcomes();
        BatchOutcome why;
        why.index = static_cast<size_t>(job->total());
        why.error = reason.toStdString();
        outcomes.push_back(why);
        Q_EMIT batchEnded(outcomes, job->total(), true);
    });
    Q_EMIT batchStarted(job->total());
    adopt(job);
}

void Session::cancel_batch() {
    if (batch_) batch_->cancel();
}

namespace {

// Writes a copy of a result; the result itself is shared, never changed.
class SaveJob : public Job {
  public:
    SaveJob(ConversionResult result, fs::path where, std::string stem, SaveFormat format,
            bool named)
        : result_(std::move(result)),
          where_(std::move(where)),
          stem_(std::move(stem)),
          format_(format),
          named_(named) {}
    SaveOutcome outcome;

  protected:
    void run() override {
        outcome = named_ ? save_result_as(result_, where_, format_)
                         : save_result(result_, where_, stem_, format_);
        // Where and why, in the window's words (the heading says that
        // saving failed).
        if (!outcome.ok())
            throw JobError((QString::fromStdString(where_.string()) + "\n" +
                            write_reason_text(outcome.os_error, outcome.error))
                               .toStdString());
    }

  private:
    ConversionResult result_;
    fs::path where_;
    std::string stem_;
    SaveFormat format_;
    bool named_;
};

// Writes a sprite sheet (a PNG and its JSON) of the document's frames, made
// from the source with the settings of the result shown.
class SheetJob : public Job {
  public:
    SheetJob(fs::path source, ConversionSettings settings, fs::path where, std::string stem,
             bool named)
        : source_(std::move(source)),
          settings_(std::move(settings)),
          where_(std::move(where)),
          stem_(std::move(stem)),
          named_(named) {}
    fs::path written;

  protected:
    void run() override {
        const RunControl control{.progress = [this](int v) { report_progress(v); },
                                 .cancel = cancel_token().get()};
        // One pixel a dot, or the dot grid's scale when that is the size.
        const SheetOptions sheet{.columns = 0, .scale = std::max(1, settings_.filter.grid_scale)};
        std::optional<SheetFiles> files;
        try {
            if (named_) {
                // The file dialog agreed to replace the PNG; its JSON goes
                // with it, but a JSON of another file's is never replaced.
                std::error_code ec;
                const fs::path data = sheet_data_path(where_);
                if (!fs::exists(fs::symlink_status(where_, ec)) &&
                    fs::exists(fs::symlink_status(data, ec)))
                    throw JobError(t_arg("save_name_taken", QString::fromStdString(data.string())));
                files = write_sprite_sheet(source_, where_, settings_, sheet,
                                           WriteMode::replace_existing, control);
            } else {
                std::error_code ec;
                fs::create_directories(where_, ec);
                for (long long n = 1; !files; ++n) {
                    const fs::path image = result_name(where_, stem_, "_sheet.png", n);
                    if (fs::exists(fs::symlink_status(image, ec)) ||
                        fs::exists(fs::symlink_status(sheet_data_path(image), ec)))
                        continue;
                    files = write_sprite_sheet(source_, image, settings_, sheet,
                                               WriteMode::keep_existing, control);
                    if (!files) return;  // cancelled
                }
            }
        } catch (const RunError& e) {
            throw JobError(e.what(), e.kind);
        }
        if (files) written = files->image;
    }

  private:
    static std::string t_arg(std::string_view key, const QString& arg) {
        return QString::fromStdString(t(key)).arg(arg).toStdString();
    }
    fs::path source_;
    ConversionSettings settings_;
    fs::path where_;
    std::string stem_;
    bool named_;
};

class PaletteJob : public Job {
  public:
    explicit PaletteJob(fs::path path) : path_(std::move(path)) {}
    std::shared_ptr<const Palette> palette;

  protected:
    void run() override {
        try {
            palette = load_palette_file(path_);
        } catch (const PaletteError& e) {
            throw JobError(palette_failure_text(e, path_).toStdString());
        }
    }

  private:
    fs::path path_;
};

}  // namespace

void Session::load_palette(const fs::path& path) {
    auto* job = new PaletteJob(path);
    connect(job, &Job::finished, this, [this, job] { settings_.use_palette_file(job->palette); });
    connect(job, &Job::failed, this, &Session::paletteFailed);
    adopt(job);
}

void Session::save(const fs::path& folder) {
    request_save({folder, std::nullopt});
}

void Session::save_as(const fs::path& target, SaveFormat format) {
    if (!result_ || !doc_) return;
    std::error_code ec;
    if (fs::equivalent(target, doc_->path, ec)) {
        Q_EMIT saveFailed(QString::fromStdString(target.string()) + "\n" +
                          QString::fromStdString(t("save_over_source")));
        return;
    }
    request_save({target, format});
}

void Session::request_save(SaveRequest request) {
    if (!result_ || !doc_) return;
    if (result_outdated()) {
        pending_save_ = std::move(request);
        if (!converting()) refresh_result();
        return;
    }
    write_result(request);
}

void Session::write_result(const SaveRequest& request) {
    // Save keeps a video's MP4; a result made as a GIF goes in the format
    // chosen for those.
    const SaveFormat format = request.as          ? save_format_for(*result_, *request.as)
                              : result_->is_gif() ? save_format_for(*result_, moving_format_)
                                                  : save_formats(*result_).front();
    if (format == SaveFormat::sheet) {
        ConversionSettings settings = settings_.snapshot();
        if (doc_->kind == MediaKind::video && result_->is_gif() && export_fps_ > 0) {
            settings.fps = export_fps_;  // the export's frames
            settings.max_duration = export_duration_;
        }
        auto* job = new SheetJob(doc_->path, std::move(settings), request.where,
                                 doc_->path.stem().string(), request.as.has_value());
        connect(job, &Job::finished, this,
                [this, job] { Q_EMIT saved(QString::fromStdString(job->written.string())); });
        connect(job, &Job::failed, this, &Session::saveFailed);
        adopt(job);
        return;
    }
    auto* job = new SaveJob(*result_, request.where, doc_->path.stem().string(), format,
                            request.as.has_value());
    connect(job, &Job::finished, this,
            [this, job] { Q_EMIT saved(QString::fromStdString(job->outcome.path.string())); });
    connect(job, &Job::failed, this, &Session::saveFailed);
    adopt(job);
}

}  // namespace tilvane
