/*
 * Turns a form into flat control states for a host, and carries out the host's actions on named
 * controls. Snapshot walks the control tree depth first. It copies the common fields of each
 * control, then the fields of its kind after a cast chosen by kind(). Describe turns one state
 * into a printable line. Each action in namespace host finds its control through Target (exists,
 * right kind, usable), and most then move the focus through FocusFirst before acting. An action
 * returns through Finish once it has reached the form, so a control that handlers made unusable
 * gives up the focus. Refusals found before any change return directly.
 */
#include "quadro/host.h"

#include <cstdio>

namespace quadro {

const char* OutcomeText(Outcome outcome) {
  switch (outcome) {
// The X-macro expands to one case per entry of QUADRO_OUTCOME_MAP, so each outcome's text is
// written once, beside its enumerator.
#define QUADRO_OUTCOME_CASE(k, t) \
  case Outcome::k:                \
    return t;
    QUADRO_OUTCOME_MAP(QUADRO_OUTCOME_CASE)
#undef QUADRO_OUTCOME_CASE
  }
  return "?";
}

namespace {

// Appends c before recursing into its children, so a parent's state always comes before theirs,
// and depth counts levels from the form.
void Walk(const Control& c, int depth, std::vector<ControlState>& out) {
  ControlState s;
  s.name = c.name();
  s.kind = c.kind();
  // The form has no parent, so its parent field stays empty.
  s.parent = c.parent() != nullptr ? c.parent()->name() : std::string();
  s.depth = depth;
  s.caption = c.caption();
  s.hint = c.hint();
  s.enabled = c.enabled();
  s.visible = c.visible();
  s.usable = c.Usable();
  s.showing = c.Showing();
  s.focused = c.Focused();
  switch (c.kind()) {
    case Kind::kEdit:
    case Kind::kComboBox: {
      // Edits and combo boxes are both read through TextControl, with the cast chosen by kind. A
      // combo box then adds its list and selected index.
      const auto& t = static_cast<const TextControl&>(c);
      s.text = t.text();
      s.max_length = t.max_length();
      s.read_only = t.read_only();
      if (c.kind() == Kind::kComboBox) {
        const auto& combo = static_cast<const ComboBox&>(c);
        s.items = combo.items();
        s.item_index = combo.item_index();
      }
      break;
    }
    case Kind::kCheckBox:
      s.checked = static_cast<const CheckBox&>(c).checked();
      break;
    case Kind::kButton:
      s.cancel = static_cast<const Button&>(c).cancel();
      break;
    case Kind::kGrid: {
      const auto& g = static_cast<const Grid&>(c);
      s.row_count = g.row_count();
      s.col_count = g.col_count();
      s.fixed_rows = g.fixed_rows();
      s.row = g.row();
      s.col = g.col();
      // cells gets one inner vector per row, filled column by column. For example, a grid with 2
      // rows and 1 column gives cells[0][0] and cells[1][0].
      s.cells.resize(static_cast<std::size_t>(g.row_count()));
      for (int r = 0; r < g.row_count(); ++r) {
        for (int k = 0; k < g.col_count(); ++k)
          s.cells[static_cast<std::size_t>(r)].push_back(g.Cell(r, k));
      }
      break;
    }
    case Kind::kPageControl:
      s.active_page = static_cast<const PageControl&>(c).active_page();
      break;
    // These kinds have no fields beyond the common ones.
    case Kind::kForm:
    case Kind::kLabel:
    case Kind::kPage:
      break;
  }
  out.push_back(std::move(s));
  // Children are visited in the order children() yields them, each one level deeper.
  for (const auto& child : c.children())
    Walk(*child, depth + 1, out);
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

}  // namespace

std::vector<ControlState> Snapshot(const Form& form) {
  std::vector<ControlState> out;
  Walk(form, 0, out);
  return out;
}

std::string Describe(const ControlState& s) {
  // The indent is two spaces per level, so depth 3 gives six spaces before the kind name.
  std::string line(static_cast<std::size_t>(s.depth) * 2, ' ');
  line += KindName(s.kind);
  line += ' ';
  line += s.name;
  if (!s.caption.empty()) line += " caption=" + Quoted(s.caption);
  switch (s.kind) {
    case Kind::kEdit:
    case Kind::kComboBox:
      line += " text=" + Quoted(s.text);
      // A max_length of 0 is left out of the line.
      if (s.max_length != 0) line += " max=" + std::to_string(s.max_length);
      if (s.read_only) line += " read-only";
      if (s.kind == Kind::kComboBox) {
        line += " items=[";
        for (std::size_t i = 0; i < s.items.size(); ++i)
          line += (i != 0 ? "," : "") + Quoted(s.items[i]);
        line += "] index=" + std::to_string(s.item_index);
      }
      break;
    case Kind::kCheckBox:
      line += s.checked ? " checked" : " unchecked";
      break;
    case Kind::kButton:
      if (s.cancel) line += " cancel";
      break;
    case Kind::kGrid:
      line += " rows=" + std::to_string(s.row_count) + " cols=" + std::to_string(s.col_count) +
              " fixed=" + std::to_string(s.fixed_rows) + " at=" + std::to_string(s.row) + "," +
              std::to_string(s.col);
      break;
    case Kind::kPageControl:
      line += " page=" + std::to_string(s.active_page);
      break;
    case Kind::kForm:
    case Kind::kLabel:
    case Kind::kPage:
      break;
  }
  if (!s.hint.empty()) line += " hint=" + Quoted(s.hint);
  // A control that is not showing prints only hidden, so disabled appears only for a showing
  // control that is not usable.
  if (!s.showing) {
    line += " hidden";
  } else if (!s.usable) {
    line += " disabled";
  }
  if (s.focused) line += " focused";
  return line;
}

namespace host {
namespace {

// The control `name` of kind one of `kinds`, usable; `outcome` says why not when null.
Control* Target(Form& form, std::string_view name, std::initializer_list<Kind> kinds, Outcome* outcome) {
  Control* c = form.Find(name);
  if (c == nullptr) {
    *outcome = Outcome::kNoSuchControl;
    return nullptr;
  }
  bool kind_ok = false;
  // kind_ok becomes true as soon as any listed kind equals the control's kind.
  for (Kind k : kinds)
    kind_ok = kind_ok || c->kind() == k;
  if (!kind_ok) {
    *outcome = Outcome::kWrongKind;
    return nullptr;
  }
  // The checks run in this order, so a missing name gives kNoSuchControl and a disabled control of
  // the wrong kind gives kWrongKind.
  if (!c->Usable()) {
    *outcome = Outcome::kNotUsable;
    return nullptr;
  }
  *outcome = Outcome::kOk;
  return c;
}

// The focus moves to the control as the operator's click would move it. Its old holder's on_exit may
// disable or hide the target (a check that clears the form, say): then the action does not happen.
bool FocusFirst(Control& c) {
  // A control that cannot take the focus is left as it is. The returned Usable() reflects whatever
  // the old holder's handlers did meanwhile.
  if (c.Focusable()) c.SetFocus();
  return c.Usable();
}

Outcome Finish(Form& form, Outcome outcome) {
  // Runs after every action that reached the form, so a focused control that handlers disabled or
  // hid does not keep the focus. The tests expect a save button that became disabled to lose it.
  form.DropFocusIfUnusable();
  return outcome;
}

}  // namespace

void Show(Form& form) {
  form.Show();
}

Outcome Close(Form& form) {
  return form.Close() ? Outcome::kOk : Outcome::kRefused;
}

Outcome Escape(Form& form) {
  // An unusable form, one not shown or already closed, takes no escape. PressEscape returning
  // false is reported as having no cancel button to press.
  if (!form.Usable()) return Outcome::kNotUsable;
  return Finish(form, form.PressEscape() ? Outcome::kOk : Outcome::kNoSuchControl);
}

Outcome Focus(Form& form, std::string_view name) {
  Outcome o;
  Control* c =
      Target(form, name, {Kind::kEdit, Kind::kComboBox, Kind::kCheckBox, Kind::kButton, Kind::kGrid}, &o);
  if (c == nullptr) return o;
  // form.Focus returning false is reported as kRefused, meaning the focus ended elsewhere.
  return Finish(form, form.Focus(*c) ? Outcome::kOk : Outcome::kRefused);
}

Outcome Type(Form& form, std::string_view name, std::string_view keys) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kEdit, Kind::kComboBox}, &o);
  if (c == nullptr) return o;
  auto& t = static_cast<TextControl&>(*c);
  // The focus moves before the first key, so the previous holder's on_exit runs before any typing.
  if (!FocusFirst(t)) return Finish(form, Outcome::kNotUsable);
  for (char key : keys) {
    // Usability is checked before each key, so a handler that disables or hides the control stops
    // the rest of the string, and the keys already typed stay.
    if (!t.Usable()) return Finish(form, Outcome::kNotUsable);
    t.TypeKey(key);
  }
  return Finish(form, Outcome::kOk);
}

Outcome SetText(Form& form, std::string_view name, std::string_view text) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kEdit, Kind::kComboBox}, &o);
  if (c == nullptr) return o;
  auto& t = static_cast<TextControl&>(*c);
  // Read-only is checked before the focus moves, so a refused SetText runs no handler.
  if (t.read_only()) return Outcome::kReadOnly;
  if (!FocusFirst(t)) return Finish(form, Outcome::kNotUsable);
  t.EnterText(text);
  return Finish(form, Outcome::kOk);
}

Outcome Select(Form& form, std::string_view name, int index) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kComboBox}, &o);
  if (c == nullptr) return o;
  auto& combo = static_cast<ComboBox&>(*c);
  // Checked before focusing. For a list of two items, indices 0 and 1 pass, while -1 and 2 give
  // kOutOfRange with no handler run.
  if (index < 0 || static_cast<std::size_t>(index) >= combo.items().size()) return Outcome::kOutOfRange;
  if (!FocusFirst(combo)) return Finish(form, Outcome::kNotUsable);
  combo.Choose(index);
  return Finish(form, Outcome::kOk);
}

Outcome Click(Form& form, std::string_view name) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kButton, Kind::kCheckBox}, &o);
  if (c == nullptr) return o;
  if (!FocusFirst(*c)) return Finish(form, Outcome::kNotUsable);
  // Target only lets through buttons and check boxes, so the else branch always holds a CheckBox.
  if (c->kind() == Kind::kButton) {
    static_cast<Button&>(*c).Click();
  } else {
    static_cast<CheckBox&>(*c).Click();
  }
  return Finish(form, Outcome::kOk);
}

Outcome Check(Form& form, std::string_view name, bool checked) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kCheckBox}, &o);
  if (c == nullptr) return o;
  auto& box = static_cast<CheckBox&>(*c);
  if (!FocusFirst(box)) return Finish(form, Outcome::kNotUsable);
  // The click happens only on a difference, so on_click does not fire when the box already has the
  // wanted state.
  if (box.checked() != checked) box.Click();
  return Finish(form, Outcome::kOk);
}

Outcome SelectCell(Form& form, std::string_view name, int row, int col) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kGrid}, &o);
  if (c == nullptr) return o;
  auto& grid = static_cast<Grid&>(*c);
  // Fixed rows and anything past the counts are refused before focusing. With one fixed row and
  // five rows, only rows 1 to 4 pass.
  if (row < grid.fixed_rows() || row >= grid.row_count() || col < 0 || col >= grid.col_count()) {
    return Outcome::kOutOfRange;
  }
  if (!FocusFirst(grid)) return Finish(form, Outcome::kNotUsable);
  // ChooseCell returning false is reported as kRefused, and the selection is left to the grid.
  return Finish(form, grid.ChooseCell(row, col) ? Outcome::kOk : Outcome::kRefused);
}

Outcome SwitchPage(Form& form, std::string_view name, int index) {
  Outcome o;
  Control* c = Target(form, name, {Kind::kPageControl}, &o);
  if (c == nullptr) return o;
  auto& pages = static_cast<PageControl&>(*c);
  // A null page means there is no page at that index.
  Page* p = pages.page(index);
  if (p == nullptr) return Outcome::kOutOfRange;
  // The page's own flags are checked rather than Usable(), because an inactive page is not
  // showing, and the tests still expect a switch to it to succeed.
  if (!p->visible() || !p->enabled()) return Outcome::kNotUsable;
  // The page control is not focused first. The tests expect the edit left behind on the old page
  // to run on_exit and lose the focus.
  pages.ChoosePage(index);
  return Finish(form, Outcome::kOk);
}

}  // namespace host
}  // namespace quadro
