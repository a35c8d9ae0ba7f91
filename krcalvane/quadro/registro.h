// The class registry: form classes registered under their class names, from which a host creates a form by
// name. Class names are compared without regard to letter case, as the configuration tool looks them up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quadro/controles.h"

namespace quadro {

class ClassRegistry {
 public:
  // Builds a new form of the class, its dialogs going to `dialogs`.
  using Creator = std::function<std::unique_ptr<Form>(DialogService& dialogs)>;

  // Registers `creator` under `class_name`; false, nothing changed, when the name is empty, the creator
  // empty, or a class of that name (in any letter case) is already registered.
  [[nodiscard]] bool Register(std::string class_name, Creator creator);
  // Removes the class (the plug-in's unload); false when it was not registered.
  bool Unregister(std::string_view class_name);
  [[nodiscard]] bool Registered(std::string_view class_name) const;
  // A new form of the class, or null when no such class is registered (or its creator gave none).
  [[nodiscard]] std::unique_ptr<Form> Create(std::string_view class_name, DialogService& dialogs) const;
  // The registered class names as they were registered, in order of their upper-case forms.
  [[nodiscard]] std::vector<std::string> Names() const;

 private:
  struct Entry {
    std::string name;
    Creator creator;
  };
  std::map<std::string, Entry> classes_;  // by the upper-case name
};

// The process-wide registry into which the plug-in's units register their forms when it is loaded.
[[nodiscard]] ClassRegistry& Classes();

}  // namespace quadro
