// Registry writers of VemtoSentrelInfo: one DWORD value, the deletion of one value, and the
// deletion of a key with everything below it. Results: 0 on success, -1 on a failure the
// operation reports itself (logged as a warning), or the code of a UException caught inside.
#pragma once

#include "platform/windows.h"

// Writes the value as REG_DWORD, creating the key when it is missing. A UException raised inside
// goes on to the caller once the key is closed.
int AddRegistryDWORDValueW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName, DWORD dwValue);

// Deletes the value; a value that is not there is a failure (-1). A UException raised inside goes
// on to the caller once the key is closed.
int DelRegistryValueW(HKEY hRootKey, LPCWSTR lpSubKey, LPCWSTR lpValueName);

// Deletes root\subkey and its subkeys, leaves first, in the 32-bit view. Never throws. A subkey
// that cannot be deleted stops the walk: the result is -1 and the key itself stays.
int DeleteRegistryNode(HKEY hRootKey, LPCWSTR lpSubKey);
