/*
 * Provides Windows-style SID calls on top of the platform's accounts. AllocateAndInitializeSid
 * fills a heap Sid, which FreeSid releases. CheckTokenMembership renders the SID as text and
 * compares it with the SID built from the calling thread's account uid. Failures return FALSE and
 * set the last error.
 */
#include "platform/security.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/accounts.h"
#include "platform/errors.h"

namespace {

// The binary SID layout: revision, count, 48-bit authority (big-endian), sub-authorities.
struct Sid {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[8];
};

// The six authority bytes are read big-endian. An authority ending in 5, with sub-authorities 32
// and 544, gives "S-1-5-32-544".
std::string SidText(const Sid* sid) {
  uint64_t authority = 0;
  for (BYTE b : sid->IdentifierAuthority.Value) authority = (authority << 8) | b;
  std::string text = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) text += "-" + std::to_string(sid->SubAuthority[i]);
  return text;
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* pSid) {
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // calloc zeroes the sub-authority slots past the count; the memory is released by FreeSid.
  auto* sid = static_cast<Sid*>(calloc(1, sizeof(Sid)));
  if (!sid) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  sid->Revision = 1;
  sid->SubAuthorityCount = nSubAuthorityCount;
  sid->IdentifierAuthority = *pIdentifierAuthority;
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  memcpy(sid->SubAuthority, subs, sizeof(DWORD) * nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

// Always returns null.
PVOID FreeSid(PSID pSid) {
  free(pSid);
  return nullptr;
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (!SidToCheck || !IsMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only a null handle, meaning the calling thread, is handled.
  if (TokenHandle) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  const auto* sid = static_cast<const Sid*>(SidToCheck);
  // The header is checked before SidText reads the SubAuthorityCount entries.
  if (sid->Revision != 1 || sid->SubAuthorityCount == 0 || sid->SubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *IsMember = SidText(sid) == vemto_platform::SidFromUid(vemto_platform::ThreadAccountUid());
  return TRUE;
}
