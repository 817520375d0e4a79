#include "errors/keys.h"

#include "platform/keyboard.h"

namespace {

// DOS delivers an extended key as a 0 followed by its scan code.
constexpr uint16_t kExtended = 256;

bool started = false;

}  // namespace

KeySet AnyKey{};
KeySet YesNoKeys{};

uint16_t (*ReadKey)(const KeySet& allowed) = DosReadKey;

// Keys outside the allowed set are swallowed without a sign.
uint16_t DosReadKey(const KeySet& allowed) {
  for (;;) {
    uint16_t code = platform::DosConsoleInputNoEcho();
    if (code == 0) code = kExtended + platform::DosConsoleInputNoEcho();
    if (InSet(code, allowed)) return code;
  }
}

uint16_t Cap(uint16_t code) {
  if (code >= 'a' && code <= 'z') return code - ('a' - 'A');
  return code;
}

void StartKeys() {
  if (started) return;
  started = true;
  StartSetTexts();
  ClearSet(AnyKey);
  AppendSet("{0..400}", AnyKey);
  ClearSet(YesNoKeys);
  AppendSet("{'y', 'Y', 'n', 'N'}", YesNoKeys);
  ReadKey = DosReadKey;
}
