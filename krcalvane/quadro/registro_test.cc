/*
 * Tests the class registry through its public calls: case-insensitive creation and listing,
 * refusal of empty, null or duplicate registrations, and unregistering. Each test builds its own
 * registry rather than using the process-wide one, with ScriptedDialogs as the dialog service.
 */
#include "quadro/registro.h"

#include <gtest/gtest.h>

#include "quadro/dialogos.h"

namespace quadro {
namespace {

// The form carries the given class name, so a test can tell which creator ran by reading
// class_name() back.
std::unique_ptr<Form> FormDe(std::string classe, DialogService& d) {
  return std::make_unique<Form>(std::move(classe), "Form", d);
}

TEST(ClassRegistryTest, CreatesByNameInAnyLetterCaseAndListsTheNames) {
  ClassRegistry r;
  ASSERT_TRUE(r.Register("TFormTabelaBins_064069",
                         [](DialogService& d) { return FormDe("TFormTabelaBins_064069", d); }));
  ASSERT_TRUE(r.Register("TFormEstabelecimento_064069",
                         [](DialogService& d) { return FormDe("TFormEstabelecimento_064069", d); }));
  // Names follow the upper-case keys: "TFORMESTABELECIMENTO_064069" sorts before
  // "TFORMTABELABINS_064069", so Estabelecimento comes first although it was registered second.
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"TFormEstabelecimento_064069", "TFormTabelaBins_064069"}));

  ScriptedDialogs d;
  auto form = r.Create("tformtabelabins_064069", d);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->class_name(), "TFormTabelaBins_064069");
  EXPECT_EQ(&form->dialogs(), &d);
  // Two unique_ptrs compare equal only when they own the same object, so a fresh form from a
  // second Create must differ.
  EXPECT_NE(r.Create("TFormTabelaBins_064069", d), form) << "each Create builds a new form";
  EXPECT_EQ(r.Create("TFormOutro", d), nullptr);
}

TEST(ClassRegistryTest, ARegistrationThatCannotStandIsRefused) {
  ClassRegistry r;
  ASSERT_TRUE(r.Register("TFormA", [](DialogService& d) { return FormDe("TFormA", d); }));
  EXPECT_FALSE(r.Register("TFORMA", [](DialogService& d) { return FormDe("outra", d); })) << "same name";
  EXPECT_FALSE(r.Register("", [](DialogService& d) { return FormDe("", d); }));
  EXPECT_FALSE(r.Register("TFormB", nullptr));
  EXPECT_EQ(r.Names(), std::vector<std::string>{"TFormA"});
  ScriptedDialogs d;
  EXPECT_EQ(r.Create("TFormA", d)->class_name(), "TFormA") << "the first registration stands";

  EXPECT_TRUE(r.Unregister("tforma"));
  EXPECT_FALSE(r.Registered("TFormA"));
  EXPECT_FALSE(r.Unregister("TFormA"));
  // Once unregistered, the upper-case key is free again and the same name can register anew.
  EXPECT_TRUE(r.Register("TFormA", [](DialogService& dd) { return FormDe("TFormA", dd); }));
}

}  // namespace
}  // namespace quadro
