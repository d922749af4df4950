// Key names as the registry tools write them: a root (long or short form: HKEY_LOCAL_MACHINE or
// HKLM, HKEY_CURRENT_USER or HKCU, HKEY_CLASSES_ROOT or HKCR, HKEY_USERS or HKU, any case), then
// "\" and the path below it.
#pragma once

#include <string>

#include "platform/registry.h"

namespace vemto_reg {

struct RootKey {
  HKEY handle = nullptr;
  const char16_t* name = nullptr;  // the long form
};

// False for a name outside the four roots. *sub is the path below the root, without a
// leading or trailing "\" (empty for the root itself).
bool SplitKeyName(const std::u16string& name, RootKey* root, std::u16string* sub);

// The long form: root name, and "\" sub when sub is not empty.
std::u16string JoinKeyName(const RootKey& root, const std::u16string& sub);

}  // namespace vemto_reg
