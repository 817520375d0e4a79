// read_line_demo: a small program of the text streams for reading lines on a
// real terminal.
//
// It reads lines from standard input with ReadStr and writes each back in
// brackets, so that a caller can see where every line ended and how many
// lines were read. It stops after the line "end", at most after 100 lines.
#include "platform/dos_process.h"
#include "storage/dos_storage.h"
#include "text/strings.h"
#include "text/text_streams.h"

int main(int argc, char** argv) {
  platform::SetCommandLine(argc, argv);
  InitDosStorage();
  StartTextStreams();
  for (int i = 0; i < 100; ++i) {
    char line[256];
    ReadStr(0, line);
    char shown[260] = "[";
    Append(shown, line);
    Append(shown, "]");
    WriteLn(1, shown);
    if (EqualStr(line, "end")) break;
  }
  return 0;
}
