// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/model/settings_store.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include "app/model/settings_model.hpp"
#include "engine/formats/palette_file.hpp"
#include "i18n/i18n.hpp"

namespace tilvane {

namespace {

// The keys of the file.
constexpr const char* KEY_LANGUAGE = "language";
// In the INI format the part before the slash is the section, so this is last_folder under
// [dialog]. The strings are the format on disk: after a rename, values stored under the old name
// are no longer found.
constexpr const char* KEY_LAST_FOLDER = "dialog/last_folder";
constexpr const char* KEY_SAVE_FOLDER = "save/folder";
constexpr const char* KEY_MOVING_FORMAT = "save/moving_format";
constexpr const char* KEY_BATCH_FOLDER = "batch/folder";
constexpr const char* KEY_DOT_SIZE = "filter/dot_size";
constexpr const char* KEY_DOT_COLOR = "filter/dot_color";
constexpr const char* KEY_DOT_MODE = "filter/dot_mode";        // "size" or "auto"
constexpr const char* KEY_GRID_OVERLAY = "view/grid_overlay";  // "on" or "off"
constexpr const char* KEY_STEADY = "filter/steady";
constexpr const char* KEY_LEVEL_CHOICE = "filter/color_level_choice";
// Stored apart from the choice, because "custom" may be chosen while a fixed level is still in
// force.
constexpr const char* KEY_LEVEL_IN_FORCE = "filter/color_level";
constexpr const char* KEY_PALETTE_CHOICE = "palette/choice";
constexpr const char* KEY_ADAPTIVE_COLORS = "palette/adaptive_colors";
constexpr const char* KEY_PALETTE_FILE = "palette/file";
// The path of a palette asked for but not yet known to be in force; write_palette moves it to
// KEY_PALETTE_FILE.
constexpr const char* KEY_PALETTE_REQUEST = "palette/requested_file";
constexpr const char* KEY_DITHER = "palette/dither";
constexpr const char* KEY_PRESET = "adjust/preset";
constexpr const char* KEY_SIZE_CHOICE = "size/choice";
constexpr const char* KEY_SIZE_PERCENT = "size/percent";
constexpr const char* KEY_SIZE_WIDTH = "size/width";
constexpr const char* KEY_SIZE_HEIGHT = "size/height";
constexpr const char* KEY_FRAME_RATE_CHOICE = "video/fps_choice";
constexpr const char* KEY_FRAME_RATE = "video/fps";
constexpr const char* KEY_DURATION_CHOICE = "video/duration_choice";
constexpr const char* KEY_DURATION = "video/duration";
constexpr const char* KEY_VOLUME = "video/volume";
constexpr const char* KEY_WINDOW_X = "window/x";
constexpr const char* KEY_WINDOW_Y = "window/y";
constexpr const char* KEY_WINDOW_WIDTH = "window/width";
constexpr const char* KEY_WINDOW_HEIGHT = "window/height";
constexpr const char* KEY_WINDOW_MAXIMIZED = "window/maximized";

// The recent files, newest first: "recent/file1" to "recent/file10".
QString recent_key(int i) {
    // Indexes count from 0 and keys from 1, so recent_key(0) is "recent/file1".
    return QString("recent/file%1").arg(i + 1);
}

// Entries the store keeps for the window beside the model's; a rewrite
// carries them over while they hold text or numbers.
QStringList window_keys() {
    QStringList keys{KEY_LAST_FOLDER,  KEY_PALETTE_REQUEST, KEY_WINDOW_X,        KEY_WINDOW_Y,
                     KEY_WINDOW_WIDTH, KEY_WINDOW_HEIGHT,   KEY_WINDOW_MAXIMIZED};
    for (int i = 0; i < SettingsStore::RECENT_FILES; ++i) keys << recent_key(i);
    return keys;
}

QString adjustment_key(const AdjustmentChoice& a) {
    // The length is passed along because a string_view need not end in a zero byte.
    return "adjust/" + QString::fromUtf8(a.key.data(), static_cast<int>(a.key.size()));
}

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Reads entries strictly, noting whether any present entry was bad.
class Reader {
  public:
    // Keeps a reference, so the QSettings has to live as long as entries are read through it.
    explicit Reader(const QSettings& s) : s_(s) {}
    // Once set it stays set, while reading goes on: one bad entry does not cost the user the good
    // ones.
    bool bad = false;

    // Text entries are plain strings; lists and other types are bad.
    std::optional<QString> text(const char* key) {
        // A missing entry is not bad. The model simply keeps its default, as on a first run.
        if (!s_.contains(key)) return std::nullopt;
        const QVariant v = s_.value(key);
        // QSettings reads an unquoted value with commas as a list, so a hand-edited a,b ends here
        // instead of being taken as text.
        if (v.metaType().id() != QMetaType::QString) {
            bad = true;
            return std::nullopt;
        }
        return v.toString();
    }
    std::optional<std::string> key(const char* name) {
        const auto t = text(name);
        if (!t) return std::nullopt;
        return t->toStdString();
    }
    std::optional<int> number(const char* key, IntRange range) {
        if (!s_.contains(key)) return std::nullopt;
        const QVariant v = s_.value(key);
        std::optional<long long> n;
        // Read from the file a number is text; written in this run it is
        // still the number it was.
        if (v.metaType().id() == QMetaType::QString)
            n = parse_whole_number(v.toString().toStdString());
        else if (v.metaType().id() == QMetaType::Int || v.metaType().id() == QMetaType::LongLong)
            n = v.toLongLong();
        // An empty n stands for text that is no whole number or for a value of another type. The
        // range is tested on the long long, before the cast, so a huge number cannot wrap into a
        // valid one.
        if (!n || *n < range.lo || *n > range.hi) {
            bad = true;
            return std::nullopt;
        }
        return static_cast<int>(*n);
    }
    // An entry the model was given but did not take.
    void refused() { bad = true; }

  private:
    const QSettings& s_;
};

// Both entries are needed to bring back "custom" chosen with no number given yet: the first puts
// the fixed level in force, the second changes only the choice. A fixed key as the choice
// overrides the level read before it.
void load_color_level(Reader& r, SettingsModel& m) {
    // The level in force first: "custom" as a choice keeps it.
    if (const auto level = r.key(KEY_LEVEL_IN_FORCE)) {
        if (find_color_level(*level)) {
            m.choose_color_level(*level);
        } else if (const auto n = custom_level_number(*level)) {
            // Tested here although the setter clamps, because a silently clamped number would not
            // count as bad and the file would keep it.
            if (*n >= CUSTOM_LEVEL_RANGE.lo && *n <= CUSTOM_LEVEL_RANGE.hi) {
                // Chosen before the number is set, since set_custom_level leaves the choice alone.
                m.choose_color_level(CUSTOM_KEY);
                m.set_custom_level(static_cast<int>(*n));
            } else {
                r.refused();
            }
        } else {
            r.refused();
        }
    }
    if (const auto choice = r.key(KEY_LEVEL_CHOICE)) {
        m.choose_color_level(*choice);
        // The model ignores an unknown key without reporting it, so comparing afterwards is how a
        // refusal is noticed.
        if (m.color_level_choice() != *choice) r.refused();
    }
}

// The number of adaptive colours is read ahead of the choice, so that choosing the adaptive
// palette puts the stored number in force and not the default.
void load_palette(Reader& r, SettingsModel& m) {
    if (const auto n = r.number(KEY_ADAPTIVE_COLORS, {MIN_ADAPTIVE_COLORS, MAX_ADAPTIVE_COLORS}))
        m.set_adaptive_colors(*n);
    if (const auto dither = r.key(KEY_DITHER)) {
        if (dither_from_key(*dither))
            m.choose_dither(*dither);
        else
            r.refused();
    }
    // Choice and path are both read before the early return, so a wrongly typed path is noticed
    // even when no choice is stored.
    const auto choice = r.key(KEY_PALETTE_CHOICE);
    const auto file = r.text(KEY_PALETTE_FILE);
    (void)r.text(KEY_PALETTE_REQUEST);  // only checked: it waits for a palette
    if (!choice) return;
    if (*choice == FILE_PALETTE_KEY) {
        // A file that went away or changed into something unreadable gives
        // the default palette, without a word: the user did nothing now.
        std::shared_ptr<const Palette> palette;
        if (file && !file->isEmpty()) {
            // A loader exception ends here and leaves palette null, which is then handled like a
            // missing path.
            try {
                palette = load_palette_file(std::filesystem::path(file->toStdString()));
            } catch (const std::exception&) {
            }
        }
        if (palette) {
            m.use_palette_file(std::move(palette));
        } else {
            // The model still holds the palette it had, so the rewrite that follows stores that
            // choice and drops the path.
            r.refused();
        }
        return;
    }
    // Levels, adaptive colours and built-in palettes need no more than their key.
    m.choose_palette(*choice);
    if (m.palette_choice() != *choice) r.refused();
}

void load_adjustments(Reader& r, SettingsModel& m) {
    const auto preset = r.key(KEY_PRESET);
    if (!preset) return;
    // The numbers are read only for the custom preset. A named preset brings its own values, and
    // whatever is stored beside it is left unread.
    if (*preset == CUSTOM_PRESET_KEY) {
        // Each number read makes the preset custom through set_adjustment; one that is missing or
        // bad leaves that adjustment at its current value. The temporary key bytes live until
        // number() has returned.
        for (const auto& a : ADJUSTMENTS)
            if (const auto v = r.number(adjustment_key(a).toUtf8().constData(), a.range))
                m.set_adjustment(a.which, *v);
        return;
    }
    if (find_preset(*preset))
        m.apply_preset(*preset);
    else
        r.refused();
}

// The numbers are read ahead of the choice test so that bad ones are noticed in any case. They are
// held to the general SIDE_RANGE, and the model narrows them to what the source's kind allows.
void load_size(Reader& r, SettingsModel& m) {
    const auto choice = r.key(KEY_SIZE_CHOICE);
    const auto percent = r.number(KEY_SIZE_PERCENT, PERCENT_RANGE);
    const auto width = r.number(KEY_SIZE_WIDTH, SIDE_RANGE);
    const auto height = r.number(KEY_SIZE_HEIGHT, SIDE_RANGE);
    if (!choice) return;
    // The model knows which keys fit the source (and keys added later).
    m.choose_output_size(*choice);
    // A key the model did not take ends the reading, so stored numbers are not applied to some
    // other choice.
    if (m.size_choice() != *choice) {
        r.refused();
        return;
    }
    // Without a usable number the custom choice stands and the size in force remains, just as when
    // the user has picked it but typed nothing.
    if (*choice == CUSTOM_PERCENT_KEY && percent) m.set_custom_percent(*percent);
    if (*choice == CUSTOM_SIZE_KEY && width && height) m.set_custom_size(*width, *height);
}

// A frame rate or a length: a fixed key, or the custom key and its number.
void load_number_choice(Reader& r, const char* choice_key, const char* value_key, IntRange range,
                        void (SettingsModel::*choose)(std::string_view),
                        void (SettingsModel::*custom)(int),
                        const std::string& (SettingsModel::*chosen)() const, SettingsModel& m) {
    // The member pointers let frame rate and length share one routine: choose takes the key,
    // chosen tells whether it was accepted, custom takes the number.
    const auto choice = r.key(choice_key);
    const auto value = r.number(value_key, range);
    if (!choice) return;
    (m.*choose)(*choice);
    if ((m.*chosen)() != *choice) {
        r.refused();
        return;
    }
    // A fixed key has already set its own number, so the stored one is used for the custom key
    // alone, and after the choice because the custom setter does not change it.
    if (*choice == CUSTOM_KEY && value) (m.*custom)(*value);
}

// Removing the entry keeps an earlier number from coming back at the next start; a missing entry
// reads as no value and not as a bad one.
void set_or_remove(QSettings& s, const char* key, std::optional<int> value) {
    if (value)
        s.setValue(key, *value);
    else
        s.remove(key);
}

void write_palette(QSettings& s, const SettingsModel& m) {
    s.setValue(KEY_PALETTE_CHOICE, q(m.palette_choice()));
    s.setValue(KEY_ADAPTIVE_COLORS, m.adaptive_colors());
    s.setValue(KEY_DITHER, q(dither_key(m.settings().filter.dither)));
    // With any other palette the stored path is left alone, and load_palette does not open it
    // then.
    if (m.palette_choice() == FILE_PALETTE_KEY && m.palette()) {
        // The path asked for last becomes the palette's once the model holds
        // a palette read from a file of that name.
        const QVariant request = s.value(KEY_PALETTE_REQUEST);
        // Only the file name is compared: a request for "/p/warm.gpl" matches a palette named
        // "warm.gpl". If the requested file could not be read, the model still holds the old
        // palette, the names differ as a rule, and the old path stays.
        if (request.metaType().id() == QMetaType::QString &&
            QFileInfo(request.toString()).fileName().toStdString() == m.palette()->name) {
            s.setValue(KEY_PALETTE_FILE, request);
            s.remove(KEY_PALETTE_REQUEST);
        }
    }
}

// With the source's own size or a dot-grid size there is no output size, so both sides are removed
// and the choice key alone brings the size back.
void write_size(QSettings& s, const SettingsModel& m) {
    const auto& size = m.settings().filter.output_size;
    s.setValue(KEY_SIZE_CHOICE, q(m.size_choice()));
    s.setValue(KEY_SIZE_PERCENT, m.percent_in_force());
    set_or_remove(s, KEY_SIZE_WIDTH, size ? std::optional<int>(size->width) : std::nullopt);
    set_or_remove(s, KEY_SIZE_HEIGHT, size ? std::optional<int>(size->height) : std::nullopt);
}

// One part of the model in the file: the keys it owns, read in the order
// of the table (a choice before the number it keeps), written together.
struct Entry {
    // These keys also feed the list of known ones. A key that read or write uses has to stand here
    // or in window_keys, or load takes it for a stranger and rewrites the file.
    QStringList keys;
    // Plain function pointers, so the lambdas in the table can capture nothing and get all they
    // need as arguments.
    void (*read)(Reader&, SettingsModel&);
    void (*write)(QSettings&, const SettingsModel&);
};

const std::vector<Entry>& entries() {
    // Built on the first call and shared from then on by loading, saving and the list of known
    // keys, so one new row covers all three.
    static const std::vector<Entry> table{
        {{KEY_DOT_SIZE},
         [](Reader& r, SettingsModel& m) {
             // Missing or out of range leaves the default; the Reader has already noted a bad one.
             if (const auto dot = r.number(KEY_DOT_SIZE, DOT_SIZE_RANGE)) m.set_dot_size(*dot);
         },
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_DOT_SIZE, m.settings().filter.dot_size);
         }},
        {{KEY_DOT_MODE, KEY_GRID_OVERLAY},
         [](Reader& r, SettingsModel& m) {
             // Takes just the two given words, so "On" or "1" is refused instead of being read as
             // off.
             const auto read_switch = [&r](const char* key, const char* on, const char* off,
                                           auto set) {
                 if (const auto v = r.key(key)) {
                     if (*v == on || *v == off)
                         set(*v == on);
                     else
                         r.refused();
                 }
             };
             // The dot size has its own row, so it is kept and restored while Auto is on.
             read_switch(KEY_DOT_MODE, "auto", "size", [&m](bool on) { m.set_auto_grid(on); });
             read_switch(KEY_GRID_OVERLAY, "on", "off", [&m](bool on) { m.set_grid_overlay(on); });
         },
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_DOT_MODE, m.auto_grid() ? "auto" : "size");
             s.setValue(KEY_GRID_OVERLAY, m.grid_overlay() ? "on" : "off");
         }},
        {{KEY_DOT_COLOR},
         [](Reader& r, SettingsModel& m) {
             if (const auto key = r.key(KEY_DOT_COLOR)) {
                 // The key is tested up front because the colour is held as a mode, with no chosen
                 // key to compare afterwards.
                 if (dot_color_from_key(*key))
                     m.choose_dot_color(*key);
                 else
                     r.refused();
             }
         },
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_DOT_COLOR, q(dot_color_key(m.settings().filter.dot_color)));
         }},
        {{KEY_STEADY},
         [](Reader& r, SettingsModel& m) {
             if (const auto key = r.key(KEY_STEADY)) {
                 if (steady_from_key(*key))
                     m.choose_steady(*key);
                 else
                     r.refused();
             }
         },
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_STEADY, q(steady_key(m.settings().filter.steady)));
         }},
        {{KEY_LEVEL_CHOICE, KEY_LEVEL_IN_FORCE},
         load_color_level,
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_LEVEL_CHOICE, q(m.color_level_choice()));
             s.setValue(KEY_LEVEL_IN_FORCE, q(m.settings().filter.color_level));
         }},
        {{KEY_PALETTE_CHOICE, KEY_ADAPTIVE_COLORS, KEY_PALETTE_FILE, KEY_DITHER},
         load_palette,
         write_palette},
        {[] {
             // Built from ADJUSTMENTS by a lambda called on the spot, so a new adjustment gets its
             // key here without another edit.
             QStringList keys{KEY_PRESET};
             for (const auto& a : ADJUSTMENTS) keys << adjustment_key(a);
             return keys;
         }(),
         load_adjustments,
         [](QSettings& s, const SettingsModel& m) {
             // The numbers are written for a named preset too, where they only mirror it; the
             // preset key decides at the next load.
             s.setValue(KEY_PRESET, q(m.preset()));
             for (const auto& a : ADJUSTMENTS)
                 s.setValue(adjustment_key(a), adjustment_value(m.settings().filter, a.which));
         }},
        {{KEY_SIZE_CHOICE, KEY_SIZE_PERCENT, KEY_SIZE_WIDTH, KEY_SIZE_HEIGHT},
         load_size,
         write_size},
        {{KEY_FRAME_RATE_CHOICE, KEY_FRAME_RATE},
         [](Reader& r, SettingsModel& m) {
             load_number_choice(r, KEY_FRAME_RATE_CHOICE, KEY_FRAME_RATE, CUSTOM_FPS_RANGE,
                                &SettingsModel::choose_frame_rate,
                                &SettingsModel::set_custom_frame_rate,
                                &SettingsModel::frame_rate_choice, m);
         },
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_FRAME_RATE_CHOICE, q(m.frame_rate_choice()));
             // With no fixed rate in force the entry is removed.
             set_or_remove(s, KEY_FRAME_RATE, m.settings().fps);
         }},
        {{KEY_DURATION_CHOICE, KEY_DURATION},
         [](Reader& r, SettingsModel& m) {
             load_number_choice(r, KEY_DURATION_CHOICE, KEY_DURATION, CUSTOM_DURATION_RANGE,
                                &SettingsModel::choose_duration,
                                &SettingsModel::set_custom_duration,
                                &SettingsModel::duration_choice, m);
         },
         [](QSettings& s, const SettingsModel& m) {
             s.setValue(KEY_DURATION_CHOICE, q(m.duration_choice()));
             // Written as whole seconds because Reader::number refuses fractions.
             set_or_remove(s, KEY_DURATION, m.duration_seconds());
         }},
        {{KEY_VOLUME},
         [](Reader& r, SettingsModel& m) {
             if (const auto volume = r.number(KEY_VOLUME, {0, 100})) m.set_volume_percent(*volume);
         },
         [](QSettings& s, const SettingsModel& m) { s.setValue(KEY_VOLUME, m.volume_percent()); }},
    };
    return table;
}

// Every key the file may hold; anything else is dropped on the next write.
QStringList known_keys() {
    QStringList keys{KEY_LANGUAGE};
    keys << window_keys();
    for (const Entry& e : entries()) keys << e.keys;
    return keys;
}

}  // namespace

// Model values travel two ways: load reads the file into a model through the entries table, and
// after follow each change starts quiet_, whose timeout writes the model back through the same
// table. Folders, language, recent files and window place bypass the timer and are written at
// once.
SettingsStore::SettingsStore(QObject* parent)
    : QObject(parent),
      s_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Tilvane",
                                     "Tilvane")) {
    // Starting a running QTimer starts its time over, so a dragged slider causes one write,
    // QUIET_MS after its last change, and not one for each step.
    quiet_.setSingleShot(true);
    quiet_.setInterval(QUIET_MS);
    connect(&quiet_, &QTimer::timeout, this, [this] {
        if (followed_) save(*followed_);
    });
}

// Delegates to set up the timer, then swaps in the given file. The QSettings opened first had
// nothing set, so it goes without writing.
SettingsStore::SettingsStore(const QString& file, QObject* parent) : SettingsStore(parent) {
    s_ = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

SettingsStore::~SettingsStore() {
    // A change still waiting for the timer would otherwise be lost.
    flush();
}

void SettingsStore::follow(const SettingsModel* model) {
    // Comes before the switch, so a waiting change is saved from the model it was made in.
    flush();
    disconnect(following_);
    followed_ = model;
    // With null nothing is connected, and the store stops following.
    if (model)
        following_ = connect(model, &SettingsModel::changed, &quiet_, qOverload<>(&QTimer::start));
}

void SettingsStore::flush() {
    // A stopped timer means no change is waiting, so flush costs nothing when called at any time.
    if (!quiet_.isActive()) return;
    quiet_.stop();
    if (followed_) save(*followed_);
}

QString SettingsStore::file_name() const {
    return s_->fileName();
}

bool SettingsStore::load(SettingsModel& model) {
    Reader r(*s_);
    if (s_->status() != QSettings::NoError) r.refused();
    const QStringList known = known_keys();
    for (const QString& key : s_->allKeys())
        if (!known.contains(key)) r.refused();

    // The setters announce these changes like any others, so a model already followed starts the
    // timer and is saved back.
    for (const Entry& e : entries()) e.read(r, model);
    // Checked here, read where they are needed.
    if (r.key(KEY_LANGUAGE) && !language()) r.refused();
    (void)r.text(KEY_LAST_FOLDER);

    // By now the model holds each good entry and its own value for each bad one, so writing it out
    // gives a file that reads well next time. The false returned below tells the caller that
    // something was dropped.
    if (r.bad) rewrite(model);
    return !r.bad;
}

// Everything to be kept is copied out first, because the QSettings and its file both go before the
// new one is filled.
void SettingsStore::rewrite(const SettingsModel& model) {
    const auto lang = language();
    std::vector<std::pair<QString, QVariant>> kept;
    for (const QString& key : window_keys()) {
        const QVariant v = s_->value(key);
        const int type = v.metaType().id();
        // A missing entry gives an invalid QVariant, which is none of these types, so no empty
        // entries are created.
        if (type == QMetaType::QString || type == QMetaType::Int || type == QMetaType::Bool)
            kept.emplace_back(key, v);
    }
    const QVariant file = s_->value(KEY_PALETTE_FILE);
    // A file QSettings could not parse is not merged into: it goes.
    const QString name = s_->fileName();
    // Released before the file is removed: QSettings writes pending changes when destroyed and
    // could otherwise bring the old file back.
    s_.reset();
    QFile::remove(name);
    s_ = std::make_unique<QSettings>(name, QSettings::IniFormat);
    if (lang) s_->setValue(KEY_LANGUAGE, q(*lang));
    for (const auto& [key, value] : kept) s_->setValue(key, value);
    // Kept only when the model really holds a file palette. It has to come before write_model,
    // which may replace it with the path requested last.
    if (model.palette_choice() == FILE_PALETTE_KEY && file.metaType().id() == QMetaType::QString)
        s_->setValue(KEY_PALETTE_FILE, file);
    write_model(model);
    s_->sync();
}

void SettingsStore::write_model(const SettingsModel& model) {
    // Writes every row, whichever Area changed, and leaves the sync to the caller.
    for (const Entry& e : entries()) e.write(*s_, model);
}

void SettingsStore::save(const SettingsModel& model) {
    write_model(model);
    // Puts the values on disk now instead of whenever QSettings would do it by itself.
    s_->sync();
    Q_EMIT saved();
}

// Gives a code only when languages() has it, so a language that is no longer offered counts as
// none and load treats the entry as bad.
std::optional<std::string> SettingsStore::language() const {
    const QVariant v = s_->value(KEY_LANGUAGE);
    if (v.metaType().id() != QMetaType::QString) return std::nullopt;
    const std::string code = v.toString().toStdString();
    for (const auto& lang : languages())
        if (lang.code == code) return code;
    return std::nullopt;
}

void SettingsStore::save_language(std::string_view code) {
    s_->setValue(KEY_LANGUAGE, q(code));
    s_->sync();
}

namespace {

// Empty when the entry is missing, not text, or names no folder at this moment. The entry itself
// stays, so a folder on a drive that is plugged in again is offered again.
QString existing_folder(const QSettings& s, const char* key) {
    const QVariant v = s.value(key);
    if (v.metaType().id() != QMetaType::QString) return {};
    const QString folder = v.toString();
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QString();
}

}  // namespace

QString SettingsStore::last_folder() const {
    return existing_folder(*s_, KEY_LAST_FOLDER);
}

void SettingsStore::save_last_folder(const QString& folder) {
    // Stored as given; whether the folder exists is tested when it is read.
    s_->setValue(KEY_LAST_FOLDER, folder);
    s_->sync();
}

QString SettingsStore::save_folder() const {
    return existing_folder(*s_, KEY_SAVE_FOLDER);
}

void SettingsStore::save_save_folder(const QString& folder) {
    s_->setValue(KEY_SAVE_FOLDER, folder);
    s_->sync();
}

QString SettingsStore::batch_folder() const {
    return existing_folder(*s_, KEY_BATCH_FOLDER);
}

void SettingsStore::save_batch_folder(const QString& folder) {
    s_->setValue(KEY_BATCH_FOLDER, folder);
    s_->sync();
}

SaveFormat SettingsStore::moving_format() const {
    const QVariant v = s_->value(KEY_MOVING_FORMAT);
    if (v.metaType().id() != QMetaType::QString) return SaveFormat::gif;
    const auto format = save_format_from_key(v.toString().toStdString());
    // An empty optional equals none of these, so an unknown key falls back to GIF and is never
    // dereferenced. A known format for other results, such as "mp4", falls back too.
    const bool moving =
        format == SaveFormat::gif || format == SaveFormat::webp || format == SaveFormat::apng;
    return moving ? *format : SaveFormat::gif;
}

void SettingsStore::save_moving_format(SaveFormat format) {
    s_->setValue(KEY_MOVING_FORMAT, QString::fromUtf8(save_format_key(format)));
    s_->sync();
}

// Reading also tidies: files that are gone and repeats are dropped and the rest move up. With a, a
// deleted file and c stored, the result is a and c, file2 becomes c and file3 is removed.
QStringList SettingsStore::recent_files() {
    QStringList stored, present;
    for (int i = 0; i < RECENT_FILES; ++i) {
        const QVariant v = s_->value(recent_key(i));
        if (v.metaType().id() != QMetaType::QString) continue;
        stored << v.toString();
        // The first of two equal paths is kept, which is the newer one.
        if (QFileInfo(v.toString()).isFile() && !present.contains(v.toString()))
            present << v.toString();
    }
    // Writes only when something was dropped, so merely showing the list does not touch the file.
    if (present != stored) {
        for (int i = 0; i < RECENT_FILES; ++i) {
            if (i < present.size())
                s_->setValue(recent_key(i), present[i]);
            else
                s_->remove(recent_key(i));
        }
        s_->sync();
    }
    return present;
}

void SettingsStore::add_recent_file(const QString& path) {
    // The new path goes first and its older entry is skipped below, so opening a file again moves
    // it to the front. All slots are read before the first is written, as writing shifts them.
    QStringList files{path};
    for (int i = 0; i < RECENT_FILES; ++i) {
        const QVariant v = s_->value(recent_key(i));
        if (v.metaType().id() == QMetaType::QString && v.toString() != path) files << v.toString();
    }
    // The list can be one longer than the slots, and this bound lets the oldest path fall off.
    for (int i = 0; i < RECENT_FILES; ++i) {
        if (i < files.size())
            s_->setValue(recent_key(i), files[i]);
        else
            s_->remove(recent_key(i));
    }
    s_->sync();
}

std::optional<SettingsStore::WindowPlace> SettingsStore::window_place() const {
    // A Reader of its own, whose bad flag is not looked at: a broken place gives no place and
    // causes no rewrite.
    Reader r(*s_);
    // Negative values are allowed because a screen left of or above the main one has them.
    constexpr IntRange coordinate{-100000, 100000};
    constexpr IntRange side{1, 100000};
    const auto x = r.number(KEY_WINDOW_X, coordinate);
    const auto y = r.number(KEY_WINDOW_Y, coordinate);
    const auto width = r.number(KEY_WINDOW_WIDTH, side);
    const auto height = r.number(KEY_WINDOW_HEIGHT, side);
    const auto maximized = r.number(KEY_WINDOW_MAXIMIZED, {0, 1});
    // A place needs all four numbers, while a missing maximized entry just means a normal window.
    if (!x || !y || !width || !height) return std::nullopt;
    return WindowPlace{QRect(*x, *y, *width, *height), maximized.value_or(0) == 1};
}

void SettingsStore::save_window_place(const WindowPlace& place) {
    s_->setValue(KEY_WINDOW_X, place.geometry.x());
    s_->setValue(KEY_WINDOW_Y, place.geometry.y());
    s_->setValue(KEY_WINDOW_WIDTH, place.geometry.width());
    s_->setValue(KEY_WINDOW_HEIGHT, place.geometry.height());
    // Stored as a number because Reader::number takes whole numbers and their text, not a bool.
    s_->setValue(KEY_WINDOW_MAXIMIZED, place.maximized ? 1 : 0);
    s_->sync();
}

// First half of taking over a palette path: the request waits here, and write_palette promotes it
// once the model holds a palette of that file name. KEY_PALETTE_FILE is untouched until then, so a
// file that fails to load does not displace the working one.
void SettingsStore::save_palette_request(const QString& path) {
    s_->setValue(KEY_PALETTE_REQUEST, path);
    s_->sync();
}

}  // namespace tilvane
