// Security identifiers and token membership. A thread's token holds one SID: its account's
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
