// ndx: shows, checks, creates, packs and rebuilds message stores.
#include "tools/ndx_commands.h"

int main(int argc, char** argv) { return RunNdx(argc, argv); }
