// What a hosting program sees of a form and how it acts on it. A host never reaches into a form's controls:
// it reads the form as a list of control states (Snapshot) and sends the operator's actions to controls by
// name. Each action checks first that the control exists, is of a kind that takes the action, and is usable
// (enabled and showing, its form shown), moves the focus to it as a click would, then acts through the
// control's operator action (controles.h), so the form's handlers run as they would at a screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quadro/controles.h"

namespace quadro {

#define QUADRO_OUTCOME_MAP(X)                             \
  X(kOk, "ok")                                            \
  X(kNoSuchControl, "no such control")                    \
  X(kWrongKind, "the control does not take this action")  \
  X(kNotUsable, "the control is disabled or not showing") \
  X(kReadOnly, "the control is read-only")                \
  X(kOutOfRange, "no such item, cell or page")            \
  X(kRefused, "the form refused it")

enum class Outcome {
#define QUADRO_OUTCOME_ENUM(k, t) k,
  QUADRO_OUTCOME_MAP(QUADRO_OUTCOME_ENUM)
#undef QUADRO_OUTCOME_ENUM
};

[[nodiscard]] const char* OutcomeText(Outcome outcome);

// One control as a host shows it. Fields that do not apply to the control's kind keep their defaults.
struct ControlState {
  std::string name;
  Kind kind = Kind::kLabel;
  std::string parent;  // empty for the form
  int depth = 0;       // 0 for the form, 1 for its children, ...
  std::string caption;
  std::string hint;
  bool enabled = true;  // the control's own flag
  bool visible = true;  // the control's own flag
  bool usable = false;  // enabled and showing all the way up: what the host may act on
  bool showing = false;
  bool focused = false;
  // Edits and combo boxes.
  std::string text;
  std::size_t max_length = 0;
  bool read_only = false;
  // Combo boxes: the list and the selected index (-1: none).
  std::vector<std::string> items;
  int item_index = -1;
  // Check boxes.
  bool checked = false;
  // Buttons.
  bool cancel = false;
  // Grids: counts, selection and every cell, [row][col].
  int row_count = 0;
  int col_count = 0;
  int fixed_rows = 0;
  int row = 0;
  int col = 0;
  std::vector<std::vector<std::string>> cells;
  // Page controls: the active page's index.
  int active_page = -1;
};

// The form and every control below it, depth first in the order they were added.
[[nodiscard]] std::vector<ControlState> Snapshot(const Form& form);
// One line a command-line host can print for a control, indented by its depth.
[[nodiscard]] std::string Describe(const ControlState& state);

namespace host {

// Shows the form (on_show runs once).
void Show(Form& form);
// Asks the form to close: kRefused when its on_close_query says no.
[[nodiscard]] Outcome Close(Form& form);
// Escape on the form: clicks its cancel button; kNoSuchControl when there is no usable one.
[[nodiscard]] Outcome Escape(Form& form);

// Moves the focus to a control (on_exit of the old, on_enter of the new); kRefused when a handler moved it
// elsewhere.
[[nodiscard]] Outcome Focus(Form& form, std::string_view name);
// Types `keys` into an edit or combo box one key at a time, each through its key filter. Stops with
// kNotUsable when a handler disables or hides the control on the way.
[[nodiscard]] Outcome Type(Form& form, std::string_view name, std::string_view keys);
// Replaces the text of an edit or combo box (no key filter, cut to the maximum length).
[[nodiscard]] Outcome SetText(Form& form, std::string_view name, std::string_view text);
// Picks item `index` of a combo box.
[[nodiscard]] Outcome Select(Form& form, std::string_view name, int index);
// Clicks a button or check box.
[[nodiscard]] Outcome Click(Form& form, std::string_view name);
// Sets a check box to `checked` by clicking it when it differs.
[[nodiscard]] Outcome Check(Form& form, std::string_view name, bool checked);
// Selects a grid cell; kOutOfRange outside the grid or on a fixed row, kRefused when the form refuses.
[[nodiscard]] Outcome SelectCell(Form& form, std::string_view name, int row, int col);
// Switches a page control to page `index`.
[[nodiscard]] Outcome SwitchPage(Form& form, std::string_view name, int index);

}  // namespace host
}  // namespace quadro
