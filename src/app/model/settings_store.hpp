// SPDX-License-Identifier: GPL-3.0-or-later
// The settings kept between starts: the language, every conversion setting
// of the model and the file dialog's last folder, in an INI file in the
// user's configuration folder (organisation and application "Tilvane").
// Only keys and numbers are stored, never texts of the window. UI thread.
// The window owns one store, which follows the model and saves it once the
// changes pause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QObject>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "app/model/conversion_result.hpp"

class QSettings;

namespace tilvane {

class SettingsModel;

class SettingsStore : public QObject {
    Q_OBJECT
  public:
    // How long the model must stay unchanged before it is written: a slider
    // dragged writes the file once, not on every step.
    static constexpr int QUIET_MS = 500;

    // The user's file.
    explicit SettingsStore(QObject* parent = nullptr);
    // Another file, for tests and tools.
    explicit SettingsStore(const QString& file, QObject* parent = nullptr);
    // A change still waiting is written.
    ~SettingsStore() override;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    QString file_name() const;

    // Puts what is stored into the model through its setters, so the model
    // checks every key. Missing entries leave the model as it is. Anything
    // bad (a damaged file, text where a number belongs, a number out of
    // range, a key nobody knows, a palette file that cannot be read any
    // more) leaves the model's value and has the file written anew from the
    // model. Returns whether everything stored was taken.
    bool load(SettingsModel& model);
    // Writes every conversion setting of the model and flushes the file, so
    // a crash loses at most the change being made.
    void save(const SettingsModel& model);

    // Saves `model` QUIET_MS after its last change; `model` must outlive
    // the store or be followed no more (a null model).
    void follow(const SettingsModel* model);
    // Writes a change still waiting now (the window is closing).
    void flush();

    // A stored language code the catalogue knows; no value otherwise.
    std::optional<std::string> language() const;
    void save_language(std::string_view code);

    // The folder the file dialog was last in, while it still exists; empty
    // otherwise.
    QString last_folder() const;
    void save_last_folder(const QString& folder);
    // The folder of the last Save As, while it exists; empty otherwise.
    QString save_folder() const;
    void save_save_folder(const QString& folder);
    // The folder a batch wrote to last when not Downloads, while it exists;
    // empty otherwise.
    QString batch_folder() const;
    void save_batch_folder(const QString& folder);
    // The form moving results made as GIFs are saved in ("gif", "webp",
    // "apng" or "sheet"); GIF when none or an unknown one is stored.
    SaveFormat moving_format() const;
    void save_moving_format(SaveFormat format);

    // A palette file asked for: it is remembered once the model takes a
    // palette read from a file of that name (reading runs on a worker and
    // may fail, so the path waits until then).
    void save_palette_request(const QString& path);

    // The files opened last, newest first, at most RECENT_FILES. Those no
    // longer there are dropped, from the file too.
    static constexpr int RECENT_FILES = 10;
    QStringList recent_files();
    // `path` becomes the newest of the recent files.
    void add_recent_file(const QString& path);

    // Where the window was when it closed, in the screen's coordinates
    // (its normal place when it was maximised); no value while none is
    // stored whole.
    struct WindowPlace {
        QRect geometry;
        bool maximized = false;
    };
    std::optional<WindowPlace> window_place() const;
    void save_window_place(const WindowPlace& place);

  Q_SIGNALS:
    // The model was written to the file.
    void saved();

  private:
    void write_model(const SettingsModel& model);
    void rewrite(const SettingsModel& model);

    std::unique_ptr<QSettings> s_;
    const SettingsModel* followed_ = nullptr;
    QMetaObject::Connection following_;
    QTimer quiet_;
};

}  // namespace tilvane
