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

// ---- access tokens -----------------------------------------------------------------------------
// A process's token is its account and its privileges. Privileges are the process's Linux
// capabilities: SeDebugPrivilege is CAP_SYS_PTRACE (reading other accounts' processes), held when
// in the permitted set, enabled when in the effective set. Linux keeps capabilities per thread:
// enabling one raises it for the calling thread and the threads it starts afterwards.
typedef struct _LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
} LUID_AND_ATTRIBUTES, *PLUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

// A token's integrity level: the system level for LocalSystem (uid 0), the medium level for every
// other account.
#define TOKEN_QUERY_SOURCE 0x0010u

#define SECURITY_MANDATORY_LABEL_AUTHORITY \
  { { 0, 0, 0, 0, 0, 16 } }
#define SECURITY_MANDATORY_LOW_RID 0x00001000u
#define SECURITY_MANDATORY_MEDIUM_RID 0x00002000u
#define SECURITY_MANDATORY_HIGH_RID 0x00003000u
#define SECURITY_MANDATORY_SYSTEM_RID 0x00004000u

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1, TokenIntegrityLevel = 25 } TOKEN_INFORMATION_CLASS;

typedef struct _TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
} TOKEN_MANDATORY_LABEL, *PTOKEN_MANDATORY_LABEL;

#define SE_GROUP_INTEGRITY 0x00000020u

#define TOKEN_QUERY 0x0008u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_DEBUG_NAME u"SeDebugPrivilege"
#define ERROR_NOT_ALL_ASSIGNED 1300L
#define ERROR_NO_SUCH_PRIVILEGE 1313L

// The token of this process (GetCurrentProcess(); other processes: ERROR_ACCESS_DENIED), closed
// with CloseHandle. The account is the process's own, whatever the calling thread impersonates.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// lpSystemName null or empty (this computer); names other than SE_DEBUG_NAME give
// ERROR_NO_SUCH_PRIVILEGE.
BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// Needs TOKEN_ADJUST_PRIVILEGES. TRUE also when a privilege the token does not hold was asked
// for: the last error is then ERROR_NOT_ALL_ASSIGNED (else ERROR_SUCCESS). PreviousState must be
// null.
BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);
// Needs TOKEN_QUERY. TokenUser: a TOKEN_USER whose SID follows it in the buffer;
// TokenIntegrityLevel: a TOKEN_MANDATORY_LABEL followed by its SID (S-1-16-<level>); other classes
// fail with ERROR_INVALID_PARAMETER. A buffer too small gives ERROR_INSUFFICIENT_BUFFER with the
// size needed in *ReturnLength.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength);
PUCHAR GetSidSubAuthorityCount(PSID pSid);
PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority);
// The SID's text form ("S-1-5-18"), freed with LocalFree.
BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);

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
// The SID of "S-R-A-S1-..." (1 to 8 sub-authorities, decimal numbers), allocated with LocalAlloc;
// any other text is ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
