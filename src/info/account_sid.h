// Account names and security identifiers (SIDs) of this machine, for the tool: the string SID of
// the service's account (its user hive under HKEY_USERS holds the stored credentials) and the
// name of the local system account. Every function logs its failures and reports them by its
// result; none throws.
#pragma once

#include "base/cstring.h"
#include "platform/windows.h"

// The account's SID, allocated from the process heap (HeapFree) and owned by the caller: 0, or -1
// with *sid null.
int GetSidByAccountName(LPCWSTR accountName, PSID* sid, SID_NAME_USE* accountType);

// The account's string SID copied into buffer (*size characters): 0; 87 for a null buffer; 122
// with *size set to the characters needed (terminator included) when the buffer is too small.
// An account that does not resolve is 0 too, with the buffer untouched: callers tell it by an
// empty text.
int GetStringSidByAccountName(LPCWSTR accountName, LPWSTR buffer, LPDWORD size, SID_NAME_USE* accountType);

// The string SID of domain\account (account alone when the domain is empty); empty when it
// cannot be had.
CString GetSidByAccountName(const CString& domain, const CString& account, SID_NAME_USE* accountType);

// The domain and name of a string SID: 0, or -1 with both emptied and the type SidTypeUnknown.
int GetAccountNameBySid(const CString& sid, CString& domain, CString& name, SID_NAME_USE* accountType);

// "domain\name" of LocalSystem (S-1-5-18) as the account database spells it, kept after the first
// successful look-up; empty when the look-up fails.
CString GetLocalSystemAccountName();
