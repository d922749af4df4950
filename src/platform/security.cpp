#include "platform/security.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accounts.h"
#include "platform/errors.h"
#include "platform/memory.h"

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

// ---- accounts and their SIDs ------------------------------------------------------------------

namespace {

DWORD SidLength(const Sid* sid) { return 8u + 4u * sid->SubAuthorityCount; }

bool IsWellFormed(const void* p) {
  const auto* sid = static_cast<const Sid*>(p);
  return sid && sid->Revision == 1 && sid->SubAuthorityCount >= 1 && sid->SubAuthorityCount <= 8;
}

// "S-R-A-S1-...": revision 1, a 48-bit authority and 1 to 8 sub-authorities of 32 bits.
bool ParseSid(const std::string& text, Sid* out) {
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return false;
  std::vector<uint64_t> parts;
  size_t at = 2;
  while (true) {
    const size_t start = at;
    uint64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      v = v * 10 + static_cast<uint64_t>(text[at] - '0');
      if (v > 0xFFFFFFFFFFFFull) return false;
      ++at;
    }
    if (at == start) return false;
    parts.push_back(v);
    if (at == text.size()) break;
    if (text[at] != '-') return false;
    ++at;
  }
  // Revision, authority and at least one sub-authority.
  if (parts.size() < 3 || parts.size() > 10 || parts[0] != 1) return false;
  Sid sid{};
  sid.Revision = 1;
  sid.SubAuthorityCount = static_cast<BYTE>(parts.size() - 2);
  for (int i = 5; i >= 0; --i) sid.IdentifierAuthority.Value[5 - i] = static_cast<BYTE>(parts[1] >> (8 * i));
  for (size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) return false;
    sid.SubAuthority[i - 2] = static_cast<DWORD>(parts[i]);
  }
  *out = sid;
  return true;
}

bool IsLocalSystemName(LPCWSTR lpSystemName) { return !lpSystemName || !*lpSystemName; }

// The account's domain, name and kind as the look-ups report them.
struct AccountNames {
  std::u16string domain;
  std::u16string name;
  SID_NAME_USE use;
};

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
  if (!vemto_platform::UidFromAccountName(lpAccountName, &uid) || !NamesOfUid(uid, &names) ||
      !ParseSid(vemto_platform::SidFromUid(uid), &sid)) {
    SetLastError(ERROR_NONE_MAPPED);
    return FALSE;
  }
  const DWORD sidBytes = SidLength(&sid);
  const bool sidFits = Sid && *cbSid >= sidBytes;
  const DWORD domainRoom = *cchReferencedDomainName;
  const bool domainFits = ReferencedDomainName && domainRoom >= names.domain.size() + 1;
  if (!sidFits || !domainFits) {
    *cbSid = sidBytes;
    *cchReferencedDomainName = static_cast<DWORD>(names.domain.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(Sid, &sid, sidBytes);
  *cbSid = sidBytes;
  PutText(names.domain, ReferencedDomainName, cchReferencedDomainName);
  *cchReferencedDomainName = static_cast<DWORD>(names.domain.size());
  *peUse = names.use;
  return TRUE;
}

BOOL LookupAccountSidW(LPCWSTR lpSystemName, PSID Sid, LPWSTR Name, LPDWORD cchName, LPWSTR ReferencedDomainName,
                       LPDWORD cchReferencedDomainName, PSID_NAME_USE peUse) {
  if (!IsWellFormed(Sid) || !cchName || !cchReferencedDomainName || !peUse) {
    SetLastError(IsWellFormed(Sid) || !Sid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_SID);
    return FALSE;
  }
  if (!IsLocalSystemName(lpSystemName)) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  uid_t uid = 0;
  AccountNames names;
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

BOOL ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
  if (!StringSid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsWellFormed(Sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const std::string text = SidText(static_cast<const ::Sid*>(Sid));
  auto* out = static_cast<WCHAR*>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
  if (!out) return FALSE;  // LocalAlloc set the error
  for (size_t i = 0; i <= text.size(); ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(text.c_str()[i]));
  *StringSid = out;
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
  if (!StringSid || !Sid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text;
  for (const WCHAR* c = StringSid; *c; ++c) {
    if (*c > 0x7F) {
      SetLastError(ERROR_INVALID_SID);
      return FALSE;
    }
    text += static_cast<char>(*c);
  }
  ::Sid sid{};
  if (!ParseSid(text, &sid)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD bytes = SidLength(&sid);
  void* out = LocalAlloc(LMEM_FIXED, bytes);
  if (!out) return FALSE;
  memcpy(out, &sid, bytes);
  *Sid = out;
  return TRUE;
}
