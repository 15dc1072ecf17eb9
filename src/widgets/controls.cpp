// SPDX-License-Identifier: GPL-3.0-or-later
#include "widgets/controls.hpp"

#include <algorithm>
#include <cctype>

#include <QEvent>
#include <QIntValidator>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QTimer>
#include <QVBoxLayout>

#include "i18n/i18n.hpp"

namespace tilvane {

// ---- FlatButton -------------------------------------------------------------

FlatButton::FlatButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}

// update() only queues a repaint, so several colour changes in one turn of the event loop cost a
// single paintEvent.
void FlatButton::set_background_color(const QColor& c) {
    background_ = c;
    update();
}

void FlatButton::set_text_color(const QColor& c) {
    text_color_ = c;
    update();
}

void FlatButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    QColor text = text_color_;
    // A disabled button keeps its colour but at half its opacity, so text that was already
    // translucent fades further: alpha 0.8 becomes 0.4.
    if (!isEnabled()) text.setAlphaF(text.alphaF() * 0.5f);
    p.setPen(text);
    p.setFont(font());
    p.drawText(text_rect(), Qt::AlignCenter | Qt::TextWordWrap, this->text());
}

QRect FlatButton::text_rect() const {
    return rect().adjusted(4, 0, -4, 0);
}

// Darkens whatever colour shows now, not original_background, so a colour set since creation gets
// its own pressed shade: a channel of 200 goes to 140. Alpha is kept, so a transparent button
// stays transparent. The base call must follow, as QPushButton does its press handling and emits
// pressed there.
void StyledButton::mousePressEvent(QMouseEvent* e) {
    const QColor c = background_color();
    set_background_color(
        QColor::fromRgbF(c.redF() * 0.7f, c.greenF() * 0.7f, c.blueF() * 0.7f, c.alphaF()));
    FlatButton::mousePressEvent(e);
}

void StyledButton::mouseReleaseEvent(QMouseEvent* e) {
    // Restore first: a release action may set a colour of its own.
    set_background_color(original_background);
    FlatButton::mouseReleaseEvent(e);
}

// ---- HoverButton --------------------------------------------------------------

HoverButton::HoverButton(const QString& text, QWidget* parent) : FlatButton(text, parent) {
    set_background_color(theme::HOVER_NORMAL);
    set_text_color(rgba(1, 1, 1));
    setFixedHeight(36);
    setFont(font_for(FONT_PATH, 14));
}

// The early return makes repeated calls cheap: on_mouse_pos and the enter and leave events may
// report the same state many times, and only a change recolours the button.
void HoverButton::set_hover(bool inside) {
    if (inside == hovered) return;
    hovered = inside;
    set_background_color(inside ? theme::HOVER_LIT : theme::HOVER_NORMAL);
}

void HoverButton::on_mouse_pos(const QPoint& window_pos) {
    if (!subscribed_) return;
    // A button that is its own window, or is hidden within its window, drops its subscription for
    // good here, since nothing in this class sets subscribed_ back to true.
    if (!window() || window() == this || !isVisibleTo(window())) {
        subscribed_ = false;  // no longer in a window
        return;
    }
    // The position arrives in window coordinates, so the button's corner is mapped there too,
    // through however many parents lie between. With the corner at x 20 and a width of 100, x from
    // 20 to 120 counts as inside.
    const QPoint origin = mapTo(window(), QPoint(0, 0));
    const bool inside = window_pos.x() >= origin.x() && window_pos.x() <= origin.x() + width() &&
                        window_pos.y() >= origin.y() && window_pos.y() <= origin.y() + height();
    set_hover(inside);
}

void HoverButton::enterEvent(QEnterEvent*) {
    if (subscribed_) set_hover(true);
}
void HoverButton::leaveEvent(QEvent*) {
    if (subscribed_) set_hover(false);
}

void HoverButton::mouseReleaseEvent(QMouseEvent* e) {
    // State and colour are settled before the base call, because clicked handlers run inside it. A
    // handler may then set its own colour, and later mouse positions or enter and leave events
    // will not overwrite it, as they all check subscribed_.
    subscribed_ = false;
    hovered = false;
    set_background_color(theme::HOVER_NORMAL);
    FlatButton::mouseReleaseEvent(e);
}

// ---- slider and progress bar -----------------------------------------------

namespace {

// Draws a bar 4 px high centred on cy; the radius of 2 makes its ends half circles. A zero or
// negative width draws nothing, so callers need not check for an empty fill. The painter is left
// with no pen and with c as its brush.
void draw_bar(QPainter& p, double x, double cy, double width, const QColor& c) {
    if (width <= 0) return;
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(x, cy - 2, width, 4), 2, 2);
}

}  // namespace

FlatSlider::FlatSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
    setMinimumHeight(24);
    setSingleStep(1);
    setPageStep(1);
}

// The track is inset by the thumb's radius so the thumb stays inside at
// both ends.
constexpr int SLIDER_INSET = 10;

// Inverse of the thumb position in paintEvent. With a width of 220 and a range of 0 to 100 the
// track is 200 px, so x 60 gives (60 - 10) / 200 = 0.25 and the value 25. Positions in the inset
// or outside the widget clamp to the nearer end.
int FlatSlider::value_at(int x) const {
    const int track = width() - 2 * SLIDER_INSET;
    // Without this check a widget no wider than the two insets would divide by zero or by a
    // negative track.
    if (track <= 0 || maximum() == minimum()) return minimum();
    const double n = std::clamp(static_cast<double>(x - SLIDER_INSET) / track, 0.0, 1.0);
    return minimum() + static_cast<int>(std::lround(n * (maximum() - minimum())));
}

void FlatSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A range of a single value has no fraction to compute, so the thumb rests at the left end
    // instead of dividing by zero.
    const double n = maximum() == minimum()
                         ? 0.0
                         : static_cast<double>(value() - minimum()) / (maximum() - minimum());
    const double cy = height() / 2.0;
    const double x = SLIDER_INSET, track = std::max(0, width() - 2 * SLIDER_INSET);
    draw_bar(p, x, cy, track, theme::TRACK);
    draw_bar(p, x, cy, track * n, theme::SLIDER_FILL);
    p.setBrush(theme::SLIDER_THUMB);
    // The pen is still the one draw_bar switched off, which keeps the thumb free of an outline.
    // Its radius of 10 must match SLIDER_INSET, or the thumb would be cut off at the ends.
    p.drawEllipse(QPointF(x + track * n, cy), 10, 10);
}

void FlatSlider::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QSlider::mousePressEvent(e);
    // The slider is marked down before setValue because QAbstractSlider emits sliderMoved only
    // while it is down. The value jumps straight to the pointer, where a plain QSlider may move by
    // a page step.
    setSliderDown(true);
    setValue(value_at(static_cast<int>(e->position().x())));
    // setValue alone does not emit actionTriggered; this does, so listeners can tell a move by the
    // user from a value set in code.
    triggerAction(SliderMove);
    e->accept();
}

void FlatSlider::mouseMoveEvent(QMouseEvent* e) {
    if (!isSliderDown()) return QSlider::mouseMoveEvent(e);
    setValue(value_at(static_cast<int>(e->position().x())));
    triggerAction(SliderMove);
    e->accept();
}

FlatProgressBar::FlatProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    setRange(0, 100);
    setValue(0);
}

void FlatProgressBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double cy = height() / 2.0;
    draw_bar(p, 0, cy, width(), theme::TRACK);
    const int range = maximum() - minimum();
    // A range of 0 to 0, which Qt uses for a busy indicator, shows just the empty track. Otherwise
    // the fill is proportional: value 40 of 0 to 100 in a 300 px bar fills 120 px. A value below
    // the minimum, as after reset(), gives a negative width that draw_bar ignores.
    if (maximum() > 0 && range > 0)
        draw_bar(p, 0, cy, width() * static_cast<double>(value() - minimum()) / range,
                 theme::PROGRESS_FILL);
}

// ---- text input ------------------------------------------------------------------

StyledTextInput::StyledTextInput(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setAcceptDrops(false);       // dropped files belong to the window
    setTextMargins(5, 0, 5, 0);  // the text is centred in any height
    setContextMenuPolicy(Qt::NoContextMenu);
    // Once more on the next turn of the event loop, after the creator's settings.
    QTimer::singleShot(0, this, [this] { apply_look(); });
}

void StyledTextInput::apply_look() {
    const bool on = isEnabled();
    QPalette p = palette();
    const QColor bg = on ? theme::INPUT_BG : theme::INPUT_BG_DISABLED;
    const QColor fg = on ? theme::INPUT_TEXT : theme::INPUT_TEXT_DISABLED;
    // The colours are already chosen from the enabled state, so each palette group gets the same
    // set. Otherwise Qt would switch to its own shades when the window loses focus or the field is
    // disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, bg);
        p.setColor(group, QPalette::Window, bg);
        p.setColor(group, QPalette::Text, fg);
        p.setColor(group, QPalette::PlaceholderText, theme::INPUT_HINT);
        p.setColor(group, QPalette::Highlight, theme::INPUT_CURSOR);
    }
    setPalette(p);
    setAutoFillBackground(true);
}

void StyledTextInput::changeEvent(QEvent* e) {
    QLineEdit::changeEvent(e);
    // Only EnabledChange may lead to apply_look: its setPalette call sends a PaletteChange back
    // through this method, and reacting to that as well would recurse.
    if (e->type() == QEvent::EnabledChange) apply_look();
}

// ---- factories -------------------------------------------------------------------

QLabel* make_label(const QString& text, const LabelSettings& s, QWidget* parent) {
    // With no parent given, the label belongs to the caller until a layout or another widget
    // adopts it.
    auto* label = new QLabel(text, parent);
    label->setFont(font_for(s.font_path.value_or(FONT_PATH), s.font_size, s.bold));
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, s.color);
    label->setPalette(p);
    label->setAlignment(s.alignment);
    label->setWordWrap(s.wrap);
    label->setAttribute(Qt::WA_TranslucentBackground);
    return label;
}

StyledButton* make_button(const QString& text, const ButtonSettings& s, QWidget* parent) {
    auto* button = new StyledButton(text, parent);
    button->set_background_color(s.background);
    // Kept apart from the current background because mouseReleaseEvent restores this one. Code
    // that recolours the button for good must set both, or the next click brings the old colour
    // back.
    button->original_background = s.background;
    button->set_text_color(s.color);
    button->setFont(font_for(s.font_path.value_or(FONT_PATH), s.font_size, s.bold));
    if (s.height) button->setFixedHeight(*s.height);
    return button;
}

QScrollArea* make_scroll_list(QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The middle selector reaches the viewport's child, which is the list widget itself, so the
    // window shows through it. name() yields #rrggbb, so any alpha in the theme colours is
    // dropped.
    area->setStyleSheet(
        QString("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                "QScrollBar:vertical { background: %1; width: 8px; margin: 0; border: none; }"
                "QScrollBar::handle:vertical { background: %2; min-height: 24px; }"
                "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                " { background: none; }")
            .arg(theme::TRACK.name(), theme::HOVER_LIT.name()));
    return area;
}

StyledTextInput* make_text_input(const TextInputSettings& s, QWidget* parent) {
    auto* field = new StyledTextInput(parent);
    field->setText(s.text);
    field->setPlaceholderText(s.hint_text);
    field->setFont(font_for(s.font_path.value_or(FONT_PATH), s.font_size));
    // The pattern also accepts an empty field or a lone sign, since both occur while typing;
    // validate_input deals with them afterwards. The field owns the validator.
    if (s.integers_only)
        field->setValidator(
            new QRegularExpressionValidator(QRegularExpression("[-+]?[0-9]*"), field));
    field->setEnabled(!s.disabled);
    // Enabling a field that is already enabled sends no EnabledChange, so the look is applied
    // directly rather than left to changeEvent.
    field->apply_look();
    return field;
}

// Parses by hand in three steps: split off the sign, insist on digits alone, then compare with the
// bounds. With bounds -5 and 10, "-007" becomes "-5", "12" becomes "10", "-" is emptied, and " +7
// " stays untouched because only the copy is trimmed.
void validate_input(QLineEdit* field, long long min_val, long long max_val) {
    std::string text = field->text().trimmed().toStdString();
    bool negative = false;
    size_t i = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        i = 1;
    }
    const std::string digits = text.substr(i);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                       [](unsigned char c) { return std::isdigit(c); })) {
        field->setText(QString());
        return;
    }
    // Compare without overflow: long digit runs are simply beyond any bound.
    const std::string significant =
        digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    long long value = 0;
    // Up to 17 significant digits fit a long long, so the loop below cannot overflow. Anything
    // longer is judged by its sign alone, which holds for bounds of at most 17 digits. Text of
    // zeros only leaves significant empty and gives 0.
    bool huge = significant.size() > 17;
    if (!huge)
        for (char c : significant) value = value * 10 + (c - '0');
    if (negative) value = -value;
    // A huge number goes to the minimum if negative, and otherwise falls through to the maximum;
    // value is still 0 then and must not be compared.
    if (huge ? negative : value < min_val) {
        field->setText(QString::number(min_val));
    } else if (huge ? !negative : value > max_val) {
        field->setText(QString::number(max_val));
    }
}

// ---- Popup ----------------------------------------------------------------------

Popup::Popup(QWidget* window, const QString& title, double width_fraction, double height_fraction,
             const QColor& background, const std::string& font_path)
    : QWidget(window),
      background_(background),
      width_fraction_(width_fraction),
      height_fraction_(height_fraction) {
    // close() then schedules the deletion, so a popup serves for one showing and holders of a
    // pointer must let go after closed.
    setAttribute(Qt::WA_DeleteOnClose);
    panel_ = new QWidget(this);
    auto* outer = new QVBoxLayout(panel_);
    outer->setContentsMargins(0, 8, 0, 0);
    outer->setSpacing(0);
    title_ = make_label(title,
                        {.font_size = 16, .font_path = font_path.empty() ? FONT_PATH : font_path});
    title_->setContentsMargins(12, 0, 12, 0);
    title_->setVisible(!title.isEmpty());
    outer->addWidget(title_);
    auto* body = new QWidget(panel_);
    content_ = new QVBoxLayout(body);
    outer->addWidget(body, 1);
    // The layer is an ordinary child that no layout sizes, so it has to watch the window to learn
    // of resizes. Window must not be null.
    window->installEventFilter(this);
    // An explicit hide keeps the layer from appearing along with the window when that is first
    // shown; only open() reveals it.
    hide();
}

namespace {
constexpr int MOVABLE_HOLD = 140;  // px of a moved panel's width kept inside the window
}  // namespace

// Lays the layer over the whole window, then sets the panel at the middle plus offset_. In a 1000
// px wide window a 500 px panel has its middle at x 250 and may lie from -360 to 860. offset_ is
// not changed here, so a panel pushed in by a shrinking window returns when the window grows
// again.
void Popup::place() {
    QWidget* w = parentWidget();
    setGeometry(0, 0, w->width(), w->height());
    const QSize size(static_cast<int>(w->width() * width_fraction_),
                     static_cast<int>(w->height() * height_fraction_));
    const QPoint middle((w->width() - size.width()) / 2, (w->height() - size.height()) / 2);
    // A moved panel may leave the window in part, as a dialog may leave the
    // screen, but its title stays inside, with a hold of its width.
    const int hold = std::min(size.width(), MOVABLE_HOLD);
    const QPoint at(
        std::clamp(middle.x() + offset_.x(), hold - size.width(), w->width() - hold),
        std::clamp(middle.y() + offset_.y(), 0, std::max(0, w->height() - title_->height() - 16)));
    panel_->setGeometry(QRect(at, size));
}

void Popup::set_movable(bool movable) {
    movable_ = movable;
    title_->setCursor(movable ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

void Popup::open() {
    place();
    show();
    raise();
    setFocus();
}

// The visibility check makes a second call harmless, including one from a closed handler, since
// hide() has already run. The popup still exists while closed is emitted, and close() follows, so
// a handler must not delete it directly.
void Popup::dismiss() {
    if (!isVisible()) return;
    hide();
    Q_EMIT closed();
    close();
}

void Popup::escape() {
    if (on_escape) {
        // A callback replaces dismissal altogether: the popup stays open unless the callback
        // itself calls dismiss().
        on_escape();
    } else {
        dismiss();
    }
}

bool Popup::eventFilter(QObject* watched, QEvent* e) {
    if (watched == parentWidget() && e->type() == QEvent::Resize) place();
    // The event is only observed; passing it to the base lets the window handle its own resize as
    // usual.
    return QWidget::eventFilter(watched, e);
}

void Popup::mousePressEvent(QMouseEvent* e) {
    // The layer takes every press; one outside the panel closes it. Presses
    // on the panel's controls never reach here; one on its title or a bare
    // part of it starts a move.
    const QPoint at = e->position().toPoint();
    if (!panel_->geometry().contains(at)) {
        if (auto_dismiss) dismiss();
    } else if (movable_ && e->button() == Qt::LeftButton) {
        // Storing the press less the offset lets a move find the new offset by one subtraction. A
        // press at x 500 with offset 30 stores 470, and moving to 520 gives offset 50.
        drag_from_ = at - offset_;
    }
    e->accept();
}

void Popup::mouseMoveEvent(QMouseEvent* e) {
    if (!drag_from_) return;
    offset_ = e->position().toPoint() - *drag_from_;
    place();
    // What the window cannot show is not kept: a drag back moves at once.
    const QWidget* w = parentWidget();
    // Reads back where place() really put the panel, with the same integer division so that no
    // pixel is lost. If offset 700 was asked for and the clamp stopped the panel at x 860 with the
    // middle at 250, 610 is kept.
    offset_ = panel_->pos() -
              QPoint((w->width() - panel_->width()) / 2, (w->height() - panel_->height()) / 2);
    // The anchor is rebased on the clamped offset; with the old one, the pointer would first have
    // to travel back over the distance that was cut off.
    drag_from_ = e->position().toPoint() - offset_;
    e->accept();
}

void Popup::mouseReleaseEvent(QMouseEvent* e) {
    drag_from_.reset();
    e->accept();
}

void Popup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // A panel that moves over the window's controls hides them wholly.
    QColor fill = background_;
    if (movable_) fill.setAlpha(255);
    // Only the panel's rectangle is filled, so the window stays visible around it although the
    // layer takes the presses there.
    p.fillRect(panel_->geometry(), fill);
}

}  // namespace tilvane
