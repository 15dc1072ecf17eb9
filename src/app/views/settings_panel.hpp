// SPDX-License-Identifier: GPL-3.0-or-later
// The left panel: file choice, the conversion settings (bound to the
// SettingsModel), progress, and the Convert / Before / After / Save / GIF
// buttons. It reports what the user asks for; the window decides. UI thread.
#pragma once

#include <optional>
#include <string>

#include <QWidget>

#include "engine/choices.hpp"

class QLabel;
class QHBoxLayout;

namespace tilvane {

class SettingsModel;
class ChoiceRow;
class ChoiceSelector;
class StyledButton;
class StyledTextInput;
class FlatSlider;
class FlatProgressBar;
class DropDownButton;
class SwatchButton;
class RecentFilesButton;

class SettingsPanel : public QWidget {
    Q_OBJECT
  public:
    explicit SettingsPanel(SettingsModel& model, QWidget* parent = nullptr);

    // The file row: a name (shortened) or a message in its place.
    void set_file_name(const QString& name);
    // A catalogue key: the message follows the language.
    void set_file_message(const std::string& key);
    // Which rows apply: frame rate and length only to videos; the GIF export
    // only to videos. No value: nothing taken in yet.
    void set_source_kind(std::optional<MediaKind> kind);
    // While a run is on, Convert turns into its Cancel.
    void set_converting(bool converting);
    // No value hides the bar; `note` says how far it is beside it.
    void set_progress(std::optional<int> percent, const QString& note = {});
    // Before/After/Save: what exists, which picture is on screen (After for
    // a result or a live frame), and whether the result is of older settings.
    void set_view_state(bool has_source, bool has_result, bool after_shown, bool outdated = false);
    void retranslate();
    // The drop-down of recent files beside "Select File".
    RecentFilesButton& recent_files() { return *recent_; }

  Q_SIGNALS:
    void openRequested();
    void convertRequested();
    void saveRequested();
    void saveAsRequested();
    void beforeRequested();
    void afterRequested();
    void exportRequested();
    void adjustRequested();
    void paletteRequested();
    void languageChosen(const QString& code);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    void build();
    void sync_from_model();
    // The dot-size label and Auto: the size in force or the pitch found.
    void show_dot_size();
    void show_size_row(bool width_and_height);
    // Every label, button and field at least as tall as its font's line.
    void fit_heights_to_text();
    void refill_if_empty(StyledTextInput* field, const QString& in_force);
    void set_section_dimmed(QWidget* section, bool dimmed);
    // Each button's tooltip: what it does and its keys, as things stand.
    void update_tips();

    SettingsModel& model_;
    std::optional<MediaKind> kind_;
    QString file_name_;
    std::string file_message_;  // key of the message shown, if any

    QLabel* title_ = nullptr;
    DropDownButton* language_ = nullptr;
    QLabel* file_label_ = nullptr;
    StyledButton* open_ = nullptr;
    RecentFilesButton* recent_ = nullptr;
    QLabel* file_name_label_ = nullptr;
    QLabel* dot_label_ = nullptr;
    FlatSlider* dot_slider_ = nullptr;
    StyledButton* dot_auto_ = nullptr;
    QLabel* dot_color_label_ = nullptr;
    ChoiceSelector* dot_color_ = nullptr;
    QLabel* steady_label_ = nullptr;
    ChoiceSelector* steady_ = nullptr;
    QLabel* level_label_ = nullptr;
    ChoiceRow* level_ = nullptr;
    QWidget* level_section_ = nullptr;
    SwatchButton* palette_ = nullptr;
    StyledButton* adjust_ = nullptr;
    QLabel* size_label_ = nullptr;
    ChoiceSelector* size_ = nullptr;
    QHBoxLayout* size_row_ = nullptr;
    StyledTextInput* percent_ = nullptr;
    QLabel* percent_sign_ = nullptr;
    StyledTextInput* width_ = nullptr;
    QLabel* times_ = nullptr;
    StyledTextInput* height_ = nullptr;
    QWidget* fps_section_ = nullptr;
    QLabel* fps_label_ = nullptr;
    ChoiceRow* fps_ = nullptr;
    QWidget* video_section_ = nullptr;
    QLabel* duration_label_ = nullptr;
    ChoiceRow* duration_ = nullptr;
    QLabel* volume_label_ = nullptr;
    FlatSlider* volume_ = nullptr;
    FlatProgressBar* progress_ = nullptr;
    QLabel* progress_note_ = nullptr;
    bool converting_ = false;
    bool outdated_ = false;
    StyledButton* export_ = nullptr;
    StyledButton* after_ = nullptr;
    StyledButton* convert_ = nullptr;
    StyledButton* before_ = nullptr;
    StyledButton* save_ = nullptr;
    StyledButton* save_as_ = nullptr;  // "…": folder, name and format
};

}  // namespace tilvane
