// The installation's list of archive passwords: the first one encrypts new archives, all are
// tried, in a rotating order, to open entries of existing ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

struct ZipPassword {
  std::string password;
  std::string created;  // short local date of the moment it was added
  std::string hint;
};

// The stored list (comma text of password, date, hint triples). Nothing when the number of
// items is not a multiple of 3 (a damaged list).
std::optional<std::vector<ZipPassword>> ParsePasswordList(std::string_view stored);
std::string WritePasswordList(const std::vector<ZipPassword>& passwords);
// The first password of the list; empty when there is none.
std::string CurrentPassword(std::string_view stored);
// The passwords alone, in order, as comma text.
std::string PasswordListText(std::string_view stored);

// The list as the catalog keeps it: protected by the settings cipher under the key "NONE". A
// list written before it was protected is recognised because it does not decipher to a
// well-formed list, and is taken as it is.
std::string ProtectPasswordList(std::string_view plain);
std::string UnprotectPasswordList(std::string_view stored);

// Hands out the passwords to try for the entries of one reading operation. After a success
// the index stays on the password that opened the previous entry, which is tried first.
class TZipPwdManager {
 public:
  explicit TZipPwdManager(std::string_view password_list_text);
  // The next password to try for the entry; false when every one was tried for it.
  bool NextPassword(std::string& password, const std::string& entry_path);
  void Reset();
  size_t Count() const { return passwords_.size(); }

 private:
  std::vector<std::string> passwords_;
  int32_t index_ = 0;
  int32_t tries_ = 0;
  std::string entry_path_;
};

}  // namespace vtx
