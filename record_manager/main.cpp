// recmgr: the record manager of the mail system (see record_manager/utility/cli.h).
#include "platform/standard_handles.h"
#include "record_manager/utility/cli.h"

int main(int argc, char** argv) {
  platform::OpenStandardHandles();
  return recmgr::RecmgrMain(argc, argv);
}
