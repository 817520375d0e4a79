// recmgr: the record manager of the mail system (see record_manager/cli.h).
#include "record_manager/cli.h"

int main(int argc, char** argv) { return recmgr::RecmgrMain(argc, argv); }
