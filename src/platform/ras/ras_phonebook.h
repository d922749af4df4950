// The phonebook's codec between an entry record and the keys of its section.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ras.h"

namespace vemto_platform {

typedef std::vector<std::pair<std::u16string, std::u16string>> PhonebookKeys;

// The record the keys describe: zeroed, dwSize set, each field filled from its key (the first of
// that name, in any case); a field whose key is missing or does not read stays zero.
void EntryFromKeys(const PhonebookKeys& keys, RASENTRYW* entry);
// The keys of every field but dwSize; false when a text does not end inside its array or holds a
// line break.
bool KeysFromEntry(const RASENTRYW& entry, PhonebookKeys* keys);

}  // namespace vemto_platform
