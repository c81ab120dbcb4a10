/*
 * Converts the password list between its comma text, its triples and its protected form, and hands
 * out passwords in turn while entries are opened. TZipPwdManager expects the passwords alone, as
 * PasswordListText gives them, not the stored triples.
 */
#include "common/archive/password_manager.h"

#include "base/comma_text.h"
#include "common/settings_cipher.h"

namespace vtx {

std::optional<std::vector<ZipPassword>> ParsePasswordList(std::string_view stored) {
  std::vector<std::string> items = ReadCommaText(stored);
  // An empty text has zero items and passes, giving an empty list and not nullopt.
  if (items.size() % 3 != 0) return std::nullopt;
  std::vector<ZipPassword> out;
  for (size_t i = 0; i < items.size(); i += 3)
    out.push_back({items[i], items[i + 1], items[i + 2]});
  return out;
}

std::string WritePasswordList(const std::vector<ZipPassword>& passwords) {
  std::vector<std::string> items;
  for (const auto& p : passwords) {
    items.push_back(p.password);
    items.push_back(p.created);
    items.push_back(p.hint);
  }
  return WriteCommaText(items);
}

std::string CurrentPassword(std::string_view stored) {
  std::vector<std::string> items = ReadCommaText(stored);
  return items.empty() ? std::string() : items.front();
}

std::string PasswordListText(std::string_view stored) {
  std::vector<std::string> items = ReadCommaText(stored);
  std::vector<std::string> passwords;
  for (size_t i = 0; i < items.size(); i += 3) passwords.push_back(items[i]);
  return WriteCommaText(passwords);
}

std::string ProtectPasswordList(std::string_view plain) {
  return EncryptSettingText(plain, kKeyNone, true);
}

std::string UnprotectPasswordList(std::string_view stored) {
  if (stored.empty()) return {};
  std::string plain = EncryptSettingText(stored, kKeyNone, false);
  // Protected text enciphers back to exactly itself; a plain list does not.
  bool readable = !plain.empty() && EncryptSettingText(plain, kKeyNone, true) == stored &&
                  ParsePasswordList(plain).has_value();
  return readable ? plain : std::string(stored);
}

TZipPwdManager::TZipPwdManager(std::string_view password_list_text)
    : passwords_(ReadCommaText(password_list_text)) {}

// A new path restarts the count but keeps the index. With A,B,C and the index on C, a new entry
// gets C, A, B, C; the fifth call makes tries_ 4, above 3, and returns false. That call has still
// moved the index on, so the next entry starts with A.
bool TZipPwdManager::NextPassword(std::string& password, const std::string& entry_path) {
  const auto count = static_cast<int32_t>(passwords_.size());
  if (entry_path != entry_path_) {
    tries_ = 0;
  } else {
    ++tries_;
    if (++index_ >= count) index_ = 0;
  }
  entry_path_ = entry_path;
  if (tries_ > count) return false;
  // Fails only for an empty list, where index and count are both 0.
  if (index_ < count) {
    password = passwords_[static_cast<size_t>(index_)];
    return true;
  }
  return false;
}

void TZipPwdManager::Reset() {
  index_ = 0;
  tries_ = 0;
  entry_path_.clear();
}

}  // namespace vtx
