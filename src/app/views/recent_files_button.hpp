// SPDX-License-Identifier: GPL-3.0-or-later
// The small button beside "Select File" whose menu lists the recent files:
// numbered, names shortened to fit, each with its full path as tooltip.
// UI thread.
#pragma once

#include <functional>

#include <QStringList>

#include "widgets/drop_down_button.hpp"

namespace tilvane {

class RecentFilesButton : public DropDownButton {
    Q_OBJECT
  public:
    // Widest a name is shown in the menu before it is shortened in the middle.
    static constexpr int NAME_WIDTH = 300;

    explicit RecentFilesButton(QWidget* parent = nullptr);
    // Where the files come from, newest first: asked each time the menu
    // opens, so files gone meanwhile are not offered.
    void set_source(std::function<QStringList()> source);
    // The files the menu offers (or offered last), in its order.
    const QStringList& offered() const { return files_; }
    void retranslate();

  Q_SIGNALS:
    void fileChosen(const QString& path);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void refresh();
    void name_entries();

    std::function<QStringList()> source_;
    QStringList files_;
};

}  // namespace tilvane
