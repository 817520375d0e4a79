/*
 * Copies a name for DOS, checking length first so refusal leaves area untouched.
 */
#include "dos/name_area.h"

#include <algorithm>

bool ToNameArea(ConstStr name, NameArea area) {
  uint16_t n = Length(name);
  if (n >= kNameArea) return false;
  std::copy_n(name.begin(), n, area.begin());
  area[n] = '\0';
  return true;
}
