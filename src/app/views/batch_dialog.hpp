// SPDX-License-Identifier: GPL-3.0-or-later
// Several files at once: asks whether to convert them all with the current
// settings, listing them (those it cannot take marked with why), then counts them as they end
// (Cancel stops the rest), then lists what was saved and what failed and why, with "Open Folder".
// UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "app/jobs/batch_job.hpp"
#include "widgets/controls.hpp"

class QScrollArea;
class QSpacerItem;

namespace tilvane {

// "N saved to Downloads, M failed" in the window's language, each count with
// its own singular or plural wording; "N saved to FOLDER" for another folder.
QString batch_summary_text(int saved, int failed, const QString& folder = {});

class BatchDialog : public Popup {
    Q_OBJECT
  public:
    // `folder`: where the files go unless another is chosen before Start.
    BatchDialog(QWidget* window, const std::vector<std::filesystem::path>& files,
                std::function<bool(const QString&)> open_folder, const QString& folder);
    QString output_folder() const { return output_folder_; }
    void set_output_folder(const QString& folder);
    void set_progress(int ended, int total, int percent);
    void show_summary(const std::vector<BatchOutcome>& outcomes, int total, bool stopped);

  Q_SIGNALS:
    void startRequested();
    void cancelRequested();
    // "Change Folder…" was pressed: the window asks for one.
    void folderRequested();

  private:
    struct Line {
        QString text;
        bool failed = false;
    };
    void show_lines(const std::vector<Line>& lines);

    enum class Stage { asking, running, done };
    Stage stage_ = Stage::asking;
    QLabel* heading_;
    QLabel* count_;
    FlatProgressBar* progress_;
    QScrollArea* list_;
    QSpacerItem* top_gap_;
    QSpacerItem* bottom_gap_;
    StyledButton* start_;
    StyledButton* open_;
    StyledButton* close_;
    QLabel* folder_label_;
    StyledButton* change_folder_;
    QString output_folder_;
    QString folder_;
    int total_;
    std::function<bool(const QString&)> open_folder_;
};

}  // namespace tilvane
