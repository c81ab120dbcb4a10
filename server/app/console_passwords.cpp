#include "server/app/console_passwords.h"

#include <cstdio>

#include "base/date_time.h"
#include "base/errors.h"
#include "common/archive/password_manager.h"
#include "common/block_cipher.h"
#include "server/app/console_password.h"
#include "server/catalog/catalog_admin.h"
#include "server/catalog/sqlite.h"

namespace vtx {
namespace {

constexpr char kChangedText[] =
    "Lista haseł została w międzyczasie zmieniona. Nic nie zapisano: otwórz ją ponownie i "
    "powtórz zmiany.";
constexpr size_t kMaxPasswordBytes = 256;

ZipPassword RowOf(const nlohmann::json& row, const std::vector<ZipPassword>& read,
                  const std::string& today) {
  if (!row.is_object()) throw EVTXBase("Niepoprawny wiersz listy haseł.");
  if (row.contains("existing")) {
    const auto& at = row["existing"];
    if (!at.is_number_integer() || at.get<int64_t>() < 0 || at.get<uint64_t>() >= read.size())
      throw EVTXBase("Niepoprawny wiersz listy haseł.");
    return read[at.get<uint64_t>()];
  }
  const std::string password = row.value("password", "");
  if (password.empty()) throw EVTXBase("Błąd wewnętrzny ZPAP01 - Hasło nie może być puste.");
  if (password.size() > kMaxPasswordBytes) throw EVTXBase("Hasło może mieć najwyżej 256 bajtów.");
  return {password, today, row.value("hint", "")};
}

}  // namespace

ConsolePasswords::ConsolePasswords() : secret_(RandomToken()) {}

std::string ConsolePasswords::Stamp(const std::string& stored) const {
  const Key256 digest = Sha256(secret_ + stored);
  std::string text;
  char hex[3];
  for (uint8_t byte : digest) {
    std::snprintf(hex, sizeof hex, "%02x", byte);
    text += hex;
  }
  return text;
}

nlohmann::json ConsolePasswords::Rows(TVTXDBAbstractionLayer& db) const {
  const std::string stored = db.GetZipPasswords();
  const std::optional<std::vector<ZipPassword>> list = ParsePasswordList(stored);
  nlohmann::json rows = nlohmann::json::array();
  if (list)
    for (const ZipPassword& p : *list) rows.push_back({{"created", p.created}, {"hint", p.hint}});
  return {{"rows", rows}, {"damaged", !list}, {"stamp", Stamp(stored)}};
}

nlohmann::json ConsolePasswords::Save(TVTXDBAbstractionLayer& db,
                                      const nlohmann::json& body) const {
  if (!body.contains("rows") || !body["rows"].is_array() || !body.contains("stamp") ||
      !body["stamp"].is_string())
    throw EVTXBase("Niepoprawne zapytanie: oczekiwano listy haseł.");
  sql::Transaction tx(db.Database().Connection());
  const std::string stored = db.GetZipPasswords();
  if (!SameSecret(body["stamp"].get<std::string>(), Stamp(stored))) throw EVTXBase(kChangedText);
  // A damaged list is read as empty: the browser asked to start it anew.
  const std::vector<ZipPassword> read =
      ParsePasswordList(stored).value_or(std::vector<ZipPassword>{});
  const std::string today = PasswordDateText(db.CurrentTime());
  std::vector<ZipPassword> list;
  for (const nlohmann::json& row : body["rows"]) {
    ZipPassword p = RowOf(row, read, today);
    for (const ZipPassword& other : list)
      if (other.password == p.password) throw EVTXBase("To hasło jest już na liście.");
    list.push_back(std::move(p));
  }
  db.SetZipPasswords(WritePasswordList(list));
  tx.Commit();
  return {{"count", list.size()}};
}

}  // namespace vtx
