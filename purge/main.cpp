// BOXSWEEP: purges old mail from the network mail directory.
#include "purge/boxsweep.h"

int main(int argc, char** argv) { RunBoxSweep(argc, argv); }
