/*
 * Reads settings from the environment and ends the program on an unreadable one.
 */
#include "platform/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void BadSetting(const char* name, const char* value) {
  std::string line = std::string(name) + ": cannot read \"" + value + "\"\r\n";
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
  // Skips exit handlers and stream flushing; the message went out unbuffered.
  _exit(kBadSettingCode);
}

}  // namespace platform
