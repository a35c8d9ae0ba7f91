/*
 * Gives the dialog enums text names, says which answers each button row offers, and implements
 * ScriptedDialogs, the dialog service used in tests. Each Expect call appends an entry to a queue.
 * Each Message, Question or Choose call records what was shown and passes it to Match, which pops
 * the next entry and compares its kind and text. The calling method then checks that the scripted
 * answer fits the dialog. On any mismatch a line goes into failures_, and the dialog gets the
 * answer that backs out: Cancel, No or kNoChoice. An entry must be scripted before the dialog it
 * answers, because Match uses entries strictly in order.
 */
#include "quadro/dialogos.h"

#include <utility>

namespace quadro {

const char* IconName(Icon icon) {
  switch (icon) {
    case Icon::kNone:
      return "none";
    case Icon::kInformation:
      return "information";
    case Icon::kWarning:
      return "warning";
    case Icon::kError:
      return "error";
    case Icon::kQuestion:
      return "question";
  }
  // Reached only with a value outside the listed enumerators, such as one made by a cast, because
  // every named value returns inside the switch.
  return "?";
}

const char* AnswerName(Answer answer) {
  switch (answer) {
    case Answer::kNone:
      return "none";
    case Answer::kOk:
      return "ok";
    case Answer::kCancel:
      return "cancel";
    case Answer::kYes:
      return "yes";
    case Answer::kNo:
      return "no";
  }
  return "?";
}

const char* ButtonsName(Buttons buttons) {
  switch (buttons) {
    case Buttons::kOk:
      return "ok";
    case Buttons::kOkCancel:
      return "ok/cancel";
    case Buttons::kYesNo:
      return "yes/no";
    case Buttons::kYesNoCancel:
      return "yes/no/cancel";
  }
  return "?";
}

// Each row is checked case by case. For example, kYesNoCancel accepts kYes, kNo and kCancel but
// not kOk, and no row accepts kNone.
bool Offers(Buttons buttons, Answer answer) {
  switch (buttons) {
    case Buttons::kOk:
      return answer == Answer::kOk;
    case Buttons::kOkCancel:
      return answer == Answer::kOk || answer == Answer::kCancel;
    case Buttons::kYesNo:
      return answer == Answer::kYes || answer == Answer::kNo;
    case Buttons::kYesNoCancel:
      return answer == Answer::kYes || answer == Answer::kNo || answer == Answer::kCancel;
  }
  return false;
}

namespace {

const char* KindText(ScriptedDialogs::Kind kind) {
  switch (kind) {
    case ScriptedDialogs::Kind::kMessage:
      return "message";
    case ScriptedDialogs::Kind::kQuestion:
      return "question";
    case ScriptedDialogs::Kind::kChoice:
      return "choice";
  }
  return "?";
}

// The answer that leaves a form where it was: Cancel when offered, else No, else the only button, Ok.
Answer Safest(Buttons buttons) {
  // Worked cases: kYesNoCancel and kOkCancel give kCancel, kYesNo gives kNo, and kOk gives kOk.
  if (Offers(buttons, Answer::kCancel)) return Answer::kCancel;
  if (Offers(buttons, Answer::kNo)) return Answer::kNo;
  return Answer::kOk;
}

}  // namespace

ScriptedDialogs& ScriptedDialogs::ExpectMessage(std::string text, Answer answer) {
  script_.push_back({Kind::kMessage, std::move(text), answer, {}});
  return *this;
}

ScriptedDialogs& ScriptedDialogs::ExpectQuestion(std::string text, Answer answer) {
  script_.push_back({Kind::kQuestion, std::move(text), answer, {}});
  return *this;
}

ScriptedDialogs& ScriptedDialogs::ExpectChoice(std::string text, std::string button) {
  // The answer stays kNone for a choice, because Choose matches the entry by button label instead.
  script_.push_back({Kind::kChoice, std::move(text), Answer::kNone, std::move(button)});
  return *this;
}

const ScriptedDialogs::Expected* ScriptedDialogs::Match(Shown shown) {
  // The description is built before `shown` is moved into shown_, so the failure lines below can
  // still quote the dialog's kind and text.
  const std::string what = std::string(KindText(shown.kind)) + " \"" + shown.text + "\"";
  // Recording comes before any check, so shown() also lists the dialogs that fail.
  shown_.push_back(std::move(shown));
  if (script_.empty()) {
    failures_.push_back("unexpected " + what);
    return nullptr;
  }
  // The entry is used up even when it fails to match, so the next dialog is compared with the
  // entry after it. It is moved into current_ because the returned pointer must outlive the popped
  // deque element.
  current_ = std::move(script_.front());
  script_.pop_front();
  // The kind must always be equal, but an empty scripted text matches any shown text. For example,
  // ExpectQuestion("", kYes) matches any question but fails against a message.
  if (current_.kind != shown_.back().kind ||
      (!current_.text.empty() && current_.text != shown_.back().text)) {
    failures_.push_back("expected " + std::string(KindText(current_.kind)) + " \"" + current_.text +
                        "\", shown " + what);
    return nullptr;
  }
  // The pointer stays valid until the next Match call overwrites current_.
  return &current_;
}

Answer ScriptedDialogs::Message(std::string_view caption, std::string_view text, Icon icon, Buttons buttons) {
  Shown s;
  s.kind = Kind::kMessage;
  s.caption = caption;
  s.text = text;
  s.icon = icon;
  s.buttons = buttons;
  const Expected* e = Match(std::move(s));
  // Match has already recorded the failure, so only the backing-out answer is left to return.
  if (e == nullptr) return Safest(buttons);
  // Example: a scripted kYes against Buttons::kOkCancel fails here and yields kCancel.
  if (!Offers(buttons, e->answer)) {
    failures_.push_back("answer " + std::string(AnswerName(e->answer)) + " not offered by message \"" +
                        std::string(text) + "\" (" + ButtonsName(buttons) + ")");
    return Safest(buttons);
  }
  return e->answer;
}

Answer ScriptedDialogs::Question(std::string_view caption, std::string_view text, Icon icon,
                                 Answer preselected) {
  Shown s;
  s.kind = Kind::kQuestion;
  s.caption = caption;
  s.text = text;
  s.icon = icon;
  // A question always carries the yes/no row, so its Shown.buttons reads kYesNo.
  s.buttons = Buttons::kYesNo;
  s.preselected = preselected;
  const Expected* e = Match(std::move(s));
  // No is the backing-out answer here, because a yes/no question has no Cancel.
  if (e == nullptr) return Answer::kNo;
  // A script may hold any Answer for a question. Only kYes and kNo pass, so a scripted kOk or
  // kNone is recorded as a failure.
  if (e->answer != Answer::kYes && e->answer != Answer::kNo) {
    failures_.push_back("answer " + std::string(AnswerName(e->answer)) + " to the yes/no question \"" +
                        std::string(text) + "\"");
    return Answer::kNo;
  }
  return e->answer;
}

std::size_t ScriptedDialogs::Choose(std::string_view caption, std::string_view text, Icon icon,
                                    const std::vector<std::string>& buttons) {
  Shown s;
  s.kind = Kind::kChoice;
  s.caption = caption;
  s.text = text;
  s.icon = icon;
  s.choices = buttons;
  const Expected* e = Match(std::move(s));
  if (e == nullptr) return kNoChoice;
  // The first label that exactly equals the scripted name wins. For example, scripted "Todas"
  // against {"Atual","Todas","Cancelar"} returns 1.
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == e->button) return i;
  }
  // The scripted label is not among the dialog's buttons, so a failure is recorded and the dialog
  // is treated as closed without a choice.
  failures_.push_back("no button \"" + e->button + "\" in the dialog \"" + std::string(text) + "\"");
  return kNoChoice;
}

}  // namespace quadro
