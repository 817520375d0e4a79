// Test support for the file services: each test runs in a fresh temporary
// directory that is also the current directory (the platform's fixture), with
// the file services started.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dos/file_handles.h"
#include "dos/files.h"
#include "platform/test_support.h"
#include "storage/dos_storage.h"

class DosDirTest : public platform::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    InitDosStorage();
    StartFiles();
    StartFileHandles();
  }

  // The current directory as CurrentDir reports it: "\tmp\plat.x1".
  std::string DosCurrentDir() { return DosName().substr(2); }

  uint16_t Open(const std::string& name) {
    uint16_t handle = 0;
    EXPECT_EQ(OpenFile(handle, name), 0) << name;
    return handle;
  }
};
