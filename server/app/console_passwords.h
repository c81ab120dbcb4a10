// "Zarządzanie hasłami" in the console: the archive password list as rows that never carry a
// password to the browser (only its date and hint), and the edited list saved back in one
// transaction, refused when the stored list changed since the rows were read.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "server/catalog/catalog_layer.h"

namespace vtx {

class ConsolePasswords {
 public:
  // Each object stamps the lists with a secret of its own, so that a stamp tells nothing about
  // the passwords it was made from.
  ConsolePasswords();

  // {"rows": [{"created", "hint"}...], "damaged": bool, "stamp": ...}
  nlohmann::json Rows(TVTXDBAbstractionLayer& db) const;
  // {"stamp", "rows": [{"existing": N} | {"password", "hint"}...]}: the rows in their new
  // order, a row of the list as read by its number, a new one with its password. Returns
  // the number of passwords; EVTXBase with the reason when refused, nothing written then.
  nlohmann::json Save(TVTXDBAbstractionLayer& db, const nlohmann::json& body) const;

 private:
  std::string Stamp(const std::string& stored) const;
  std::string secret_;
};

}  // namespace vtx
