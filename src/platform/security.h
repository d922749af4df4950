// Security identifiers, account look-ups and token membership. A thread's token holds one SID: its account's
// (platform/accounts.h: LocalSystem is S-1-5-18, other accounts have SIDs derived from their uid);
// no groups are kept, so a membership test is true only for that account's own SID.
#pragma once

#include "platform/types.h"

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef void* PSID;

#define SECURITY_NT_AUTHORITY \
  { { 0, 0, 0, 0, 0, 5 } }
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u

// A SID of 1 to 8 sub-authorities, freed with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid);
PVOID FreeSid(PSID pSid);  // null
// TokenHandle null: the calling thread's account (impersonated or the process's own); other
// tokens are not provided (ERROR_CALL_NOT_IMPLEMENTED).
BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);

// ---- accounts and their SIDs ------------------------------------------------------------------
// Accounts of this machine only (platform/accounts.h): LocalSystem is "NT AUTHORITY\SYSTEM"
// (S-1-5-18, a well-known group), every user of the host is "<computer>\<user>" (a user). A
// name or SID that names no account here is ERROR_NONE_MAPPED; a system name other than null
// or empty is ERROR_CALL_NOT_IMPLEMENTED.
typedef enum _SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession
} SID_NAME_USE, *PSID_NAME_USE;

// Buffers too small (a null buffer with a size of 0 included): ERROR_INSUFFICIENT_BUFFER, with
// the sizes needed (bytes of the SID; characters of the domain, terminator included). On
// success the domain size is its length without the terminator.
BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
// As LookupAccountNameW, for the name and the domain (characters, terminator included).
BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName, LPWSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse);
// "S-1-5-18" and the like, allocated with LocalAlloc. A malformed SID is ERROR_INVALID_SID.
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
// The SID of "S-R-A-S1-..." (1 to 8 sub-authorities, decimal numbers), allocated with LocalAlloc;
// any other text is ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
