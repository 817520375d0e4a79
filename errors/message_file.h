// Keyed failure reports, explained from the message file "talverin.msg".
//
// Modules whose failures a user may need explained (chiefly the indexed record
// files) report a short key such as "Mem" or "NdxDam"; the explanation is the
// key's entry in the message file, shown in a message window with the
// continue-or-abort question. The file is a text of CR LF lines (LF line
// ends, as an editor on this system writes them, are read alike): an entry
// begins with a line that starts with the key and a colon, and goes on with
// every following line that holds no colon. Keys are compared byte for byte.
// When the file cannot be loaded or lacks the key, the key is reported through
// ReportError with the reason, so a failure is never silent.
//
// The file is loaded at the first report and kept for the rest of the run; a
// load that fails is tried again at the next report.
#pragma once

#include "text/strings.h"

// The name looked for: as named (the current directory), then in the
// program's own directory, then along "PATH".
inline constexpr char kMessageFileName[] = "talverin.msg";

// Reports the failure named by key (with or without its colon); returns only
// when the user chooses to continue.
void ReportKey(ConstStr key);

// Sets the message list to nil. Runs once.
void StartMessageFile();
// For tests: releases the loaded message list, so the next report loads the
// file again.
void DropMessageFile();
