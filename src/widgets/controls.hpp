// SPDX-License-Identifier: GPL-3.0-or-later
// The styled controls every window and dialog is made of. All of them live
// on the UI thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QWidget>

#include "widgets/theme.hpp"

class QVBoxLayout;

namespace tilvane {

// A button drawn as a flat rectangle of its background colour (transparent
// unless set) with its text centred; no frame, no pressed look of its own.
class FlatButton : public QPushButton {
    Q_OBJECT
  public:
    explicit FlatButton(const QString& text = {}, QWidget* parent = nullptr);
    QColor background_color() const { return background_; }
    void set_background_color(const QColor& c);
    QColor text_color() const { return text_color_; }
    void set_text_color(const QColor& c);
    // Where the text is drawn: the whole button less 4 px each side.
    virtual QRect text_rect() const;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    QColor background_{0, 0, 0, 0};
    QColor text_color_ = C_TEXT;
};

// make_button's button: darkens while pressed and returns to the colour it
// was created with on release, before its release actions run.
class StyledButton : public FlatButton {
    Q_OBJECT
  public:
    using FlatButton::FlatButton;
    QColor original_background;

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A menu entry that lights up under the mouse.
class HoverButton : public FlatButton {
    Q_OBJECT
  public:
    explicit HoverButton(const QString& text, QWidget* parent = nullptr);
    bool hovered = false;
    // Mouse position in the top-level window's coordinates; edges count as
    // inside. Does nothing once unsubscribed or no longer in a window.
    void on_mouse_pos(const QPoint& window_pos);
    void unsubscribe() { subscribed_ = false; }
    bool subscribed() const { return subscribed_; }

  protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    void set_hover(bool inside);
    bool subscribed_ = true;
};

// Slider drawn as a thin rounded track, a fill up to the value and a round
// thumb 20 px across centred on the value's position.
class FlatSlider : public QSlider {
    Q_OBJECT
  public:
    explicit FlatSlider(QWidget* parent = nullptr);
    // Value for a pointer x position inside the widget.
    int value_at(int x) const;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
};

// Progress bar: the slider's track with a fill, no text.
class FlatProgressBar : public QProgressBar {
    Q_OBJECT
  public:
    explicit FlatProgressBar(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent*) override;
};

// Text field whose colours follow its enabled state.
class StyledTextInput : public QLineEdit {
    Q_OBJECT
  public:
    explicit StyledTextInput(QWidget* parent = nullptr);
    void apply_look();

  protected:
    void changeEvent(QEvent* e) override;
};

struct LabelSettings {
    QColor color = C_TEXT;
    int font_size = 14;                    // sp, Qt pixel size
    std::optional<std::string> font_path;  // default FONT_PATH
    bool bold = false;
    Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter;
    bool wrap = false;
};
QLabel* make_label(const QString& text, const LabelSettings& s = {}, QWidget* parent = nullptr);

struct ButtonSettings {
    QColor background = C_ACCENT;
    QColor color = C_TEXT;
    int font_size = 13;
    bool bold = true;
    std::optional<std::string> font_path;  // default FONT_PATH
    // Fixed height when the layout does not size the button vertically.
    std::optional<int> height = 44;
};
StyledButton* make_button(const QString& text, const ButtonSettings& s = {},
                          QWidget* parent = nullptr);

struct TextInputSettings {
    QString text;
    QString hint_text;
    bool disabled = true;
    bool integers_only = false;
    std::optional<std::string> font_path;  // default FONT_PATH
    int font_size = 14;
};
StyledTextInput* make_text_input(const TextInputSettings& s = {}, QWidget* parent = nullptr);

// A vertical list that scrolls: no frame, no sideways bar, its widget as
// wide as the area, and a thin bar in the window's colours instead of the
// platform's light one.
QScrollArea* make_scroll_list(QWidget* parent = nullptr);

// Brings a number field's text into [min_val, max_val]: out-of-range whole
// numbers are clamped, text that is not one is emptied, values in range are
// left as typed.
void validate_input(QLineEdit* field, long long min_val, long long max_val);

// A modal layer over a window with a centred dialog panel: a title and a
// content area on a flat background. A press outside the panel closes it
// when auto_dismiss is set.
class Popup : public QWidget {
    Q_OBJECT
  public:
    // The panel takes the given fractions of the window's width and height.
    Popup(QWidget* window, const QString& title, double width_fraction, double height_fraction,
          const QColor& background, const std::string& font_path = {});
    QVBoxLayout* content() const { return content_; }
    QWidget* panel() const { return panel_; }
    QLabel* title_label() const { return title_; }
    bool auto_dismiss = true;
    // Whether the panel can be dragged (by its title or any bare part of
    // it) to uncover what lies under it; it stays inside the window, where
    // it was put, as the window changes size.
    void set_movable(bool movable);
    // What Escape does; dismiss when not set.
    std::function<void()> on_escape;
    void open();
    void dismiss();
    // Escape: on_escape, else dismiss.
    void escape();

  Q_SIGNALS:
    void closed();

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    void place();
    bool movable_ = false;
    QPoint offset_;                    // of the panel from the window's middle
    std::optional<QPoint> drag_from_;  // the press, less the offset then
    QWidget* panel_;
    QLabel* title_;
    QVBoxLayout* content_;
    QColor background_;
    double width_fraction_, height_fraction_;
};

}  // namespace tilvane
