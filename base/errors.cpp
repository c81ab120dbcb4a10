#include "base/errors.h"

#include <cstring>

namespace vtx {

std::string SystemErrorText(int error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return text ? text : "errno " + std::to_string(error);
}

void RaiseOSError(int error, const std::string& text) {
  std::string message = text;
  if (!message.empty() && message.back() != ' ') message += ' ';
  throw EOSError(error, message + "Powód: " + SystemErrorText(error));
}

}  // namespace vtx
