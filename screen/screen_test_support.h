// Test support for the screen folder: a fixture that starts the screen output
// on a chosen BIOS mode and "VideoMethod", with no terminal to draw on, and
// reads the cells of video memory and of the ShadowBuffer.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "errors/keys.h"
#include "platform/dos_process.h"
#include "platform/video.h"
#include "screen/screen_output.h"
#include "storage/dos_storage.h"

// The BIOS cursor: position in DH, DL and shape in CH, CL.
inline platform::VideoRegisters BiosCursor() {
  platform::VideoRegisters r;
  r.ah = 0x03;
  platform::VideoBios(r);
  return r;
}

class ScreenTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    InitDosStorage();
    platform::SetVideoTerminal(-1);
  }

  void TearDown() override { Start(3); }

  // Starts the screen output afresh on a new BIOS mode; method nullptr leaves
  // "VideoMethod" unset.
  static void Start(uint8_t mode, const char* method = nullptr) {
    if (method != nullptr) {
      setenv("VideoMethod", method, 1);
    } else {
      unsetenv("VideoMethod");
    }
    platform::RefreshEnvironment();
    platform::SetVideoMode(mode);
    RestartScreenOutput();
    StartScreenOutput();
  }

  // Video memory of the mode in use.
  static uint8_t* Video() {
    platform::VideoRegisters r;
    r.ah = 0x0F;
    platform::VideoBios(r);
    return platform::VideoMemory(r.al == 7 ? 0xB000 : 0xB800);
  }
  static uint32_t Cell(uint16_t column, uint16_t row) {
    return (static_cast<uint32_t>(row - 1) * platform::BiosDataWord(0x4A) + column - 1) * 2;
  }
  static uint8_t CharAt(uint16_t column, uint16_t row) { return Video()[Cell(column, row)]; }
  static uint8_t AttrAt(uint16_t column, uint16_t row) { return Video()[Cell(column, row) + 1]; }
  // n characters of video memory from column, row on.
  static std::string Text(uint16_t column, uint16_t row, uint16_t n) {
    std::string s;
    for (uint16_t i = 0; i < n; ++i) s += static_cast<char>(CharAt(column + i, row));
    return s;
  }
  // The whole screen's bytes.
  static std::string Screen() {
    return std::string(reinterpret_cast<const char*>(Video()), 80 * 25 * 2);
  }
  static std::string ShadowText(uint16_t column, uint16_t row, uint16_t n) {
    if (IsNilHandle(ShadowBuffer)) return "";
    auto* cells = static_cast<const uint8_t*>(Lock(ShadowBuffer));
    std::string s;
    for (uint16_t i = 0; i < n; ++i) s += static_cast<char>(cells[Cell(column + i, row)]);
    Unlock(ShadowBuffer);
    return s;
  }
  // Fills the screen's cells directly with a pattern of letters.
  static void Paint() {
    uint8_t* v = Video();
    for (int i = 0; i < 80 * 25; ++i) {
      v[2 * i] = static_cast<uint8_t>('a' + i % 26);
      v[2 * i + 1] = static_cast<uint8_t>(0x10 + i % 7);
    }
  }
};

// Answers ReadKey with the keys given, one per call, and records what the
// screen showed at each call (a window is up then). Puts the previous ReadKey
// back at the end.
class ScriptedKeys {
 public:
  explicit ScriptedKeys(std::vector<uint16_t> keys) : previous_(ReadKey) {
    keys_ = std::move(keys);
    screens_.clear();
    cursor_shapes_.clear();
    ReadKey = &Next;
  }
  ~ScriptedKeys() { ReadKey = previous_; }
  ScriptedKeys(const ScriptedKeys&) = delete;
  ScriptedKeys& operator=(const ScriptedKeys&) = delete;

  // The screen's bytes at each key read, oldest first.
  const std::vector<std::string>& screens() const { return screens_; }
  // The BIOS cursor start line at each key read.
  const std::vector<uint8_t>& cursor_shapes() const { return cursor_shapes_; }
  // The character at column, row of the screen at key read i.
  uint8_t CharAt(size_t i, uint16_t column, uint16_t row) const {
    return static_cast<uint8_t>(screens_.at(i)[ScreenTest::Cell(column, row)]);
  }
  std::string Text(size_t i, uint16_t column, uint16_t row, uint16_t n) const {
    return EveryOther(screens_.at(i).substr(ScreenTest::Cell(column, row), 2u * n));
  }

 private:
  static std::string EveryOther(const std::string& cells) {
    std::string s;
    for (size_t k = 0; k < cells.size(); k += 2) s += cells[k];
    return s;
  }
  static uint16_t Next(const KeySet&) {
    screens_.push_back(ScreenTest::Screen());
    platform::VideoRegisters r;
    r.ah = 0x03;
    platform::VideoBios(r);
    cursor_shapes_.push_back(r.ch);
    if (keys_.empty()) return 'x';
    uint16_t key = keys_.front();
    keys_.erase(keys_.begin());
    return key;
  }

  uint16_t (*previous_)(const KeySet&);
  static inline std::vector<uint16_t> keys_;
  static inline std::vector<std::string> screens_;
  static inline std::vector<uint8_t> cursor_shapes_;
};
