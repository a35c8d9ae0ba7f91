// The dialogs a form shows to the operator. The forms call a DialogService; the hosting program supplies it
// (a terminal prompt, a web page, a script in tests) and answers with the button the operator chose. Every
// call waits for that answer: a form's handler goes on only once it has it.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace quadro {

enum class Icon { kNone, kInformation, kWarning, kError, kQuestion };

// The standard buttons. kNone is the answer of a dialog closed without a choice.
enum class Answer { kNone, kOk, kCancel, kYes, kNo };

// The button rows a message may offer.
enum class Buttons { kOk, kOkCancel, kYesNo, kYesNoCancel };

[[nodiscard]] const char* IconName(Icon icon);
[[nodiscard]] const char* AnswerName(Answer answer);
[[nodiscard]] const char* ButtonsName(Buttons buttons);
// Whether `answer` is one of the row's buttons.
[[nodiscard]] bool Offers(Buttons buttons, Answer answer);

// Returned by Choose when the dialog was closed without a choice.
inline constexpr std::size_t kNoChoice = static_cast<std::size_t>(-1);

class DialogService {
 public:
  virtual ~DialogService() = default;

  // A message with an icon and a row of buttons; the first button of the row is preselected.
  virtual Answer Message(std::string_view caption, std::string_view text, Icon icon, Buttons buttons) = 0;
  // A Yes/No question with the answer that Return takes (kYes or kNo); answers kYes or kNo.
  virtual Answer Question(std::string_view caption, std::string_view text, Icon icon, Answer preselected) = 0;
  // A dialog whose buttons the caller names; answers the index of the chosen one, or kNoChoice.
  virtual std::size_t Choose(std::string_view caption, std::string_view text, Icon icon,
                             const std::vector<std::string>& buttons) = 0;
};

// A dialog service for tests: each dialog a form shows must match the next entry of a script of expected
// dialogs, which also holds the answer to give. A dialog that does not match (another kind, another text,
// an answer its buttons do not offer) or comes after the script has run out is a failure: it is recorded
// with what was shown, and answered kCancel/kNo/kNoChoice (whichever the dialog offers), which leaves a
// form where it was. Tests check failures() and that the script ran out (Done()).
class ScriptedDialogs : public DialogService {
 public:
  enum class Kind { kMessage, kQuestion, kChoice };

  // One dialog as it was shown.
  struct Shown {
    Kind kind = Kind::kMessage;
    std::string caption;
    std::string text;
    Icon icon = Icon::kNone;
    Buttons buttons = Buttons::kOk;      // kMessage
    Answer preselected = Answer::kNone;  // kQuestion
    std::vector<std::string> choices;    // kChoice
  };

  // Expects a message whose text is `text` (empty: any text), answered `answer`.
  ScriptedDialogs& ExpectMessage(std::string text, Answer answer = Answer::kOk);
  // Expects a Yes/No question whose text is `text` (empty: any text), answered `answer`.
  ScriptedDialogs& ExpectQuestion(std::string text, Answer answer);
  // Expects a dialog with named buttons whose text is `text` (empty: any text), answered by the button
  // named `button`.
  ScriptedDialogs& ExpectChoice(std::string text, std::string button);

  Answer Message(std::string_view caption, std::string_view text, Icon icon, Buttons buttons) override;
  Answer Question(std::string_view caption, std::string_view text, Icon icon, Answer preselected) override;
  std::size_t Choose(std::string_view caption, std::string_view text, Icon icon,
                     const std::vector<std::string>& buttons) override;

  // Every dialog shown, in order, expected or not.
  [[nodiscard]] const std::vector<Shown>& shown() const noexcept { return shown_; }
  // One line per dialog that did not match the script.
  [[nodiscard]] const std::vector<std::string>& failures() const noexcept { return failures_; }
  // Whether every expected dialog has been shown and none failed.
  [[nodiscard]] bool Done() const noexcept { return script_.empty() && failures_.empty(); }
  // Expected dialogs not shown yet.
  [[nodiscard]] std::size_t pending() const noexcept { return script_.size(); }

 private:
  struct Expected {
    Kind kind;
    std::string text;
    Answer answer;
    std::string button;
  };
  // Records `shown`; returns the expectation it matched, or null after recording a failure.
  const Expected* Match(Shown shown);

  std::deque<Expected> script_;
  Expected current_{};
  std::vector<Shown> shown_;
  std::vector<std::string> failures_;
};

}  // namespace quadro
