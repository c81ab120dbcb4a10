// The server-wide settings row (SETTINGS) column by column, for the catalog's own code: its
// creation, upgrade and maintenance, which deal with columns by their names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/catalog/sqlite.h"

namespace vtx {

class TVTXDataBase;

// Raises EVTXDataBase for a column the table does not have.
sql::Value GetSettingValue(TVTXDataBase& db, std::string_view column);
void SetSettingValue(TVTXDataBase& db, std::string_view column, sql::Value value);

bool GetSettingBool(TVTXDataBase& db, std::string_view column);
int32_t GetSettingInt(TVTXDataBase& db, std::string_view column);
// With `decipher` the stored text is read through the settings cipher under "NONE".
std::string GetSettingText(TVTXDataBase& db, std::string_view column, bool decipher = false);
void SetSettingBool(TVTXDataBase& db, std::string_view column, bool value);
void SetSettingInt(TVTXDataBase& db, std::string_view column, int32_t value);
void SetSettingText(TVTXDataBase& db, std::string_view column, std::string_view value);
// A compressed-blob setting (ScriptCode, NetworkRes), enciphered under "NONE".
std::string GetSettingSecretBlob(TVTXDataBase& db, std::string_view column);
void SetSettingSecretBlob(TVTXDataBase& db, std::string_view column, std::string_view plain);

}  // namespace vtx
