// The console's administrator password, kept only as a salted PBKDF2-SHA256 hash in one text:
// "pbkdf2-sha256$ITERATIONS$SALT$HASH" (salt and hash in Base64). Nothing in the text gives the
// password back; checking one derives the hash again with the stored salt and count.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

// High enough that guessing from a stolen settings file costs a second per few guesses.
inline constexpr int kConsolePasswordIterations = 600000;
// A stored text with fewer rounds is refused as not ours.
inline constexpr int kMinConsolePasswordIterations = 1000;

// A fresh random salt for every call, so that equal passwords give different texts.
std::string HashConsolePassword(std::string_view password,
                                int iterations = kConsolePasswordIterations);

// False for a wrong password and for a stored text that is not of the form above.
bool CheckConsolePassword(std::string_view stored, std::string_view password);

// The bytes of a strong random token as lower-case hex (session and CSRF tokens).
std::string RandomToken(size_t bytes = 32);

// Compares without leaking where the texts differ through the time taken.
bool SameSecret(std::string_view a, std::string_view b);

}  // namespace vtx
