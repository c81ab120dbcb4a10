// vtxtool encipher / decipher: the settings cipher by hand.
#include <cstdio>
#include <stdexcept>

#include "common/settings_cipher.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

// Both commands share this body; the flag picks the direction of the cipher, the word in the usage
// text and whether the result is checked.
int RunCipher(const Args& args, bool encrypt) {
  Options o(args, {"--key", "--prefix"});
  auto key = o.Value("--key");
  // The missing key is caught here because the call below dereferences the optional.
  if (!key || o.Positional().size() != 1)
    throw std::runtime_error(std::string("użycie: vtxtool ") + (encrypt ? "encipher" : "decipher") +
                             " --key NAZWA [--prefix PREFIKS] TEKST");
  std::string prefix = o.Value("--prefix").value_or(std::string(vtx::kDefaultKeyPrefix));
  if (!vtx::IsValidKeyPrefix(prefix))
    throw std::runtime_error(
        "niepoprawny prefiks klucza (oczekiwano XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
  std::string out = vtx::EncryptSettingText(o.Positional()[0], *key, encrypt, prefix);
  // When deciphering, an empty result for non-empty input counts as a failure. Empty input is let
  // through and prints an empty line.
  if (!encrypt && out.empty() && !o.Positional()[0].empty())
    throw std::runtime_error("tekst nie jest poprawnym szyfrogramem Base64");
  // Written by length, not with %s, because deciphered text can hold a zero byte, at which %s
  // would stop.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

Registrar encipher({"encipher", "encipher --key NAZWA [--prefix PREFIKS] TEKST",
                    [](const Args& a) { return RunCipher(a, true); }});
Registrar decipher({"decipher", "decipher --key NAZWA [--prefix PREFIKS] TEKST",
                    [](const Args& a) { return RunCipher(a, false); }});

}  // namespace
}  // namespace vtxtool
