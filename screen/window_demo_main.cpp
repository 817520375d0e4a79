// window_demo: a small program of the screen library for trying the message
// windows on a real terminal.
//
// It paints a screen of numbered rows, raises a failure report (shown in a
// message window over the rows), and after a C writes "Continued after the
// first report.", waits for a key so that the restored screen can be seen,
// and raises a second report. An abort at either question ends
// the program with exit code 0, as every abort does; answering C to both ends
// it with exit code 2, so a caller can tell the two apart.
#include <cstdio>

#include "errors/keys.h"
#include "errors/report_error.h"
#include "errors/termination.h"
#include "platform/dos_process.h"
#include "platform/standard_handles.h"
#include "screen/screen_output.h"
#include "screen/window_prims.h"
#include "storage/dos_storage.h"

int main(int argc, char** argv) {
  platform::OpenStandardHandles();
  platform::SetCommandLine(argc, argv);
  InitDosStorage();
  StartWindowPrims();
  ClearRegion(1, 1, ScreenColumns(), ScreenRows());
  for (uint16_t row = 1; row <= 20; ++row) {
    char line[81];
    std::snprintf(line, sizeof line, "Row %02u of the screen under the window %.40s", row,
                  "..........................................");
    WriteAt(1, row, line);
  }
  ReportError(ConstStr("The first report of window_demo"));
  WriteAt(1, 22, "Continued after the first report. Press a key.");
  ReadKey(AnyKey);
  ReportError(ConstStr("The second report of window_demo"));
  WriteAt(1, 23, "Continued after the second report.");
  Halt(2);
}
