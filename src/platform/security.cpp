#include "platform/security.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/sync.h"

namespace {

// The binary SID layout: revision, count, 48-bit authority (big-endian), sub-authorities.
struct Sid {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[8];
};

std::string SidText(const Sid* sid) {
  uint64_t authority = 0;
  for (BYTE b : sid->IdentifierAuthority.Value) authority = (authority << 8) | b;
  std::string text = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) text += "-" + std::to_string(sid->SubAuthority[i]);
  return text;
}

// A process token: the account the process runs as when it was opened.
class TokenObject : public vemto_platform::KernelObject {
 public:
  explicit TokenObject(uid_t uid) : uid_(uid) {}
  bool Waitable() const override { return false; }
  bool IsSignalled(DWORD) override { return false; }
  int WaitFd() const override { return -1; }
  uid_t uid() const { return uid_; }

 private:
  uid_t uid_;
};

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* pSid) {
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount == 0 || nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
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

PVOID FreeSid(PSID pSid) {
  free(pSid);
  return nullptr;
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (!SidToCheck || !IsMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (TokenHandle) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  const auto* sid = static_cast<const Sid*>(SidToCheck);
  if (sid->Revision != 1 || sid->SubAuthorityCount == 0 || sid->SubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *IsMember = SidText(sid) == vemto_platform::SidFromUid(vemto_platform::ThreadAccountUid());
  return TRUE;
}

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD, HANDLE* TokenHandle) {
  if (!TokenHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *TokenHandle = nullptr;
  if (ProcessHandle != GetCurrentProcess()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  HANDLE h = vemto_platform::NewHandle(std::make_shared<TokenObject>(geteuid()));
  if (!h) return FALSE;
  *TokenHandle = h;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, DWORD* ReturnLength) {
  auto object = vemto_platform::KernelObjects().Find(TokenHandle);
  auto* token = dynamic_cast<TokenObject*>(object.get());
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (TokenInformationClass != TokenIntegrityLevel || !ReturnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The label, then its SID of one sub-authority.
  const size_t sidAt = (sizeof(TOKEN_MANDATORY_LABEL) + alignof(DWORD) - 1) / alignof(DWORD) * alignof(DWORD);
  const DWORD size = static_cast<DWORD>(sidAt + offsetof(Sid, SubAuthority) + sizeof(DWORD));
  *ReturnLength = size;
  if (!TokenInformation || TokenInformationLength < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memset(TokenInformation, 0, size);
  auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(TokenInformation);
  auto* sid = reinterpret_cast<Sid*>(static_cast<BYTE*>(TokenInformation) + sidAt);
  sid->Revision = 1;
  sid->SubAuthorityCount = 1;
  sid->IdentifierAuthority = SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY;
  sid->SubAuthority[0] = token->uid() == 0 ? SECURITY_MANDATORY_SYSTEM_RID : SECURITY_MANDATORY_MEDIUM_RID;
  label->Label.Sid = sid;
  label->Label.Attributes = SE_GROUP_INTEGRITY;
  return TRUE;
}

PUCHAR GetSidSubAuthorityCount(PSID pSid) {
  SetLastError(ERROR_SUCCESS);
  return &static_cast<Sid*>(pSid)->SubAuthorityCount;
}

PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  SetLastError(ERROR_SUCCESS);
  return &static_cast<Sid*>(pSid)->SubAuthority[nSubAuthority];
}
