/*
 * Reads and writes single columns of the SETTINGS row by name. The typed getters and setters all
 * go through GetSettingValue and SetSettingValue, adding only the conversion to or from a stored
 * value and, for secrets, the cipher.
 */
#include "server/catalog/settings_row.h"

#include "base/text_format.h"
#include "common/settings_cipher.h"
#include "server/catalog/catalog_database.h"
#include "server/catalog/catalog_schema.h"

namespace vtx {

sql::Value GetSettingValue(TVTXDataBase& db, std::string_view column) {
  sql::Database& connection = db.Connection();
  // A column name cannot be a bound parameter, so it is looked up in the table first and only the
  // table's own spelling enters the SQL.
  const std::string spelled = connection.ColumnSpelling(kTableSettings, column);
  if (spelled.empty())
    throw EVTXDataBase(FormatText("Brak pola %S w tabeli %S.", {column, kTableSettings}));
  auto s = connection.Prepare("SELECT " + sql::QuoteIdentifier(spelled) +
                              " FROM SETTINGS ORDER BY rowid LIMIT 1");
  // A table without rows reads like a NULL column, which the typed getters turn into false, 0 or
  // empty text.
  return s.Step() ? s.ValueAt(0) : sql::Value{};
}

void SetSettingValue(TVTXDataBase& db, std::string_view column, sql::Value value) {
  db.SetFields(kTableSettings, {std::string(column)}, {std::move(value)}, true);
}

bool GetSettingBool(TVTXDataBase& db, std::string_view column) {
  return sql::AsBool(GetSettingValue(db, column));
}

int32_t GetSettingInt(TVTXDataBase& db, std::string_view column) {
  return static_cast<int32_t>(sql::AsInteger(GetSettingValue(db, column)));
}

std::string GetSettingText(TVTXDataBase& db, std::string_view column, bool decipher) {
  std::string text = sql::AsText(GetSettingValue(db, column));
  // The last argument gives the direction: false here for reading, true in SetSettingSecretBlob
  // for writing.
  return decipher ? EncryptSettingText(text, kKeyNone, false) : text;
}

void SetSettingBool(TVTXDataBase& db, std::string_view column, bool value) {
  SetSettingValue(db, column, int64_t{value ? 1 : 0});
}

void SetSettingInt(TVTXDataBase& db, std::string_view column, int32_t value) {
  SetSettingValue(db, column, int64_t{value});
}

void SetSettingText(TVTXDataBase& db, std::string_view column, std::string_view value) {
  SetSettingValue(db, column, std::string(value));
}

std::string GetSettingSecretBlob(TVTXDataBase& db, std::string_view column) {
  // AsText copies a blob byte for byte, so the cipher gets the stored bytes unchanged.
  return EncryptSettingText(sql::AsText(GetSettingValue(db, column)), kKeyNone, false);
}

void SetSettingSecretBlob(TVTXDataBase& db, std::string_view column, std::string_view plain) {
  const std::string sealed = EncryptSettingText(plain, kKeyNone, true);
  SetSettingValue(db, column, sql::Blob(sealed.begin(), sealed.end()));
}

}  // namespace vtx
