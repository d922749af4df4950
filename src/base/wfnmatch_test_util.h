// Tests only: what the pattern tests and the fuzz target need to ask the C library's matcher.
#pragma once

#include <fnmatch.h>

#include <string>

#include "base/wfnmatch.h"

namespace wfnmatch_test {

// ASCII text as UTF-16.
inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The C library's flags for these.
inline int CFlags(int flags) {
  int c = 0;
  if (flags & WFNM_NOESCAPE) c |= FNM_NOESCAPE;
  if (flags & WFNM_PATHNAME) c |= FNM_PATHNAME;
  if (flags & WFNM_PERIOD) c |= FNM_PERIOD;
  if (flags & WFNM_LEADING_DIR) c |= FNM_LEADING_DIR;
  if (flags & WFNM_CASEFOLD) c |= FNM_CASEFOLD;
  return c;
}

}  // namespace wfnmatch_test
