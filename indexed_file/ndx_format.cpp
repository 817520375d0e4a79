/*
 * Resolves a handle to its descriptor, testing for nil before calling HandleAddress.
 */
#include "indexed_file/ndx_format.h"

NdxDescriptor* NdxAddress(NdxFile f) {
  if (IsNilHandle(f)) return nullptr;
  return static_cast<NdxDescriptor*>(HandleAddress(f));
}
