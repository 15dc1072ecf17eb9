// SPDX-License-Identifier: GPL-3.0-or-later
// The conversions of the window, each on a snapshot of the settings: a still
// picture, an animated GIF (frames in parallel), a video, and the export of
// a video's start as a looping GIF.
#pragma once

#include <memory>

#include "app/jobs/job.hpp"
#include "app/model/conversion_result.hpp"
#include "app/model/settings_model.hpp"
#include "app/model/source_document.hpp"

namespace tilvane {

// A job whose success leaves a ConversionResult.
class ConversionJob : public Job {
    Q_OBJECT
  public:
    ConversionJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                  QObject* parent = nullptr);
    // Valid once finished.
    const ConversionResult& result() const { return result_; }
    unsigned generation() const { return doc_->generation; }
    // Which change of the settings the snapshot follows; set by the owner.
    unsigned revision = 0;

  protected:
    // Progress and the stop request of this job, for an engine run.
    RunControl control();

    std::shared_ptr<const SourceDocument> doc_;
    ConversionSettings settings_;
    ConversionResult result_;
};

class StillJob : public ConversionJob {
    Q_OBJECT
  public:
    using ConversionJob::ConversionJob;

  protected:
    void run() override;
};

class GifJob : public ConversionJob {
    Q_OBJECT
  public:
    using ConversionJob::ConversionJob;

  protected:
    void run() override;
};

class VideoJob : public ConversionJob {
    Q_OBJECT
  public:
    using ConversionJob::ConversionJob;

  protected:
    void run() override;
};

// One frame of an animated GIF (by index) or of a video (at a time),
// filtered for the live preview.
class FramePreviewJob : public ConversionJob {
    Q_OBJECT
  public:
    FramePreviewJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                    int frame_index, double seconds, QObject* parent = nullptr);

  protected:
    void run() override;

  private:
    int frame_index_;
    double seconds_;
};

class GifExportJob : public ConversionJob {
    Q_OBJECT
  public:
    GifExportJob(std::shared_ptr<const SourceDocument> doc, ConversionSettings settings,
                 int duration, int fps, QObject* parent = nullptr);

  protected:
    void run() override;

  private:
    int duration_, fps_;
};

}  // namespace tilvane
