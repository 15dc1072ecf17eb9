// SPDX-License-Identifier: GPL-3.0-or-later
// Many files converted into one folder under free names, in parallel within a memory budget.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/runs/file_conversion.hpp"

namespace tilvane {

// The files a batch takes: files named as they are, and from folders the
// files of the types the program reads (with `recursive`, from subfolders
// too), each folder's in name order. A name that is neither a file nor a
// folder, and a folder that cannot be listed, is reported in `missing`.
std::vector<std::filesystem::path> collect_batch_inputs(const std::vector<std::string>& inputs,
                                                        bool recursive,
                                                        std::vector<std::string>& missing);

// Bytes a conversion of the file may hold at its peak, estimated from its
// header: enough to keep a batch's parallel runs within a memory budget.
std::uint64_t conversion_memory(const std::filesystem::path& in, MediaKind kind);

struct BatchFileOutcome {
    size_t index = 0;  // in the list of files
    std::filesystem::path input;
    std::filesystem::path written;  // empty when it failed
    std::string error;              // why not, in plain English
    FailureKind kind = FailureKind::other;
};

struct BatchOptions {
    int workers = 2;
    // Runs start only while their estimates fit; one run alone always may.
    std::uint64_t memory_budget = std::uint64_t{1536} << 20;
    // Each file redrawn on the dot grid found in it (see find_file_grid;
    // the settings' grid is not read); a file without one fails alone.
    bool find_grid = false;
    // Each file as it ends; one call at a time. Files a cancel stopped are
    // not reported.
    std::function<void(const BatchFileOutcome&)> finished;
};

struct BatchReport {
    std::vector<std::filesystem::path> written;
    int failed = 0;
    bool interrupted = false;
};

// Converts every file into `folder` as STEM_dot.EXT under a free name. A
// file that fails is reported and skipped; a cancel stops the runs, removes
// their working files and keeps the finished results. Progress is overall,
// one call at a time.
BatchReport run_batch(const std::vector<std::filesystem::path>& files,
                      const std::filesystem::path& folder, const ConversionSettings& settings,
                      const BatchOptions& options, const RunControl& control);

}  // namespace tilvane
