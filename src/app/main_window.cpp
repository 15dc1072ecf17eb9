// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_window.hpp"

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLibraryInfo>
#include <QMimeData>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <opencv2/imgproc.hpp>

#include "app/app_paths.hpp"
#include "app/failure_text.hpp"
#include "app/model/settings_history.hpp"
#include "app/model/settings_store.hpp"
#include "app/model/source_document.hpp"
#include "app/progress_note.hpp"
#include "app/session.hpp"
#include "app/views/batch_dialog.hpp"
#include "app/views/choice_selector.hpp"
#include "app/views/color_dialog.hpp"
#include "app/views/gif_export_dialog.hpp"
#include "app/views/key_help.hpp"
#include "app/views/media_player.hpp"
#include "app/views/message_dialogs.hpp"
#include "app/views/palette_dialog.hpp"
#include "app/views/preview_pane.hpp"
#include "app/views/recent_files_button.hpp"
#include "app/views/settings_panel.hpp"
#include "engine/formats/file_io.hpp"
#include "engine/formats/palette_file.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"
#include "platform/window_platform.hpp"
#include "widgets/display_texture.hpp"
#include "widgets/drop_down_button.hpp"
#include "widgets/preview.hpp"
#include "widgets/theme.hpp"

namespace tilvane {

namespace fs = std::filesystem;

namespace {

// The toolkit's own texts (the file dialog's buttons and labels) in the
// window's language, when the system has them.
void use_toolkit_language(const std::string& lang) {
    // One translator is reused for every language and belongs to the application object. It is
    // taken out before the next load, so when a language has no catalogue the toolkit falls back
    // to its built-in texts.
    static QTranslator* translator = nullptr;
    if (translator) {
        QCoreApplication::removeTranslator(translator);
    } else {
        translator = new QTranslator(QCoreApplication::instance());
    }
    QString code = QString::fromStdString(lang);
    // Qt names its catalogues with an upper-case region, so "zh_cn" has to load qtbase_zh_CN. "pt"
    // is sent to the Brazilian catalogue, and a code not listed here is used as it stands.
    if (code == "zh_cn") code = "zh_CN";
    if (code == "zh_tw") code = "zh_TW";
    if (code == "pt") code = "pt_BR";
    if (translator->load("qtbase_" + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}

// Whether enough of a window's top edge, where its title bar is, lies on
// one screen for the user to take hold of it.
bool on_a_screen(const QRect& place) {
    // Only a strip at most 40 pixels high counts: a window whose body is visible but whose top
    // edge is off the screen could not be dragged back.
    const QRect top(place.x(), place.y(), place.width(), std::min(place.height(), 40));
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect seen = screen->availableGeometry().intersected(top);
        // A 1000x700 window needs 100x20 pixels of its strip on a single screen. With its left
        // edge at -920 and one screen starting at 0, only 80 pixels show and the place is refused.
        // Smaller windows need no more than their own width.
        if (seen.width() >= std::min(100, top.width()) &&
            seen.height() >= std::min(20, top.height()))
            return true;
    }
    return false;
}

template <typename List>
QString patterns(const List& extensions) {
    QStringList out;
    for (const auto& e : extensions)
        out << "*" + QString::fromUtf8(e.data(), static_cast<int>(e.size()));
    return out.join(' ');
}

}  // namespace

// Builds the window around one Session, which does the work, and one SettingsStore, which
// remembers choices between runs. The order matters: the widgets are made on the session's
// settings, wire() connects them before the stored settings are loaded, and the store starts
// following only after the load. The history comes after the load too, so undo cannot go back to
// the defaults that stood before it.
MainWindow::MainWindow(QWidget* parent)
    : QWidget(parent),
      session_(std::make_unique<Session>()),
      store_(std::make_unique<SettingsStore>()) {
    setObjectName("main_window");
    QPalette pal = palette();
    pal.setColor(QPalette::Window, C_BG);
    setPalette(pal);
    setAutoFillBackground(true);
    const auto icon = APP_DIR / "dot_icon.png";
    std::error_code ec;
    if (fs::exists(icon, ec)) setWindowIcon(QIcon(QString::fromStdString(icon.string())));
    resize(1000, 700);
    setMinimumSize(MIN_SIZE);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(10, 10, 10, 10);
    root->setSpacing(10);
    panel_ = new SettingsPanel(session_->settings());
    pane_ = new PreviewPane(this);
    pane_->follow_grid(session_->settings());
    // Stretch factors of 35 and 65: at the initial width of 1000, margins and spacing leave 970
    // pixels, about 340 for the panel and 630 for the preview, as far as their size limits allow.
    root->addWidget(panel_, 35);
    root->addWidget(pane_, 65);

    folder_opener_ = [](const QString& path) { return platform::show_in_file_manager(path); };
    // Only the first key listed for this action is used, and the list must not be empty.
    auto* escape = new QShortcut(keys_for("key_cancel").front(), this);
    escape->setContext(Qt::WindowShortcut);
    // A dialog or menu on top goes first; else Escape stops the run on.
    connect(escape, &QShortcut::activated, this, [this] {
        // With a dialog open during a run, the first Escape closes the dialog and only the next
        // one cancels the conversion.
        if (!close_top_layer(this)) session_->cancel_conversion();
    });
    // Each of an action's keys does it.
    const auto shortcut = [this](std::string_view action, auto act) {
        for (const QKeySequence& keys : keys_for(action)) {
            auto* s = new QShortcut(keys, this);
            s->setContext(Qt::WindowShortcut);
            connect(s, &QShortcut::activated, this, act);
        }
    };
    // Keys act on the window, not on a dialog or menu laid over it.
    const auto free = [this] {
        // A Popup blocks the keys only while it is visible, but a DropDownMenu blocks them by
        // merely existing, so a menu has to be destroyed, not just hidden, before the keys work
        // again.
        for (const Popup* p : findChildren<Popup*>())
            if (p->isVisible()) return false;
        return !findChild<DropDownMenu*>();
    };
    shortcut("key_open", [this, free] {
        if (free()) open_file_dialog();
    });
    shortcut("key_convert", [this, free] {
        // Goes straight to the session, not through MainWindow::convert(), so this key never takes
        // the branch that cancels a run.
        if (free()) session_->convert();
    });
    shortcut("key_save", [this, free] {
        // Without a result there is nothing to write, so the key does nothing.
        if (free() && session_->result()) save();
    });
    shortcut("key_save_as", [this, free] {
        if (free() && session_->result()) open_save_as_dialog();
    });
    shortcut("key_play", [this, free] {
        if (free() && pane_->player().mode() != MediaPlayer::Mode::none) pane_->player().toggle();
    });
    // Tab moves the focus as everywhere; a text field keeps the letters it
    // is typed (it takes them before any shortcut).
    shortcut("key_before_after", [this, free] {
        if (free()) toggle_before_after();
    });
    // Undo and redo of the settings; a text field being edited keeps them
    // for its own text (it takes them before any shortcut).
    shortcut("key_undo", [this, free] {
        // history_ is created further down; the lambda captures this and reads the member only
        // when the key is pressed.
        if (free()) history_->undo();
    });
    shortcut("key_redo", [this, free] {
        if (free()) history_->redo();
    });
    shortcut("key_paste", [this, free] {
        if (free()) paste();
    });
    shortcut("key_copy", [this, free] {
        if (free()) copy_result();
    });
    shortcut("key_help", [this, free] {
        if (free()) show_keys();
    });

    wire();
    // The settings of the last run; from here on changes are kept once they pause.
    store_->load(session_->settings());
    session_->set_moving_format(store_->moving_format());
    store_->follow(&session_->settings());
    // Undo goes back as far as the settings loaded, or the file opened last.
    history_ = std::make_unique<SettingsHistory>(session_->settings());
    // Has to come before restore_place(), which enlarges the stored size to the minimum size that
    // retranslate() works out from the current texts and fonts.
    retranslate();
    update_view_state();
    restore_place();
}

// Puts the window back where it was closed, provided its title bar can still be reached. A stored
// place on a screen since unplugged is ignored, and the window goes to the top left of the primary
// screen with the size it already has.
void MainWindow::restore_place() {
    const auto place = store_->window_place();
    if (place && on_a_screen(place->geometry)) {
        // The corner is kept and only the size grows: a stored 800x500 under a minimum of 900x450
        // opens as 900x500.
        setGeometry(
            QRect(place->geometry.topLeft(), place->geometry.size().expandedTo(minimumSize())));
        // The normal geometry is set first, so leaving the maximized state returns to it.
        if (place->maximized) setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().topLeft());
}

MainWindow::~MainWindow() {
    // shut_down() also runs in closeEvent(), but a window destroyed without being closed reaches
    // only this call, so it must bear being called twice. The session's signals are then cut off
    // before the widgets that their handlers use are deleted.
    session_->shut_down();
    disconnect(session_.get(), nullptr, this, nullptr);
    // The child widgets go while the session still exists: a field that
    // loses focus as the window is torn down reads the settings it shows.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void MainWindow::closeEvent(QCloseEvent* e) {
    // Every run is cancelled and waited for: nothing outlives the window.
    store_->flush();
    const bool maximized = isMaximized();
    // For a maximized window the normal geometry is stored; storing the full-screen size would
    // leave nothing smaller to go back to.
    store_->save_window_place({maximized ? normalGeometry() : geometry(), maximized});
    pane_->player().clear();
    session_->shut_down();
    e->accept();
}

// The opener is handed over when a SavedDialog or BatchDialog is built, so a replacement has to be
// set before those dialogs open.
void MainWindow::set_folder_opener(std::function<bool(const QString&)> opener) {
    folder_opener_ = std::move(opener);
}

// Joins the three parties of the window. Requests from the panel and the pane come to MainWindow,
// which passes them to the session; the session answers later through signals, and their handlers
// update the panel, the pane and any open dialog. Work is therefore started in one method and its
// outcome handled in another.
void MainWindow::wire() {
    Session& s = *session_;
    connect(panel_, &SettingsPanel::openRequested, this, &MainWindow::open_file_dialog);
    // A callback rather than a list, so every call reads what the store holds at that moment.
    panel_->recent_files().set_source([this] { return store_->recent_files(); });
    connect(&panel_->recent_files(), &RecentFilesButton::fileChosen, this, &MainWindow::open_file);
    connect(panel_, &SettingsPanel::convertRequested, this, &MainWindow::convert);
    connect(panel_, &SettingsPanel::saveRequested, this, &MainWindow::save);
    connect(panel_, &SettingsPanel::saveAsRequested, this, &MainWindow::open_save_as_dialog);
    connect(panel_, &SettingsPanel::beforeRequested, this, &MainWindow::show_before);
    connect(panel_, &SettingsPanel::afterRequested, this, &MainWindow::show_after);
    // The panel's Before and After buttons also leave the split view. The key goes through
    // toggle_before_after(), which does not use this connection and so does not switch the split
    // off.
    for (auto request : {&SettingsPanel::beforeRequested, &SettingsPanel::afterRequested})
        connect(panel_, request, pane_, [this] { pane_->set_split(false); });
    connect(panel_, &SettingsPanel::adjustRequested, this, &MainWindow::open_color_dialog);
    connect(panel_, &SettingsPanel::paletteRequested, this, &MainWindow::open_palette_dialog);
    connect(panel_, &SettingsPanel::exportRequested, this, &MainWindow::open_export_dialog);
    connect(panel_, &SettingsPanel::languageChosen, this, &MainWindow::set_language);
    connect(pane_, &PreviewPane::fileDropped, this, &MainWindow::open_file);
    connect(pane_, &PreviewPane::filesDropped, this, &MainWindow::open_files);
    connect(&s, &Session::batchProgress, this, [this](int ended, int total, int percent) {
        // Nothing here ties the life of the dialog to that of the run, so the pointer is tested at
        // each report.
        if (batch_dialog_) batch_dialog_->set_progress(ended, total, percent);
    });
    connect(&s, &Session::batchEnded, this,
            [this](const std::vector<BatchOutcome>& outcomes, int total, bool stopped) {
                if (batch_dialog_) batch_dialog_->show_summary(outcomes, total, stopped);
            });
    connect(&s.settings(), &SettingsModel::changed, this, [this](SettingsModel::Area area) {
        // The volume goes to the player directly; like any other setting it then also passes
        // through update_view_state().
        if (area == SettingsModel::Area::volume)
            pane_->player().set_volume(session_->settings().settings().volume);
        update_view_state();  // the result may be out of date now
    });
    connect(&pane_->player(), &MediaPlayer::positionChanged, &s, &Session::set_playback_position);
    connect(&s, &Session::framePreviewed, this, [this](const QImage& picture) {
        MediaPlayer& player = pane_->player();
        // The player is held before the picture goes up, so that a playing GIF or video does not
        // paint over it.
        player.hold();
        // The live frame stands on the surface until the player moves on.
        pane_->show_texture(picture);
        // A live frame counts as After even while the session has no result. Code that finds
        // after_shown_ true must therefore still check result() before using it.
        after_shown_ = true;
        update_view_state();
    });

    connect(&s, &Session::loadStarted, this, [this](const QString& path) {
        panel_->set_file_message("loading");
        pane_->set_busy(text_of("loading") + "\n" + QFileInfo(path).fileName());
    });
    connect(&s, &Session::openFailed, this,
            [this](const QString& path, bool unsupported, const QString& detail) {
                // The file is not taken in: what was there stays, the row
                // still names it, and a dialog says which file failed and why.
                pane_->set_busy({});
                // An empty shown_name_ means that no document has been taken in yet.
                if (shown_name_.isEmpty()) {
                    panel_->set_file_message("no_file");
                } else {
                    panel_->set_file_name(shown_name_);
                }
                // An unsupported type wins over any detail given. Otherwise the detail is shown,
                // and the general text for an unreadable file stands in when the detail is empty.
                const QString reason = unsupported ? failure_text(FailureKind::unsupported, {})
                                       : detail.isEmpty()
                                           ? failure_text(FailureKind::unreadable, {})
                                           : detail;
                show_message(text_of("open_failed"), QFileInfo(path).fileName() + "\n" + reason);
            });
    connect(&s, &Session::documentChanged, this, &MainWindow::on_document_changed);
    connect(&s, &Session::resultChanged, this, &MainWindow::on_result_changed);

    connect(&s, &Session::conversionStarted, this, [this] {
        // Restarted for each run, as the note with the progress is worked out from the percentage
        // and the seconds since this point.
        run_clock_.start();
        panel_->set_converting(true);
        panel_->set_progress(0, progress_note(0, 0));
        pane_->player().pause();
    });
    connect(&s, &Session::conversionProgress, this, [this](int v) {
        // elapsed() is in milliseconds; dividing by 1000.0 keeps the fraction, so 2500 becomes 2.5
        // seconds.
        panel_->set_progress(v, progress_note(v, run_clock_.elapsed() / 1000.0));
    });
    connect(&s, &Session::conversionEnded, this, [this] {
        panel_->set_converting(false);
        // No value, rather than 0, marks the end of the run, because 0 is a real reading set when
        // a run starts.
        panel_->set_progress(std::nullopt);
    });
    connect(&s, &Session::conversionFailed, this, [this](const QString& reason) {
        // Going back to Before first puts the source behind the message, not a live frame or an
        // earlier result.
        show_before();
        show_message(text_of("conversion_failed"), reason);
    });

    connect(&s, &Session::exportProgress, this, [this](int v) {
        if (export_dialog_) export_dialog_->set_progress(v);
    });
    connect(&s, &Session::exportEnded, this, [this] {
        if (export_dialog_) export_dialog_->finish();
    });
    connect(&s, &Session::exportFailed, this,
            [this](const QString& reason) { show_message(text_of("export_failed"), reason); });

    connect(&s, &Session::saved, this,
            [this](const QString& path) { (new SavedDialog(this, path, folder_opener_))->open(); });
    connect(&s, &Session::paletteFailed, this,
            [this](const QString& reason) { show_message(text_of("palette_failed"), reason); });
    connect(&s, &Session::saveFailed, this,
            [this](const QString& reason) { show_message(text_of("save_failed"), reason); });
    connect(&s, &Session::gridSearchChanged, this,
            [this] { pane_->set_finding_grid(session_->finding_grid()); });
    connect(&s, &Session::gridNotFound, this, [this] {
        show_message(text_of("no_grid"), text_of("no_grid_detail")
                                             .arg(shown_name_)
                                             .arg(session_->settings().settings().filter.dot_size));
    });
}

void MainWindow::show_message(const QString& heading, const QString& detail) {
    (new MessageDialog(this, heading, detail))->open();
}

// Only hands the path over. Success comes back through documentChanged and failure through
// openFailed, so the old document is still in place when this returns.
void MainWindow::open_file(const QString& path) {
    session_->open(fs::path(path.toStdString()));
}

// Opens what the clipboard holds and tells whether there was anything to open. A picture is
// preferred to file names when both are offered.
bool MainWindow::paste() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (!data) return false;
    if (data->hasImage()) {
        QImage image = qvariant_cast<QImage>(data->imageData());
        if (image.isNull()) return false;
        const bool alpha = image.hasAlphaChannel();
        // Fixes the layout at four bytes a pixel before the buffer is wrapped; hasAlphaChannel()
        // is asked earlier because the converted format always has alpha.
        image = image.convertToFormat(QImage::Format_ARGB32);
        // Format_ARGB32 lies in memory as B, G, R, A: OpenCV's BGRA.
        cv::Mat bgra(image.height(), image.width(), CV_8UC4, image.bits(),
                     static_cast<size_t>(image.bytesPerLine()));
        // bgra only borrows the memory of image, which ends with this block, so both branches make
        // a picture that owns its pixels. An image without alpha is cut to three channels.
        cv::Mat picture;
        if (alpha) {
            picture = bgra.clone();
        } else {
            cv::cvtColor(bgra, picture, cv::COLOR_BGRA2BGR);
        }
        // The name is a relative path, which is how on_document_changed() keeps a pasted picture
        // out of the recent files.
        session_->open_picture(std::move(picture), "clipboard");
        return true;
    }
    if (data->hasUrls()) {
        QStringList paths;
        // Web addresses are skipped; if no local file is left, nothing is opened and the result is
        // false.
        for (const QUrl& url : data->urls())
            if (url.isLocalFile()) paths << url.toLocalFile();
        if (paths.isEmpty()) return false;
        open_files(paths);
        return true;
    }
    return false;
}

bool MainWindow::copy_result() {
    const auto& result = session_->result();
    // Only what is shown as After is copied. With Before on screen the clipboard is left as it was
    // and the result is false.
    if (!after_shown_ || !pane_->image().has_texture()) return false;
    // A converted still goes whole; a live frame or a playing result as shown.
    if (result && result->is_still()) {
        QGuiApplication::clipboard()->setImage(bgr_to_texture(result->still_picture()));
    } else {
        QGuiApplication::clipboard()->setImage(pane_->image().texture().to_image());
    }
    return true;
}

// A live frame can be left for Before without any result, but only a result lets the next press
// return to After.
void MainWindow::toggle_before_after() {
    if (after_shown_) {
        show_before();
    } else if (session_->result()) {
        show_after();
    }
}

void MainWindow::open_files(const QStringList& paths) {
    if (paths.size() == 1) open_file(paths.front());
    // A single path was opened by the line above and stops here, as does an empty list. Two or
    // more become a batch, unless a batch dialog is already open, in which case they are ignored.
    if (paths.size() < 2 || batch_dialog_) return;
    std::vector<fs::path> files;
    for (const QString& p : paths) files.emplace_back(p.toStdString());
    QString folder = store_->batch_folder();
    if (folder.isEmpty()) folder = QString::fromStdString(platform::downloads_folder().string());
    auto* dialog = new BatchDialog(this, files, folder_opener_, folder);
    batch_dialog_ = dialog;
    connect(dialog, &BatchDialog::folderRequested, this, [this, dialog] {
        const QString chosen = QFileDialog::getExistingDirectory(
            this, text_of("batch_change_folder"), dialog->output_folder());
        // The folder chooser runs its own event loop, during which the batch dialog may go away or
        // be replaced, so the pointer is compared before the dialog is touched.
        if (!chosen.isEmpty() && batch_dialog_ == dialog) dialog->set_output_folder(chosen);
    });
    // files is captured by value because the local list is gone by the time Start is pressed.
    connect(dialog, &BatchDialog::startRequested, this, [this, files, dialog] {
        const QString chosen = dialog->output_folder();
        // Downloads stays the default; another folder is kept for next time.
        const bool downloads =
            QDir(chosen) == QDir(QString::fromStdString(platform::downloads_folder().string()));
        // An empty string stands for the default, so later batches ask the platform for the
        // Downloads folder again instead of reusing a stored path.
        store_->save_batch_folder(downloads ? QString() : chosen);
        session_->convert_batch(files, fs::path(chosen.toStdString()));
    });
    connect(dialog, &BatchDialog::cancelRequested, session_.get(), &Session::cancel_batch);
    dialog->open();
}

// Sorts the arguments into three lists, opens the usable files and reports the rest in one
// message. With one good file, one missing and one of an unsupported type, the good one opens and
// the message has two paragraphs.
void MainWindow::open_command_line(const QStringList& arguments) {
    QStringList files, missing, unsupported;
    for (const QString& argument : arguments) {
        const QUrl url(argument);
        const QString path =
            url.isLocalFile() ? url.toLocalFile() : QFileInfo(argument).absoluteFilePath();
        const QFileInfo info(path);
        // isFile() is false for a folder as well, so a folder is reported along with the missing
        // files.
        if (!info.isFile()) {
            missing << info.fileName();
        } else if (!is_supported_name(fs::path(path.toStdString()))) {
            unsupported << info.fileName();
        } else {
            files << path;
        }
    }
    QStringList reasons;
    if (!missing.isEmpty())
        reasons << failure_text(FailureKind::unreadable, {}) + "\n" + missing.join(", ");
    if (!unsupported.isEmpty())
        reasons << failure_text(FailureKind::unsupported, {}) + "\n" + unsupported.join(", ");
    if (!files.isEmpty()) open_files(files);
    // Opened last, the message lies above the batch's question.
    if (!reasons.isEmpty()) show_message(text_of("open_failed"), reasons.join("\n\n"));
}

void MainWindow::open_file_dialog() {
    // Qt separates the filters with ";;" and reads the patterns between the parentheses, which is
    // why patterns() joins them with spaces.
    const QString filters = text_of("filter_supported") + " (" + patterns(ALL_EXTENSIONS) + ");;" +
                            text_of("filter_images") + " (" + patterns(IMAGE_EXTENSIONS) + ");;" +
                            text_of("filter_videos") + " (" + patterns(VIDEO_EXTENSIONS) + ");;" +
                            text_of("filter_all") + " (*)";
    const QString folder = store_->last_folder();
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, text_of("open_title"), folder.isEmpty() ? QDir::homePath() : folder, filters);
    if (paths.isEmpty()) return;
    // Kept only after a real choice, so a cancelled dialog leaves the remembered folder alone.
    store_->save_last_folder(QFileInfo(paths.front()).absolutePath());
    open_files(paths);
}

void MainWindow::on_document_changed() {
    pane_->set_busy({});
    // Cleared even when no document is left, so undo cannot bring back settings from before the
    // change.
    history_->clear();
    const SourceDocument* doc = session_->document();
    if (!doc) return;
    // Set before show_before(), which ends in update_title() and would otherwise put the previous
    // name in the title.
    shown_name_ = QString::fromStdString(doc->path.filename().string());
    // A file, not a picture pasted.
    std::error_code ec;
    if (doc->path.is_absolute() && fs::is_regular_file(doc->path, ec))
        store_->add_recent_file(QString::fromStdString(doc->path.string()));
    panel_->set_file_name(shown_name_);
    panel_->set_source_kind(doc->kind);
    show_before();
    // The window takes the focus back from the file dialog or the drag source.
    QTimer::singleShot(500, this, [this] { platform::activate_window(this); });
}

// Follows the session's result: a new one is shown as After, and one that has gone sends the view
// back to Before.
void MainWindow::on_result_changed() {
    if (session_->result()) {
        // The grid being set over Before stays on screen while its result follows.
        if (!pane_->grid_over_before()) show_after();
    } else if (after_shown_) {
        show_before();
    }
    // Needed even after the branches above, since with the grid set over Before neither of them
    // refreshes the buttons and the title.
    update_view_state();
}

// Recomputes the buttons, the comparison and the title from the session and after_shown_. It keeps
// no state of its own, so it can be called freely, and has to be called after a change to either.
void MainWindow::update_view_state() {
    panel_->set_view_state(session_->document() != nullptr, session_->result().has_value(),
                           after_shown_, session_->result_outdated());
    // Split comparison is for a still and its converted picture.
    const SourceDocument* doc = session_->document();
    const auto& result = session_->result();
    const bool stills = doc && doc->kind == MediaKind::still && result && result->is_still();
    // Two empty textures are passed when the pair is not available, so a comparison left from an
    // earlier still is not kept.
    pane_->set_comparison(stills ? DotTexture(doc->display) : DotTexture(),
                          stills ? result->display : DotTexture());
    pane_->set_before_shown(doc && !after_shown_);
    update_title();
}

void MainWindow::update_title() {
    if (shown_name_.isEmpty()) {
        // The flag is cleared before a title without "[*]" is set, and below it is set only after
        // a title that has the mark. Qt prints a warning when a modified window has no such mark
        // in its title.
        setWindowModified(false);
        setWindowTitle(text_of("title") + " " + APP_VERSION);
        return;
    }
    // "[*]" is where the platform puts its mark of a window whose work is
    // not as it should be; a name holding those letters is kept as it is.
    QString name = shown_name_;
    name.replace("[*]", "[[*]]");
    setWindowTitle(name + "[*] - " + text_of("title"));
    setWindowModified(session_->result() && session_->result_outdated());
}

// The one place where the pane and the player change between Before and After. picture is taken by
// value so that its durations can be moved into the player, and after_shown_ is set first because
// update_view_state() reads it at the end.
void MainWindow::show_on_screen(ScreenPicture picture, bool after) {
    after_shown_ = after;
    MediaPlayer& player = pane_->player();
    const QString path = QString::fromStdString(picture.path.string());
    switch (picture.kind) {
        case MediaKind::still:
            // The player is cleared first, so a GIF or video shown earlier does not stay loaded
            // behind the still.
            player.clear();
            pane_->show_texture(picture.texture);
            break;
        case MediaKind::animated_gif:
            player.show_gif(path, std::move(picture.durations), picture.first_frame);
            break;
        case MediaKind::video:
            player.show_video(path, picture.has_sound, picture.texture.pixels(), picture.seconds);
            break;
    }
    update_view_state();
}

void MainWindow::show_before() {
    const SourceDocument* doc = session_->document();
    if (!doc) return;
    // The fields are filled by position, here and in show_after(), so a change to their order in
    // ScreenPicture has to be made in both.
    show_on_screen({doc->kind, doc->path, doc->display, doc->first_frame, doc->durations,
                    doc->has_sound, doc->video_seconds},
                   false);
}

void MainWindow::show_after() {
    const auto& result = session_->result();
    if (!result) return;
    const bool still = result->is_still();
    // A result that is neither a still nor a GIF is taken to be a video. For a still, content
    // holds no path, and std::get would throw, so an empty path is passed below.
    const MediaKind kind = still              ? MediaKind::still
                           : result->is_gif() ? MediaKind::animated_gif
                                              : MediaKind::video;
    show_on_screen(
        {kind, still ? fs::path() : std::get<fs::path>(result->content), result->display,
         result->first_frame, result->durations, result->has_sound, result->video_seconds},
        true);
}

void MainWindow::convert() {
    // The button is Cancel while a run is on.
    if (session_->converting()) {
        session_->cancel_conversion();
    } else {
        session_->convert();
    }
}

// Writes to the Downloads folder without asking for a name. The outcome arrives through the saved
// or saveFailed signal.
void MainWindow::save() {
    session_->save(platform::downloads_folder());
}

void MainWindow::open_save_as_dialog() {
    const std::optional<ConversionResult>& result = session_->result();
    if (!result || !session_->document()) return;
    const std::vector<SaveFormat> formats = save_formats(*result);
    const SaveFormat current = save_format_for(*result, session_->moving_format());
    // Built in the same order as formats, so an index into one is valid for the other; the lookups
    // below depend on it.
    QStringList filters;
    for (SaveFormat format : formats) {
        QStringList patterns;
        for (const std::string& ext : save_extensions(format))
            patterns << "*" + QString::fromStdString(ext);
        filters << text_of(std::string("format_") + save_format_key(format)) + " (" +
                       patterns.join(' ') + ")";
    }
    const auto index_of = [&](SaveFormat f) {
        // Gives formats.size() for a format not in the list, which would be out of range for
        // filters, so current has to be one of formats.
        return static_cast<int>(std::find(formats.begin(), formats.end(), f) - formats.begin());
    };
    const auto suffix_of = [](SaveFormat f) {
        // Drops the leading dot, turning ".gif" into "gif", because the name below adds its own
        // dot.
        return QString::fromStdString(save_extensions(f).front()).mid(1);
    };
    QString folder = store_->save_folder();
    if (folder.isEmpty()) folder = QString::fromStdString(platform::downloads_folder().string());
    // For a source "cat.png" saved as GIF the suggestion is "cat_dot.gif".
    const QString name = QString::fromStdString(session_->document()->path.stem().string()) +
                         "_dot." + suffix_of(current);
    QFileDialog dialog(this, text_of("save_as"), QDir(folder).filePath(name));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters[index_of(current)]);
    // A name typed without an extension gets the selected format's before
    // the dialog asks about replacing a file.
    dialog.setDefaultSuffix(suffix_of(current));
    // The captures by reference hold because dialog is declared after everything it refers to and
    // so is destroyed first.
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&](const QString& filter) {
        const auto i = filters.indexOf(filter);
        if (i >= 0) dialog.setDefaultSuffix(suffix_of(formats[static_cast<size_t>(i)]));
    });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const auto i = filters.indexOf(dialog.selectedNameFilter());
    // A filter text that is not in the list falls back to the format suggested at the start.
    save_as(dialog.selectedFiles().front(), i >= 0 ? formats[static_cast<size_t>(i)] : current);
}

// Settles the final name and format and passes them to the session. True means that the request
// was handed over, not that the file was written; that is reported by the session's signals.
bool MainWindow::save_as(const QString& path, SaveFormat chosen) {
    const std::optional<ConversionResult>& result = session_->result();
    // Checked again because the file dialog runs an event loop, in which the result may have gone.
    if (!result) return false;
    const fs::path asked(path.toStdString());
    const auto [target, format] = resolve_save_name(asked, chosen, save_formats(*result));
    std::error_code ec;
    // If the name was changed here, the user was never asked about replacing a file of that name,
    // so an existing one is refused. symlink_status() does not follow links, so a link whose
    // target is missing also counts as taken.
    if (target != asked && fs::exists(fs::symlink_status(target, ec))) {
        show_message(text_of("save_failed"),
                     text_of("save_name_taken").arg(QString::fromStdString(target.string())));
        return false;
    }
    // The format of GIF-made results is kept; a video keeps saving as MP4.
    if (result->is_gif()) {
        session_->set_moving_format(format);
        store_->save_moving_format(format);
    }
    store_->save_save_folder(QString::fromStdString(target.parent_path().string()));
    session_->save_as(target, format);
    return true;
}

void MainWindow::open_color_dialog() {
    (new ColorDialog(this, session_->settings()))->open();
}

void MainWindow::open_palette_dialog() {
    const SourceDocument* doc = session_->document();
    // True for a GIF or a video, false for a still and when nothing is open.
    const bool moving = doc && doc->kind != MediaKind::still;
    auto* dialog = new PaletteDialog(this, session_->settings(), moving);
    connect(dialog, &PaletteDialog::fileRequested, this, &MainWindow::open_palette_file_dialog);
    connect(dialog, &PaletteDialog::saveRequested, this, &MainWindow::open_save_palette_dialog);
    dialog->open();
}

void MainWindow::open_palette_file_dialog() {
    const QString filters = text_of("palette_files") + " (*.gpl *.pal *.txt *.hex *.png *.gif);;" +
                            text_of("filter_all") + " (*)";
    const QString path =
        QFileDialog::getOpenFileName(this, text_of("palette_file"), QDir::homePath(), filters);
    if (path.isEmpty()) return;
    // Stored before the load is tried, so the path is kept even if the palette turns out to be
    // unusable.
    store_->save_palette_request(path);
    session_->load_palette(fs::path(path.toStdString()));
}

void MainWindow::open_save_palette_dialog() {
    const SourceDocument* doc = session_->document();
    // "cat.png" suggests "cat_palette.gpl"; without a document the name is "palette.gpl".
    const QString stem = doc && !doc->path.empty()
                             ? QString::fromStdString(doc->path.stem().string()) + "_palette"
                             : QStringLiteral("palette");
    const QString start = QString::fromStdString(
        (platform::downloads_folder() / (stem.toStdString() + ".gpl")).string());
    const QString filters = "GIMP (*.gpl);;JASC (*.pal);;Hex (*.hex);;PNG (*.png)";
    const QString path =
        QFileDialog::getSaveFileName(this, text_of("palette_save"), start, filters);
    if (!path.isEmpty()) save_palette_to(path);
}

// Returns the path written, or an empty string after showing why nothing was. The file name is
// checked first and the palette fetched next, so the target is not touched until both are in
// order.
QString MainWindow::save_palette_to(QString path) {
    if (QFileInfo(path).suffix().isEmpty()) path += ".gpl";
    const fs::path target(path.toStdString());
    if (!palette_file_writable(target)) {
        show_message(text_of("save_failed"), text_of("palette_save_kinds"));
        return {};
    }
    std::shared_ptr<const Palette> palette;
    try {
        palette = session_->palette_in_force();
    } catch (const RunError& e) {
        show_message(text_of("save_failed"), failure_text(e.kind, e.what()));
        return {};
    }
    // No palette is a case of its own, distinct from the exception above: there is no list of
    // colours to write, and the message says so.
    if (!palette) {
        show_message(text_of("save_failed"), text_of("palette_save_levels"));
        return {};
    }
    // Receives the system's error number, from which write_reason_text() words the reason, along
    // with the text returned.
    int os_error = 0;
    if (const std::string err = write_file_atomically(target, palette_file_bytes(*palette, target),
                                                      WriteMode::replace_existing, &os_error);
        !err.empty()) {
        show_message(text_of("save_failed"),
                     QFileInfo(path).fileName() + "\n" + write_reason_text(os_error, err));
        return {};
    }
    show_message(text_of("palette_saved"), QFileInfo(path).fileName());
    return path;
}

void MainWindow::open_export_dialog() {
    const SourceDocument* doc = session_->document();
    // The export exists only for a video, and a second dialog is not opened while one is still
    // there.
    if (!doc || doc->kind != MediaKind::video || export_dialog_) return;
    auto* dialog = new GifExportDialog(this, session_->moving_format());
    export_dialog_ = dialog;
    connect(dialog, &GifExportDialog::startRequested, this, [this, dialog](int duration, int fps) {
        // The player shows the GIF made; Save writes it in the format chosen.
        session_->set_moving_format(dialog->format());
        // The format is stored when the export starts, so it stays chosen even if the export is
        // then cancelled.
        store_->save_moving_format(dialog->format());
        session_->export_gif(duration, fps);
    });
    connect(dialog, &GifExportDialog::cancelRequested, session_.get(), &Session::cancel_export);
    dialog->open();
}

void MainWindow::show_keys() {
    (new KeyHelpDialog(this))->open();
}

// The globals are set before retranslate(), which reads current_lang and has the panel and the
// pane renew their texts. The font is looked up again because it depends on the language.
void MainWindow::set_language(const QString& code) {
    current_lang = code.toStdString();
    current_font = find_font_for_lang(current_lang);
    store_->save_language(current_lang);
    retranslate();
}

void MainWindow::retranslate() {
    use_toolkit_language(current_lang);
    update_title();
    panel_->retranslate();
    pane_->retranslate();
    // Fonts with taller lines than those MIN_SIZE was measured with still
    // get every row at its height. The panel's rows have new heights: its
    // layout takes them in now, not on the next turn of the event loop.
    panel_->layout()->activate();
    // Takes the larger value in each direction: a MIN_SIZE of 800x500 with a layout that needs
    // 760x560 gives 800x560.
    setMinimumSize(MIN_SIZE.expandedTo(layout()->minimumSize()));
}

}  // namespace tilvane
