// ndx: shows, checks, creates, packs and rebuilds message stores.
#include "platform/standard_handles.h"
#include "tools/ndx_commands.h"

int main(int argc, char** argv) {
  platform::OpenStandardHandles();
  return RunNdx(argc, argv);
}
