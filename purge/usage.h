// What boxsweep says about itself: the usage text of --help and the version
// line of --version. Both go to standard output before anything is started,
// opened or loaded.
#pragma once

void WriteUsage();
void WriteVersion();
