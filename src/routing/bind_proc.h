// Binding a procedure of a run-time library to a pointer of its own type.
#pragma once

#include <cstring>

#include "platform/module.h"

// *slot = the procedure `name` of `library`, or null when the library lacks it.
template <typename F>
void BindProc(HMODULE library, const char* name, F* slot) {
  const FARPROC proc = GetProcAddress(library, name);
  static_assert(sizeof(F) == sizeof proc, "function pointers of one size");
  memcpy(slot, &proc, sizeof proc);
}
