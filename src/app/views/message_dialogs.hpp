// SPDX-License-Identifier: GPL-3.0-or-later
// Small dialog layers: a message (with a heading, the reason, and where
// useful a path the user can select and copy), and the "saved" dialog with
// Open Folder. UI thread.
#pragma once

#include <functional>

#include "widgets/controls.hpp"

namespace tilvane {

class MessageDialog : public Popup {
    Q_OBJECT
  public:
    // `detail` is shown selectable; with `copyable` a button copies it.
    MessageDialog(QWidget* window, const QString& heading, const QString& detail,
                  bool copyable = false);
    QString heading() const { return heading_; }
    QString detail() const { return detail_; }

  private:
    QString heading_, detail_;
};

class SavedDialog : public Popup {
    Q_OBJECT
  public:
    // `open_folder` shows the file in a file manager and says whether one
    // could be started; when none could, the folder's path is shown instead.
    SavedDialog(QWidget* window, const QString& path,
                std::function<bool(const QString&)> open_folder);
};

}  // namespace tilvane
