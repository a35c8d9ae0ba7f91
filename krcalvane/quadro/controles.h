// The headless form layer of the configuration plug-in: a form owns a tree of named controls (labels, edits,
// combo boxes, check boxes, buttons, grids, page controls and their pages) with the properties and events
// that the plug-in's forms use. Nothing here draws: a hosting program reads the tree (host.h) and sends the
// operator's actions back through it.
//
// Two kinds of change, two rules:
// - Property setters (set_text, set_checked, set_item_index, SetSelection, set_active_page, ...) are the
//   form's own code at work and fire no event, so a handler may set a control without running itself again.
// - Operator actions (TypeKey, EnterText, Choose, Click, ChooseCell, ChoosePage) fire the events, as a
//   person at the screen would. A host reaches them through host.h, which checks first that the control is
//   enabled and showing.
// Focus is the one exception: it moves through Form::Focus whoever moves it, and every move fires the
// on_exit of the control that had it and the on_enter of the one that takes it.
//
// Texts are single-byte Windows-1252, as in the plug-in's files; the layer never converts them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quadro {

class DialogService;
class Form;

#define QUADRO_KIND_MAP(X) \
  X(kForm, "form")         \
  X(kLabel, "label")       \
  X(kEdit, "edit")         \
  X(kComboBox, "combo")    \
  X(kCheckBox, "check")    \
  X(kButton, "button")     \
  X(kGrid, "grid")         \
  X(kPageControl, "pages") \
  X(kPage, "page")

enum class Kind {
#define QUADRO_KIND_ENUM(k, n) k,
  QUADRO_KIND_MAP(QUADRO_KIND_ENUM)
#undef QUADRO_KIND_ENUM
};

// The short lower-case name a host prints for a kind ("edit", "combo", ...).
[[nodiscard]] const char* KindName(Kind kind);

// Keys with a meaning of their own when typed into a text control; every other byte below 0x20 and 0x7f
// is dropped, every byte from 0x20 up (but 0x7f) is text.
inline constexpr char kKeyBackspace = '\b';
inline constexpr char kKeyTab = '\t';
inline constexpr char kKeyLineFeed = '\n';
inline constexpr char kKeyReturn = '\r';
inline constexpr char kKeyEscape = '\x1b';

// A control's name is unique within its form; Add refuses a second one with std::invalid_argument, since
// that is a mistake in the form's code, not something an operator can cause.
class Control {
 public:
  using Event = std::function<void(Control&)>;

  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] Control* parent() const noexcept { return parent_; }
  // The form at the root of the tree; null while the control is not below one.
  [[nodiscard]] Form* form() noexcept;
  [[nodiscard]] const Form* form() const noexcept;
  [[nodiscard]] const std::vector<std::unique_ptr<Control>>& children() const noexcept { return children_; }

  // Creates a child control of type T named `name` (more arguments go to T's constructor).
  template <class T, class... Args>
  T& Add(std::string name, Args&&... args) {
    auto child = std::make_unique<T>(std::move(name), std::forward<Args>(args)...);
    T& ref = *child;
    Adopt(std::move(child));
    return ref;
  }

  // The control of that name in this subtree (this one included), or null.
  [[nodiscard]] Control* Find(std::string_view name) noexcept;
  [[nodiscard]] const Control* Find(std::string_view name) const noexcept;

  [[nodiscard]] const std::string& caption() const noexcept { return caption_; }
  void set_caption(std::string caption) { caption_ = std::move(caption); }
  [[nodiscard]] const std::string& hint() const noexcept { return hint_; }
  void set_hint(std::string hint) { hint_ = std::move(hint); }
  [[nodiscard]] bool enabled() const noexcept { return enabled_; }
  void set_enabled(bool enabled) noexcept { enabled_ = enabled; }
  [[nodiscard]] bool visible() const noexcept { return visible_; }
  void set_visible(bool visible) noexcept { visible_ = visible; }

  // Whether the control and every control above it are visible, each page on the way being its page
  // control's active page, and the form shown.
  [[nodiscard]] bool Showing() const noexcept;
  // Showing, and the control and every control above it enabled: what an operator can act on.
  [[nodiscard]] bool Usable() const noexcept;
  // Whether the control can hold the focus at all (text controls, check boxes, buttons, grids).
  [[nodiscard]] virtual bool Focusable() const noexcept { return false; }
  [[nodiscard]] bool Focused() const noexcept;
  // Asks the form for the focus (Form::Focus); false when the control cannot take it.
  bool SetFocus();

  Event on_enter;
  Event on_exit;

 protected:
  Control(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  // Whether Add may put children below this control (forms, page controls and pages).
  [[nodiscard]] virtual bool HoldsChildren() const noexcept { return false; }
  // Lets a page control take pages only, and pages be put below page controls only.
  [[nodiscard]] virtual bool Accepts(const Control& child) const noexcept;

 private:
  void Adopt(std::unique_ptr<Control> child);

  Kind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;
  std::string caption_;
  std::string hint_;
  bool enabled_ = true;
  bool visible_ = true;
};

class Label : public Control {
 public:
  explicit Label(std::string name) : Control(Kind::kLabel, std::move(name)) {}
};

// The text part shared by edits and combo boxes.
class TextControl : public Control {
 public:
  // Called with each key before it reaches the text: the handler may replace the key, or swallow it by
  // setting it to '\0' (and may change the text itself, through set_text, before returning).
  using KeyEvent = std::function<void(Control&, char& key)>;

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  virtual void set_text(std::string text) { text_ = std::move(text); }
  // Longest text the operator can type or enter; 0 for no limit. The form's own set_text is not cut.
  [[nodiscard]] std::size_t max_length() const noexcept { return max_length_; }
  void set_max_length(std::size_t n) noexcept { max_length_ = n; }
  [[nodiscard]] bool read_only() const noexcept { return read_only_; }
  void set_read_only(bool read_only) noexcept { read_only_ = read_only; }
  [[nodiscard]] bool Focusable() const noexcept override { return true; }

  // The operator types one key at the end of the text: on_key_press first, then backspace removes the last
  // character and a text byte is appended while the text is shorter than max_length. Any change of the
  // text fires on_change. A read-only control still runs on_key_press but keeps its text.
  void TypeKey(char key);
  // The operator replaces the whole text (a paste, a host's text box): cut to max_length, on_change when it
  // differs. Nothing happens to a read-only control.
  void EnterText(std::string_view text);

  Event on_change;
  KeyEvent on_key_press;

 protected:
  TextControl(Kind kind, std::string name) : Control(kind, std::move(name)) {}
  // The text as an operator action leaves it; fires on_change when it differs.
  void ChangeByOperator(std::string text);

 private:
  std::string text_;
  std::size_t max_length_ = 0;
  bool read_only_ = false;
};

class Edit : public TextControl {
 public:
  explicit Edit(std::string name) : TextControl(Kind::kEdit, std::move(name)) {}
};

// An editable combo box: a text with a drop-down list. The selected index follows the text: it is the
// first item equal to the text, or -1.
class ComboBox : public TextControl {
 public:
  explicit ComboBox(std::string name) : TextControl(Kind::kComboBox, std::move(name)) {}

  [[nodiscard]] const std::vector<std::string>& items() const noexcept { return items_; }
  // Replaces the list; the text stays as it was and the index follows it.
  void set_items(std::vector<std::string> items);
  [[nodiscard]] int item_index() const noexcept { return item_index_; }
  // Selects an item and takes its text; -1 (or any index outside the list) clears both.
  void set_item_index(int index);
  void set_text(std::string text) override;

  // The operator picks item `index` from the list: false, nothing changed, when there is no such item;
  // on_change when the text changes.
  bool Choose(int index);

 private:
  void Follow();

  std::vector<std::string> items_;
  int item_index_ = -1;
};

class CheckBox : public Control {
 public:
  explicit CheckBox(std::string name) : Control(Kind::kCheckBox, std::move(name)) {}

  [[nodiscard]] bool checked() const noexcept { return checked_; }
  void set_checked(bool checked) noexcept { checked_ = checked; }
  [[nodiscard]] bool Focusable() const noexcept override { return true; }

  // The operator clicks the box: it flips, then on_click.
  void Click();

  Event on_click;

 private:
  bool checked_ = false;
};

class Button : public Control {
 public:
  explicit Button(std::string name) : Control(Kind::kButton, std::move(name)) {}

  // The cancel button is the one that Escape on the form clicks (Form::PressEscape).
  [[nodiscard]] bool cancel() const noexcept { return cancel_; }
  void set_cancel(bool cancel) noexcept { cancel_ = cancel; }
  [[nodiscard]] bool Focusable() const noexcept override { return true; }

  void Click();

  Event on_click;

 private:
  bool cancel_ = false;
};

// A grid of text cells, rows and columns numbered from 0; the first fixed_rows rows are headings that
// cannot be selected. Row and column counts are held to kMaxGridRows and kMaxGridCols.
inline constexpr int kMaxGridRows = 4096;
inline constexpr int kMaxGridCols = 64;

class Grid : public Control {
 public:
  // Fired before a cell is selected by the operator; setting `allow` to false keeps the old selection.
  using SelectEvent = std::function<void(Grid&, int row, int col, bool& allow)>;

  explicit Grid(std::string name);

  [[nodiscard]] int row_count() const noexcept { return rows_; }
  [[nodiscard]] int col_count() const noexcept { return cols_; }
  [[nodiscard]] int fixed_rows() const noexcept { return fixed_rows_; }
  // Counts below 1 become 1 and above the limits the limit; cells that fall outside are lost, cells that
  // come in are empty, and the selection is kept inside the grid.
  void set_row_count(int rows);
  void set_col_count(int cols);
  void set_fixed_rows(int n);

  // The cell's text; empty outside the grid.
  [[nodiscard]] const std::string& Cell(int row, int col) const noexcept;
  // False, nothing changed, outside the grid.
  bool SetCell(int row, int col, std::string text);

  [[nodiscard]] int row() const noexcept { return row_; }
  [[nodiscard]] int col() const noexcept { return col_; }
  // Moves the selection (false outside the grid or on a fixed row).
  bool SetSelection(int row, int col);
  [[nodiscard]] bool Focusable() const noexcept override { return true; }

  // The operator selects a cell: false when it is outside the grid, on a fixed row, or on_select_cell
  // refuses it.
  bool ChooseCell(int row, int col);

  SelectEvent on_select_cell;

 private:
  [[nodiscard]] bool Selectable(int row, int col) const noexcept;
  void ClampSelection();

  int rows_ = 1;
  int cols_ = 1;
  int fixed_rows_ = 0;
  int row_ = 0;
  int col_ = 0;
  std::vector<std::vector<std::string>> cells_;  // [row][col]
};

// One page of a page control; its caption is the tab's text and `visible` whether the tab is offered.
class Page : public Control {
 public:
  explicit Page(std::string name) : Control(Kind::kPage, std::move(name)) {}

 protected:
  [[nodiscard]] bool HoldsChildren() const noexcept override { return true; }
};

// Holds pages only (Add<Page>); one of them is active and only the active page's controls are showing.
class PageControl : public Control {
 public:
  explicit PageControl(std::string name) : Control(Kind::kPageControl, std::move(name)) {}

  [[nodiscard]] int page_count() const noexcept { return static_cast<int>(children().size()); }
  [[nodiscard]] Page* page(int index) const noexcept;
  // The active page's index; -1 while there is none (no pages yet). The first page added becomes active.
  [[nodiscard]] int active_page() const noexcept { return active_; }
  // False for an index outside the pages.
  bool set_active_page(int index) noexcept;

  // The operator picks a tab: false for an index outside the pages or a page whose tab is hidden or
  // disabled; on_change when the active page changes.
  bool ChoosePage(int index);

  Event on_change;

 protected:
  [[nodiscard]] bool HoldsChildren() const noexcept override { return true; }
  [[nodiscard]] bool Accepts(const Control& child) const noexcept override;

 private:
  friend class Control;
  int active_ = -1;
};

// The root of a tree of controls. A form starts hidden; Show shows it, Close asks on_close_query and hides
// it. It keeps the focus and the dialog service through which its handlers ask the operator.
class Form : public Control {
 public:
  using CloseQueryEvent = std::function<void(Form&, bool& allow)>;

  Form(std::string class_name, std::string name, DialogService& dialogs);

  [[nodiscard]] const std::string& class_name() const noexcept { return class_name_; }
  [[nodiscard]] DialogService& dialogs() const noexcept { return dialogs_; }

  // The control holding the focus, or null.
  [[nodiscard]] Control* focused() const noexcept { return focused_; }
  // Moves the focus to `control` of this form: false, nothing fired, when it cannot hold it or is not
  // usable. The old control's on_exit runs first; when it moves the focus itself, that move stands and the
  // answer is whether it went to `control`.
  bool Focus(Control& control);
  // Takes the focus away (the holder's on_exit runs) when its control is no longer usable, as after a
  // handler disabled or hid it or its page was switched away.
  void DropFocusIfUnusable();

  // Shows the form (once) and runs on_show.
  void Show();
  // Asks on_close_query; when allowed, runs on_close and hides the form. True when the form closed.
  bool Close();
  // Escape pressed on the form: clicks the usable cancel button; false when there is none.
  bool PressEscape();

  Event on_show;
  CloseQueryEvent on_close_query;
  Event on_close;

 protected:
  [[nodiscard]] bool HoldsChildren() const noexcept override { return true; }

 private:
  std::string class_name_;
  DialogService& dialogs_;
  Control* focused_ = nullptr;
};

}  // namespace quadro
