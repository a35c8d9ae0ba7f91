/*
 * Keeps form creators in one map keyed by the upper-cased class name, so register, unregister,
 * query and create all upper-case their argument before touching that map. Each entry also keeps
 * the name as first registered, and only that spelling is listed.
 */
#include "quadro/registro.h"

#include <cctype>
#include <utility>

namespace quadro {

namespace {
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool ClassRegistry::Register(std::string class_name, Creator creator) {
  if (class_name.empty() || !creator) return false;
  std::string key = Upper(class_name);
  // emplace leaves an existing key untouched, so a name differing only in case returns false and
  // the first creator stays.
  return classes_.emplace(std::move(key), Entry{std::move(class_name), std::move(creator)}).second;
}

bool ClassRegistry::Unregister(std::string_view class_name) {
  return classes_.erase(Upper(class_name)) > 0;
}

bool ClassRegistry::Registered(std::string_view class_name) const {
  return classes_.count(Upper(class_name)) > 0;
}

std::unique_ptr<Form> ClassRegistry::Create(std::string_view class_name, DialogService& dialogs) const {
  auto it = classes_.find(Upper(class_name));
  if (it == classes_.end()) return nullptr;
  return it->second.creator(dialogs);
}

std::vector<std::string> ClassRegistry::Names() const {
  std::vector<std::string> names;
  names.reserve(classes_.size());
  for (const auto& [key, entry] : classes_)
    names.push_back(entry.name);
  return names;
}

ClassRegistry& Classes() {
  static ClassRegistry registry;
  return registry;
}

}  // namespace quadro
