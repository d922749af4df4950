/*
 * Implements a Windows-style security surface on Linux: binary SIDs and their text form, a token
 * for the current process, one privilege, and account look-ups. SIDs move between three forms: the
 * binary Sid struct, the "S-1-..." text, and account uids. SidText and SidFromText convert binary
 * to text and back, while the account helpers map text to uids. Tokens record the effective uid
 * and granted access when they are opened. The one privilege supported, debugging, is applied to
 * the thread's CAP_SYS_PTRACE capability. Look-ups follow the two-call size protocol: when a
 * buffer is too small, they report every size needed and fail with ERROR_INSUFFICIENT_BUFFER.
 */
#include "platform/security.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/memory.h"
#include "platform/sync.h"
#include "platform/utf.h"

namespace {

// The binary SID layout: revision, count, 48-bit authority (big-endian), sub-authorities.
struct Sid {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  // Room for eight sub-authorities, but only the first SubAuthorityCount are meaningful. Copies of
  // SidLength bytes (8 + 4n) carry just those.
  DWORD SubAuthority[8];
};

std::string SidText(const Sid* sid) {
  uint64_t authority = 0;
  // Folds the six authority bytes big-endian into one number; for example, bytes 0,0,0,0,0,5 give
  // 5, so S-1-5-18 prints as written.
  for (BYTE b : sid->IdentifierAuthority.Value) authority = (authority << 8) | b;
  std::string text = "S-" + std::to_string(sid->Revision) + "-" + std::to_string(authority);
  for (BYTE i = 0; i < sid->SubAuthorityCount; ++i) text += "-" + std::to_string(sid->SubAuthority[i]);
  return text;
}

// The binary form of a SID text; false for a text that is not one.
bool SidFromText(const std::string& text, Sid* sid) {
  // Only revision 1 is accepted, because the prefix must be exactly "S-1-".
  if (text.compare(0, 4, "S-1-") != 0) return false;
  memset(sid, 0, sizeof *sid);
  sid->Revision = 1;
  size_t pos = 4;
  bool authority = true;
  // Each field ends at the next '-' or at the end of the text. After the last field pos becomes
  // size + 1 and the loop stops. A trailing '-' leaves pos equal to size, which gives an empty
  // field and fails.
  while (pos <= text.size()) {
    const size_t end = std::min(text.find('-', pos), text.size());
    // Empty fields (as in "S-1--18") are rejected. The ten-digit limit keeps value far below
    // uint64 overflow before the range checks below.
    if (end == pos || end - pos > 10) return false;
    uint64_t value = 0;
    for (size_t i = pos; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (authority) {
      // The first field is the 48-bit authority, stored big-endian in Value[5] down to Value[0].
      // For example, 281474976710656 is one past the limit.
      if (value > 0xFFFFFFFFFFFFull) return false;
      for (int i = 5; i >= 0; --i, value >>= 8) sid->IdentifierAuthority.Value[i] = static_cast<BYTE>(value);
      authority = false;
    } else {
      // Sub-authorities must fit 32 bits, and a ninth sub-authority is rejected.
      if (value > 0xFFFFFFFFull || sid->SubAuthorityCount == 8) return false;
      sid->SubAuthority[sid->SubAuthorityCount++] = static_cast<DWORD>(value);
    }
    pos = end + 1;
  }
  // Needs an authority and at least one sub-authority, so "S-1-5" fails.
  return !authority && sid->SubAuthorityCount > 0;
}

// Checks only the header (revision and count), plus null.
bool ValidSid(const void* p) {
  const auto* sid = static_cast<const Sid*>(p);
  return sid && sid->Revision == 1 && sid->SubAuthorityCount > 0 && sid->SubAuthorityCount <= 8;
}

// ---- tokens ----------------------------------------------------------------------------------------
class TokenObject : public vemto_platform::KernelObject {
 public:
  // Holds the effective uid taken when the token was opened and the access mask that was asked
  // for; a token is never waitable.
  TokenObject(uid_t uid, DWORD access) : uid_(uid), access_(access) {}
  bool Waitable() const override { return false; }
  bool IsSignalled(DWORD) override { return false; }
  int WaitFd() const override { return -1; }
  uid_t uid() const { return uid_; }
  // Every requested bit must have been granted. For example, a token opened with only TOKEN_QUERY
  // refuses TOKEN_ADJUST_PRIVILEGES.
  bool Allows(DWORD access) const { return (access_ & access) == access; }

 private:
  const uid_t uid_;
  const DWORD access_;
};

// The only privilege LUID that LookupPrivilegeValueW hands out and AdjustTokenPrivileges acts on.
const DWORD kDebugPrivilegeLuid = 20;

// Returns null when the lookup fails, leaving the lookup's error in place, or when access is
// missing (ERROR_ACCESS_DENIED).
std::shared_ptr<TokenObject> TokenFor(HANDLE handle, DWORD access) {
  std::shared_ptr<TokenObject> token = vemto_platform::LookupHandleForCall<TokenObject>(handle);
  if (token && !token->Allows(access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token;
}

// Version 3 uses two data words, which together cover 64 capability bits; pid 0 in the header
// means the calling thread.
bool GetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool SetCaps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// Allocates a full Sid with calloc, so the unused sub-authorities are zero and FreeSid's free
// matches the allocation.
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
  // Copies only the first nSubAuthorityCount of s0 to s7; the rest stay zero.
  memcpy(sid->SubAuthority, subs, sizeof(DWORD) * nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

// Pairs with the calloc in AllocateAndInitializeSid. SIDs from ConvertStringSidToSidW come from
// LocalAlloc and are released with LocalFree instead.
PVOID FreeSid(PSID pSid) {
  free(pSid);
  return nullptr;
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (!SidToCheck || !IsMember) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only a null token, meaning the calling thread's own account, is handled.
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

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (!TokenHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (ProcessHandle != GetCurrentProcess()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The token records geteuid at this call, so later uid changes are not reflected in it.
  HANDLE h = vemto_platform::NewHandle(std::make_shared<TokenObject>(geteuid(), DesiredAccess));
  if (!h) return FALSE;
  *TokenHandle = h;
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
  if (!lpName || !lpLuid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null or empty system name both mean the local machine.
  if (lpSystemName && *lpSystemName) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  // Only the debug privilege name is known, and it is matched without regard to case.
  if (vemto_platform::FoldCase(std::u16string(lpName)) != vemto_platform::FoldCase(std::u16string(SE_DEBUG_NAME))) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  lpLuid->LowPart = kDebugPrivilegeLuid;
  lpLuid->HighPart = 0;
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState, DWORD,
                           PTOKEN_PRIVILEGES PreviousState, PDWORD) {
  // Reporting the previous state is not supported; NewState may be null only when every privilege
  // is being disabled.
  if (PreviousState || (!DisableAllPrivileges && !NewState)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!TokenFor(TokenHandle, TOKEN_ADJUST_PRIVILEGES)) return FALSE;
  __user_cap_data_struct caps[2];
  if (!GetCaps(caps)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // CAP_SYS_PTRACE is below 32, so its bit lives in data word 0.
  const uint32_t bit = 1u << CAP_SYS_PTRACE;  // in the first word
  bool allAssigned = true;
  __user_cap_data_struct wanted[2] = {caps[0], caps[1]};
  if (DisableAllPrivileges) {
    wanted[0].effective &= ~bit;
  } else {
    for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& p = NewState->Privileges[i];
      // Unknown LUIDs, or the debug LUID when the capability is not in the permitted set, are
      // skipped and only mark the result as not all assigned. Later entries for the debug LUID
      // override earlier ones.
      if (p.Luid.LowPart != kDebugPrivilegeLuid || p.Luid.HighPart != 0 || !(caps[0].permitted & bit)) {
        allAssigned = false;
        continue;
      }
      if (p.Attributes & SE_PRIVILEGE_ENABLED)
        wanted[0].effective |= bit;
      else
        wanted[0].effective &= ~bit;
    }
  }
  // capset is called only when the effective word actually changes, so a call that changes nothing
  // needs no capset.
  if (wanted[0].effective != caps[0].effective && !SetCaps(wanted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The error is set even on success, because after TRUE the caller reads GetLastError to learn
  // whether every entry was applied.
  SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass, LPVOID TokenInformation,
                         DWORD TokenInformationLength, PDWORD ReturnLength) {
  // ReturnLength is set before the buffer is checked, so a first call with no buffer learns the
  // size to allocate.
  if (!ReturnLength || (TokenInformationClass != TokenUser && TokenInformationClass != TokenIntegrityLevel)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<TokenObject> token = TokenFor(TokenHandle, TOKEN_QUERY);
  if (!token) return FALSE;
  if (TokenInformationClass == TokenIntegrityLevel) {
    // The label, then its SID of one sub-authority.
    const size_t sidAt = (sizeof(TOKEN_MANDATORY_LABEL) + alignof(DWORD) - 1) / alignof(DWORD) * alignof(DWORD);
    // Only the header and one sub-authority are counted, less than a full Sid; no field past
    // SubAuthority[0] is touched.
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
    // uid 0 gets the system level; every other uid gets medium.
    sid->SubAuthority[0] = token->uid() == 0 ? SECURITY_MANDATORY_SYSTEM_RID : SECURITY_MANDATORY_MEDIUM_RID;
    label->Label.Sid = sid;
    label->Label.Attributes = SE_GROUP_INTEGRITY;
    return TRUE;
  }
  // A TOKEN_USER followed by a full Sid. User.Sid points inside the caller's buffer, so it is
  // valid only as long as that buffer is.
  const DWORD needed = static_cast<DWORD>(sizeof(TOKEN_USER) + sizeof(Sid));
  *ReturnLength = needed;
  if (!TokenInformation || TokenInformationLength < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(TokenInformation);
  auto* sid = reinterpret_cast<Sid*>(static_cast<BYTE*>(TokenInformation) + sizeof(TOKEN_USER));
  // The uid's SID text is parsed back into binary; text that does not parse fails with
  // ERROR_INVALID_PARAMETER.
  if (!SidFromText(vemto_platform::SidFromUid(token->uid()), sid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return TRUE;
}

PUCHAR GetSidSubAuthorityCount(PSID pSid) {
  SetLastError(ERROR_SUCCESS);
  // The pointer is the only result, so the last error is cleared explicitly; writing through it
  // changes the caller's SID.
  return &static_cast<Sid*>(pSid)->SubAuthorityCount;
}

PDWORD GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
  SetLastError(ERROR_SUCCESS);
  return &static_cast<Sid*>(pSid)->SubAuthority[nSubAuthority];
}

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (!Sid || !StringSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ValidSid(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const std::u16string text = vemto_platform::Utf8ToUtf16(SidText(static_cast<const ::Sid*>(Sid)).c_str());
  // The caller releases the string with LocalFree.
  auto* out = static_cast<LPWSTR>(LocalAlloc(0, (text.size() + 1) * sizeof(WCHAR)));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  *StringSid = out;
  return TRUE;
}

// ---- accounts and their SIDs ------------------------------------------------------------------

namespace {

// Eight header bytes (revision, count, six authority bytes) plus four per sub-authority; for
// example, S-1-5-18 takes 8 + 4 = 12.
DWORD SidLength(const Sid* sid) { return 8u + 4u * sid->SubAuthorityCount; }

bool IsLocalSystemName(LPCWSTR lpSystemName) { return !lpSystemName || !*lpSystemName; }

// The account's domain, name and kind as the look-ups report them.
struct AccountNames {
  std::u16string domain;
  std::u16string name;
  SID_NAME_USE use;
};

// Splits the "domain\name" text from AccountNameFromUid at the first backslash. uid 0 is reported
// as a well-known group and every other uid as a user.
bool NamesOfUid(uid_t uid, AccountNames* out) {
  const std::u16string full = vemto_platform::AccountNameFromUid(uid);
  const size_t slash = full.find(u'\\');
  if (slash == std::u16string::npos) return false;  // a uid without a user
  out->domain = full.substr(0, slash);
  out->name = full.substr(slash + 1);
  out->use = uid == 0 ? SidTypeWellKnownGroup : SidTypeUser;
  return true;
}

// Copies the text with its terminator when it fits in *cch characters; otherwise *cch becomes
// the size needed. True when it was copied.
bool PutText(const std::u16string& text, LPWSTR buffer, LPDWORD cch) {
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  if (!buffer || *cch < needed) {
    *cch = needed;
    return false;
  }
  memcpy(buffer, text.c_str(), needed * sizeof(WCHAR));
  return true;
}

}  // namespace

BOOL LookupAccountNameW(LPCWSTR lpSystemName, LPCWSTR lpAccountName, PSID Sid, LPDWORD cbSid,
                        LPWSTR ReferencedDomainName, LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!lpAccountName || !cbSid || !cchReferencedDomainName || !peUse) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsLocalSystemName(lpSystemName)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  uid_t uid = 0;
  AccountNames names;
  ::Sid sid{};
  // Name to uid, uid to canonical names, uid to SID: a failure at any step is reported as
  // ERROR_NONE_MAPPED.
  if (!vemto_platform::UidFromAccountName(lpAccountName, &uid) || !NamesOfUid(uid, &names) ||
      !SidFromText(vemto_platform::SidFromUid(uid), &sid)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const DWORD sidBytes = SidLength(&sid);
  const bool sidFits = Sid && *cbSid >= sidBytes;
  const DWORD domainRoom = *cchReferencedDomainName;
  const bool domainFits = ReferencedDomainName && domainRoom >= names.domain.size() + 1;
  // Both sizes are written whenever either buffer is short, so one retry is enough; for SYSTEM
  // these are 12 bytes and 13 characters.
  if (!sidFits || !domainFits) {
    *cbSid = sidBytes;
    *cchReferencedDomainName = static_cast<DWORD>(names.domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(Sid, &sid, sidBytes);
  *cbSid = sidBytes;
  // Cannot fail here because domainFits was already checked. The count is then set to the length
  // without the terminator.
  PutText(names.domain, ReferencedDomainName, cchReferencedDomainName);
  *cchReferencedDomainName = static_cast<DWORD>(names.domain.size());
  *peUse = names.use;
  return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName, LPWSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!ValidSid(Sid) || !cchName || !cchReferencedDomainName || !peUse) {
    // A null Sid is ERROR_INVALID_PARAMETER and a malformed one is ERROR_INVALID_SID; a valid SID
    // with another null pointer is ERROR_INVALID_PARAMETER.
    SetLastError(ValidSid(Sid) || !Sid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
    return FALSE;
  }
  if (!IsLocalSystemName(lpSystemName)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  uid_t uid = 0;
  AccountNames names;
  // The SID is printed as text and mapped to a uid; a SID that maps to no uid gives
  // ERROR_NONE_MAPPED.
  if (!vemto_platform::UidFromSid(SidText(static_cast<const ::Sid*>(Sid)), &uid) || !NamesOfUid(uid, &names)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const bool nameFits = Name && *cchName >= names.name.size() + 1;
  const bool domainFits = ReferencedDomainName && *cchReferencedDomainName >= names.domain.size() + 1;
  if (!nameFits || !domainFits) {
    *cchName = static_cast<DWORD>(names.name.size() + 1);
    *cchReferencedDomainName = static_cast<DWORD>(names.domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  PutText(names.name, Name, cchName);
  PutText(names.domain, ReferencedDomainName, cchReferencedDomainName);
  *cchName = static_cast<DWORD>(names.name.size());
  *cchReferencedDomainName = static_cast<DWORD>(names.domain.size());
  *peUse = names.use;
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  if (!StringSid || !Sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  for (const WCHAR* c = StringSid; *c; ++c) {
    // Characters above 0x7F are rejected instead of narrowed, so truncating a wide character can
    // never produce an accepted ASCII character.
    if (*c > 0x7F) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    text += static_cast<char>(*c);
  }
  ::Sid sid{};
  if (!SidFromText(text, &sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  // Allocates exactly SidLength bytes, not a whole Sid; the caller frees the result with
  // LocalFree.
  const DWORD bytes = SidLength(&sid);
  void* out = LocalAlloc(LMEM_FIXED, bytes);
  if (!out) return FALSE;
  memcpy(out, &sid, bytes);
  *Sid = out;
  return TRUE;
}
