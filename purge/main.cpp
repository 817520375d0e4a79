// BOXSWEEP: purges old mail from the network mail directory.
#include "platform/standard_handles.h"
#include "purge/boxsweep.h"

int main(int argc, char** argv) {
  platform::OpenStandardHandles();
  RunBoxSweep(argc, argv);
}
