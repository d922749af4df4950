// Shell-pattern matching of wide texts (proxy bypass lists, DNS-suffix rules, script tests).
#pragma once

#include "platform/types.h"

enum : int {
  WFNM_NOESCAPE = 1,     // "\" is an ordinary pattern character
  WFNM_PATHNAME = 2,     // "/" only matches "/"
  WFNM_PERIOD = 4,       // a leading "." (and with WFNM_PATHNAME one after "/") only matches "."
  WFNM_LEADING_DIR = 8,  // the pattern may be followed by "/" and anything
  WFNM_CASEFOLD = 16,    // A to Z compare as a to z
};

// 0 when the string matches the pattern, 1 when it does not.
int wfnmatch(const WCHAR* pattern, const WCHAR* string, int flags);
