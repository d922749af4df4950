/*
 * Splits a registry key name into one of four roots and the path below it, and joins them back in
 * the long form. SplitKeyName folds the case of the part before the first "\" and matches it
 * against both forms in kRoots, storing the long name; JoinKeyName builds from that name, so a
 * short form read in comes back long.
 */
#include "platform/tools/reg/reg_names.h"

#include "platform/utf.h"

namespace vemto_reg {

namespace {

struct RootName {
  HKEY handle;
  const char16_t* name;
  const char16_t* shortName;
};

const RootName kRoots[] = {
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE", u"HKLM"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER", u"HKCU"},
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT", u"HKCR"},
    {HKEY_USERS, u"HKEY_USERS", u"HKU"},
};

}  // namespace

bool SplitKeyName(const std::u16string& name, RootKey* root, std::u16string* sub) {
  const size_t slash = name.find(u'\\');
  const std::u16string first = vemto_platform::FoldCase(name.substr(0, slash));
  for (const RootName& r : kRoots) {
    if (first != r.name && first != r.shortName) continue;
    root->handle = r.handle;
    root->name = r.name;
    *sub = slash == std::u16string::npos ? std::u16string() : name.substr(slash + 1);
    while (!sub->empty() && sub->back() == u'\\') sub->pop_back();
    return true;
  }
  return false;
}

std::u16string JoinKeyName(const RootKey& root, const std::u16string& sub) {
  std::u16string name(root.name);
  if (!sub.empty()) name += u"\\" + sub;
  return name;
}

}  // namespace vemto_reg
