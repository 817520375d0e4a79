// The keyboard through DOS console input without echo (interrupt 21h, 08h).
//
// One byte from handle 0 per call. When handle 0 is a terminal it is put in raw
// mode for the read only. The escape sequences that terminals send for function
// and cursor keys arrive as DOS delivers extended keys: a 0, then the scan code
// at the next call (F1 gives 0, 59). Ctrl-C acts as the break key. At the end of
// input the call yields 'N', a key that is not C, so that an unattended run
// whose input is exhausted ends instead of waiting forever.
#pragma once

#include <cstdint>

namespace platform {

uint8_t DosConsoleInputNoEcho();

}  // namespace platform
