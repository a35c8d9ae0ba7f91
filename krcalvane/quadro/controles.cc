/*
 * Builds and runs the control tree: Adopt attaches each new child after checking its kind and its
 * name against the whole tree, and Showing and Usable walk the parent chain up to a Form. Text
 * controls, combo boxes, grids and page controls change their state through plain setters, and
 * through operator methods that also run the control's handlers. Form owns the focus: every move
 * goes through Focus, and it rechecks after each handler, since a handler may move the focus
 * itself or disable its target.
 */
#include "quadro/controles.h"

#include <algorithm>

namespace quadro {

// The switch is generated from QUADRO_KIND_MAP, so each kind returns its own name; "?" is reached
// only for a value outside the enumerators.
const char* KindName(Kind kind) {
  switch (kind) {
#define QUADRO_KIND_CASE(k, n) \
  case Kind::k:                \
    return n;
    QUADRO_KIND_MAP(QUADRO_KIND_CASE)
#undef QUADRO_KIND_CASE
  }
  return "?";
}

// ---- Control --------------------------------------------------------------------------------------------

Form* Control::form() noexcept {
  // The root must be a Form; a subtree not yet adopted, or one whose root is another kind, gives
  // null.
  Control* c = this;
  while (c->parent_ != nullptr)
    c = c->parent_;
  return c->kind_ == Kind::kForm ? static_cast<Form*>(c) : nullptr;
}

const Form* Control::form() const noexcept {
  return const_cast<Control*>(this)->form();
}

bool Control::Accepts(const Control& child) const noexcept {
  // Any control but a page; PageControl reverses the rule.
  return child.kind() != Kind::kPage;
}

void Control::Adopt(std::unique_ptr<Control> child) {
  // All checks run before anything changes; when one throws, the child dies with this parameter
  // and Add never returns its reference.
  if (!HoldsChildren() || !Accepts(*child)) {
    throw std::invalid_argument("quadro: " + name_ + " cannot hold " + child->name());
  }
  if (child->name().empty()) throw std::invalid_argument("quadro: a control without a name below " + name_);
  // The name is looked up from the root down, so it must be new in the whole tree, not just under
  // this parent.
  Control* root = this;
  while (root->parent_ != nullptr)
    root = root->parent_;
  if (root->Find(child->name()) != nullptr) {
    throw std::invalid_argument("quadro: a second control named " + child->name());
  }
  child->parent_ = this;
  children_.push_back(std::move(child));
  // Only the first page becomes active; pages added later leave the active index alone.
  if (kind_ == Kind::kPageControl) {
    auto* pages = static_cast<PageControl*>(this);
    if (pages->active_ < 0) pages->active_ = 0;
  }
}

Control* Control::Find(std::string_view name) noexcept {
  // Depth-first, this control first, giving the first match.
  if (name_ == name) return this;
  for (auto& child : children_) {
    if (Control* found = child->Find(name)) return found;
  }
  return nullptr;
}

const Control* Control::Find(std::string_view name) const noexcept {
  return const_cast<Control*>(this)->Find(name);
}

bool Control::Showing() const noexcept {
  for (const Control* c = this; c != nullptr; c = c->parent_) {
    if (!c->visible_) return false;
    // A page counts only while it is its page control's active page; Accepts ensures a page's
    // parent is a page control.
    if (c->kind_ == Kind::kPage && c->parent_ != nullptr) {
      const auto* pages = static_cast<const PageControl*>(c->parent_);
      if (pages->page(pages->active_page()) != c) return false;
    }
    // A detached subtree never shows; a form is invisible until Show, which keeps everything below
    // it hidden.
    if (c->parent_ == nullptr && c->kind_ != Kind::kForm) return false;
  }
  return true;
}

bool Control::Usable() const noexcept {
  if (!Showing()) return false;
  for (const Control* c = this; c != nullptr; c = c->parent_) {
    if (!c->enabled_) return false;
  }
  return true;
}

bool Control::Focused() const noexcept {
  const Form* f = form();
  return f != nullptr && f->focused() == this;
}

bool Control::SetFocus() {
  Form* f = form();
  return f != nullptr && f->Focus(*this);
}

// ---- Text controls --------------------------------------------------------------------------------------

void TextControl::ChangeByOperator(std::string text) {
  // An unchanged text fires nothing, so entering the same text again is silent.
  if (text == text_) return;
  set_text(std::move(text));
  if (on_change) on_change(*this);
}

void TextControl::TypeKey(char key) {
  // Runs even on a read-only control; the key is passed by reference, so a handler that sets it to
  // '\0' swallows it.
  if (on_key_press) on_key_press(*this, key);
  if (key == '\0' || read_only_) return;
  if (key == kKeyBackspace) {
    if (!text_.empty()) ChangeByOperator(text_.substr(0, text_.size() - 1));
    return;
  }
  const auto byte = static_cast<unsigned char>(key);
  // Tab, return, escape and every other byte below 0x20, and 0x7f, are dropped here.
  if (byte < 0x20 || byte == 0x7f) return;
  // With max_length 3 and text "abc", typing 'd' does nothing.
  if (max_length_ != 0 && text_.size() >= max_length_) return;
  ChangeByOperator(text_ + key);
}

void TextControl::EnterText(std::string_view text) {
  if (read_only_) return;
  // With max_length 3, "abcdef" becomes "abc" before the comparison.
  if (max_length_ != 0 && text.size() > max_length_) text = text.substr(0, max_length_);
  ChangeByOperator(std::string(text));
}

void ComboBox::set_items(std::vector<std::string> items) {
  items_ = std::move(items);
  Follow();
}

void ComboBox::set_item_index(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
    // The base setter is called, not the override, so Follow does not run and the index is set
    // here.
    TextControl::set_text({});
    item_index_ = -1;
    return;
  }
  // Skipping Follow keeps the chosen index among duplicates: with items {"a","a"}, index 1 stays
  // 1, where Follow would give 0.
  TextControl::set_text(items_[static_cast<std::size_t>(index)]);
  item_index_ = index;
}

void ComboBox::set_text(std::string text) {
  TextControl::set_text(std::move(text));
  Follow();
}

void ComboBox::Follow() {
  // With duplicate items the first one wins.
  auto it = std::find(items_.begin(), items_.end(), text());
  item_index_ = it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

bool ComboBox::Choose(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) return false;
  // Choosing another item with the same text fires no on_change.
  const std::string before = text();
  set_item_index(index);
  if (text() != before && on_change) on_change(*this);
  return true;
}

// ---- Check boxes and buttons ----------------------------------------------------------------------------

void CheckBox::Click() {
  // The box flips first, so on_click sees the new state.
  checked_ = !checked_;
  if (on_click) on_click(*this);
}

void Button::Click() {
  if (on_click) on_click(*this);
}

// ---- Grid -----------------------------------------------------------------------------------------------

Grid::Grid(std::string name)
    : Control(Kind::kGrid, std::move(name)), cells_(1, std::vector<std::string>(1)) {}

void Grid::set_row_count(int rows) {
  // set_row_count(0) gives 1 and 5000 gives 4096; existing rows are kept and new rows get cols_
  // empty cells.
  rows_ = std::clamp(rows, 1, kMaxGridRows);
  cells_.resize(static_cast<std::size_t>(rows_), std::vector<std::string>(static_cast<std::size_t>(cols_)));
  ClampSelection();
}

void Grid::set_col_count(int cols) {
  cols_ = std::clamp(cols, 1, kMaxGridCols);
  for (auto& r : cells_)
    r.resize(static_cast<std::size_t>(cols_));
  ClampSelection();
}

void Grid::set_fixed_rows(int n) {
  fixed_rows_ = std::clamp(n, 0, kMaxGridRows);
  ClampSelection();
}

void Grid::ClampSelection() {
  // The low bound is capped at rows_-1 so it never passes the high one: with 3 rows and 5 fixed
  // rows, row_ becomes 2.
  row_ = std::clamp(row_, std::min(fixed_rows_, rows_ - 1), rows_ - 1);
  col_ = std::clamp(col_, 0, cols_ - 1);
}

const std::string& Grid::Cell(int row, int col) const noexcept {
  // A static empty string gives out-of-range reads a reference that lives for the whole program.
  static const std::string kEmpty;
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return kEmpty;
  return cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
}

bool Grid::SetCell(int row, int col, std::string text) {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return false;
  cells_[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)] = std::move(text);
  return true;
}

bool Grid::Selectable(int row, int col) const noexcept {
  // A negative row fails as well, since fixed_rows_ is never below 0.
  return row >= fixed_rows_ && row < rows_ && col >= 0 && col < cols_;
}

bool Grid::SetSelection(int row, int col) {
  if (!Selectable(row, col)) return false;
  row_ = row;
  col_ = col;
  return true;
}

bool Grid::ChooseCell(int row, int col) {
  if (!Selectable(row, col)) return false;
  bool allow = true;
  // The handler can veto by setting allow to false.
  if (on_select_cell) on_select_cell(*this, row, col, allow);
  // The handler may have shrunk the grid.
  return allow && SetSelection(row, col);
}

// ---- Pages ----------------------------------------------------------------------------------------------

Page* PageControl::page(int index) const noexcept {
  if (index < 0 || index >= page_count()) return nullptr;
  return static_cast<Page*>(children()[static_cast<std::size_t>(index)].get());
}

bool PageControl::Accepts(const Control& child) const noexcept {
  return child.kind() == Kind::kPage;
}

bool PageControl::set_active_page(int index) noexcept {
  // Unlike ChoosePage, a hidden or disabled page can be made active, and no event fires.
  if (page(index) == nullptr) return false;
  active_ = index;
  return true;
}

bool PageControl::ChoosePage(int index) {
  Page* p = page(index);
  if (p == nullptr || !p->visible() || !p->enabled()) return false;
  // Picking the page already active succeeds without on_change.
  if (index == active_) return true;
  active_ = index;
  if (on_change) on_change(*this);
  return true;
}

// ---- Form -----------------------------------------------------------------------------------------------

Form::Form(std::string class_name, std::string name, DialogService& dialogs)
    : Control(Kind::kForm, std::move(name)), class_name_(std::move(class_name)), dialogs_(dialogs) {
  // Forms start hidden, so none of their controls is showing or usable until Show.
  set_visible(false);
}

bool Form::Focus(Control& control) {
  if (&control == focused_) return true;
  // The control must be in this form's tree; anything else fires nothing.
  if (control.form() != this || !control.Focusable() || !control.Usable()) return false;
  if (Control* old = focused_) {
    // Cleared before on_exit, so a handler that calls Focus meets no holder and its move stands.
    focused_ = nullptr;
    if (old->on_exit) old->on_exit(*old);
    if (focused_ != nullptr) return focused_ == &control;
    // on_exit may have disabled or hidden the target.
    if (!control.Usable()) return false;
  }
  focused_ = &control;
  if (control.on_enter) control.on_enter(control);
  // on_enter may move the focus on; the answer tells whether it stayed.
  return focused_ == &control;
}

void Form::DropFocusIfUnusable() {
  // The focus is cleared without being handed to another control.
  Control* old = focused_;
  if (old == nullptr || old->Usable()) return;
  focused_ = nullptr;
  if (old->on_exit) old->on_exit(*old);
}

void Form::Show() {
  // A second Show fires no on_show.
  if (visible()) return;
  set_visible(true);
  if (on_show) on_show(*this);
}

bool Form::Close() {
  bool allow = true;
  if (on_close_query) on_close_query(*this, allow);
  if (!allow) return false;
  if (on_close) on_close(*this);
  set_visible(false);
  // Closing clears the focus without running on_exit.
  focused_ = nullptr;
  return true;
}

namespace {
// Depth-first, giving the first usable cancel button in tree order.
Button* FindCancel(Control& c) {
  if (c.kind() == Kind::kButton) {
    auto& b = static_cast<Button&>(c);
    if (b.cancel() && b.Usable()) return &b;
  }
  for (auto& child : c.children()) {
    if (Button* b = FindCancel(*child)) return b;
  }
  return nullptr;
}
}  // namespace

bool Form::PressEscape() {
  Button* b = FindCancel(*this);
  if (b == nullptr) return false;
  b->Click();
  return true;
}

}  // namespace quadro
