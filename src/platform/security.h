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

// Process tokens. A process's token holds its effective account; its integrity level is the
// system level for LocalSystem (uid 0) and the medium level for every other account.
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u

#define SECURITY_MANDATORY_LABEL_AUTHORITY \
  { { 0, 0, 0, 0, 0, 16 } }
#define SECURITY_MANDATORY_LOW_RID 0x00001000u
#define SECURITY_MANDATORY_MEDIUM_RID 0x00002000u
#define SECURITY_MANDATORY_HIGH_RID 0x00003000u
#define SECURITY_MANDATORY_SYSTEM_RID 0x00004000u

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenIntegrityLevel = 25 } TOKEN_INFORMATION_CLASS;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;

#define SE_GROUP_INTEGRITY 0x00000020u

// ProcessHandle: GetCurrentProcess() only (others: ERROR_ACCESS_DENIED). Closed with CloseHandle.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, HANDLE* TokenHandle);
// TokenIntegrityLevel: a TOKEN_MANDATORY_LABEL followed by its SID (S-1-16-<level>); other
// classes fail with ERROR_INVALID_PARAMETER. A buffer too small: ERROR_INSUFFICIENT_BUFFER and the
// size in *ReturnLength.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, DWORD* ReturnLength);
PUCHAR GetSidSubAuthorityCount(PSID pSid);
PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
