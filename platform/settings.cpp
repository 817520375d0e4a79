/*
 * Looks settings up in the environment, taking an empty value as unset, and ends the process with
 * _exit, which runs no exit handlers or destructors.
 */
#include "platform/settings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/stderr_lines.h"

namespace platform {

const char* Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void BadSetting(const char* name, const char* value) {
  WriteStderrLine(LinePriority::kFailure, std::string(name) + ": cannot read \"" + value + "\"");
  _exit(kBadSettingCode);
}

}  // namespace platform
