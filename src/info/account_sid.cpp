/*
 * Translates between account names and SIDs through the local account database. The pointer form
 * of GetSidByAccountName makes a two-pass LookupAccountNameW call. GetStringSidByAccountName turns
 * that SID into text in a buffer the caller sizes, and the CString form of GetSidByAccountName
 * drives that buffer protocol with one retry. GetAccountNameBySid goes the other way through
 * LookupAccountSidW, and GetLocalSystemAccountName builds on it, keeping its answer in a
 * function-local static. The look-up functions catch at their own boundary, log, and report
 * failure through their result.
 */
#include "info/account_sid.h"

#include <cstring>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/message_format.h"
#include "base/system_texts.h"

namespace {

// Initial capacity in characters for the string SID; a longer SID makes GetStringSidByAccountName
// report the needed size, and the caller then allocates again.
constexpr DWORD kFirstBufferChars = 256;
// Used as exception codes, which the boundary hands back as the result: this is how
// GetStringSidByAccountName returns 87 and 122.
constexpr int kInvalidParameter = ERROR_INVALID_PARAMETER;
constexpr int kInsufficientBuffer = ERROR_INSUFFICIENT_BUFFER;

// The CODE form also sets the exception's code explicitly; the plain form leaves the code to
// U_THROW.
#define ACCOUNT_THROW(function, message) U_THROW((function), u"EXCEPTION - %s", static_cast<LPCWSTR>(CString(message)))
#define ACCOUNT_THROW_CODE(code, function, message)                                              \
  throw UException((code), UCutSourcePath(__FILE__), (function), __LINE__, u"EXCEPTION - %s", \
                   static_cast<LPCWSTR>(CString(message)))

// A block of the process heap, freed when the scope ends unless released.
class HeapBlock {
 public:
  // HEAP_ZERO_MEMORY zeroes the block, and a failed allocation leaves p_ null, which callers test
  // through get().
  explicit HeapBlock(SIZE_T bytes) : p_(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes)) {}
  ~HeapBlock() {
    if (p_) HeapFree(GetProcessHeap(), 0, p_);
  }
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  void* get() const { return p_; }
  // Gives up ownership so the destructor frees nothing; used once the SID is complete, so that the
  // SID outlives the function.
  void* release() {
    void* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  void* p_;
};

}  // namespace

int GetSidByAccountName(LPCWSTR accountName, PSID* sid, SID_NAME_USE* accountType) {
  static const WCHAR kFunction[] = u"GetSidByAccountName";
  int result = -1;
  UException saved;
  // Cleared first, so every failure path, including the bad-argument throw, leaves a given *sid
  // null.
  if (sid) *sid = nullptr;
  try {
    if (!sid || !accountType) ACCOUNT_THROW(kFunction, u"Invalid parameter");
    const CString name(accountName);
    DWORD sidBytes = 0, domainChars = 0;
    // Size probe: with null buffers the call fails and fills sidBytes and domainChars, so
    // ERROR_INSUFFICIENT_BUFFER is the expected outcome and any other error is thrown.
    if (!LookupAccountNameW(nullptr, name, nullptr, &sidBytes, nullptr, &domainChars, accountType) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      ACCOUNT_THROW(kFunction, formatMessage(u"LookupAccountName(%1,%2) failed (%3)", u"", name, SGetLastErrorMessage()).str());
    HeapBlock sidBlock(sidBytes);
    if (!sidBlock.get()) ACCOUNT_THROW(kFunction, u"Failed to allocate memory for SID");
    // domainChars counts characters, so the block is sized in WCHARs; the domain text is only
    // filled to satisfy the call and is freed at scope end.
    HeapBlock domainBlock(static_cast<SIZE_T>(domainChars) * sizeof(WCHAR));
    if (!domainBlock.get()) ACCOUNT_THROW(kFunction, u"Failed to allocate memory for domain");
    if (!LookupAccountNameW(nullptr, name, sidBlock.get(), &sidBytes, static_cast<LPWSTR>(domainBlock.get()),
                            &domainChars, accountType))
      ACCOUNT_THROW(kFunction, formatMessage(u"LookupAccountName(%1,%2) failed (%3)", u"", name, SGetLastErrorMessage()).str());
    *sid = sidBlock.release();
    result = 0;
  }
  // result stays -1 unless every step above succeeded.
  U_CATCH_BOUNDARY_RESULT(kFunction, u"GetAccountSID() - EXCEPTION", saved, result)
  return result;
}

int GetStringSidByAccountName(LPCWSTR accountName, LPWSTR buffer, LPDWORD size, SID_NAME_USE* accountType) {
  static const WCHAR kFunction[] = u"GetStringSidByAccountName";
  // Starts at 0, so an account that does not resolve also ends with 0 and an untouched buffer;
  // only the coded throws change it.
  int result = 0;
  UException saved;
  PSID sid = nullptr;
  LPWSTR text = nullptr;
  try {
    if (!buffer || !size) ACCOUNT_THROW_CODE(kInvalidParameter, kFunction, u"Invalid parameter");
    // Both the look-up and the conversion must succeed before anything is copied; if either fails,
    // control goes straight to cleanup with result 0.
    if (GetSidByAccountName(accountName, &sid, accountType) == 0 && ConvertSidToStringSidW(sid, &text)) {
      // Counts the terminator: S-1-5-18 has 8 characters, so needed is 9, and a size of 8 gets 122
      // with *size set to 9.
      const DWORD needed = static_cast<DWORD>(CString(text).GetLength() + 1);
      if (*size < needed) {
        *size = needed;
        ACCOUNT_THROW_CODE(kInsufficientBuffer, kFunction, u"Insufficient buffer");
      }
      memcpy(buffer, text, needed * sizeof(WCHAR));
    }
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"GetAccountStringSID() - EXCEPTION", saved, result)
  if (text) LocalFree(text);
  if (sid) HeapFree(GetProcessHeap(), 0, sid);
  return result;
}

// Tries once with 256 characters; on 122 it allocates again to the size reported and retries, and
// only that second failure is thrown.
CString GetSidByAccountName(const CString& domain, const CString& account, SID_NAME_USE* accountType) {
  static const WCHAR kFunction[] = u"GetSidByAccountName";
  AutoMemory block;
  UException saved;
  try {
    DWORD size = kFirstBufferChars;
    block.malloc(static_cast<LONG>(size * sizeof(WCHAR)));
    // The domain is joined with a backslash only when it is non-empty; otherwise the account is
    // passed alone.
    CString fullName = domain.GetLength() != 0 ? domain + u"\\" + account : account;
    int rc = GetStringSidByAccountName(fullName, reinterpret_cast<LPWSTR>(block.getBlock()), &size, accountType);
    if (rc == kInsufficientBuffer) {
      if (!block.malloc(static_cast<LONG>(size * sizeof(WCHAR)))) ACCOUNT_THROW(kFunction, u"Failed to allocate enough memory");
      rc = GetStringSidByAccountName(fullName, reinterpret_cast<LPWSTR>(block.getBlock()), &size, accountType);
      if (rc != 0) ACCOUNT_THROW(kFunction, formatMessage(u"Failed to obtain account SID: %1", fullName).str());
    }
  }
  U_CATCH_BOUNDARY(kFunction, u"GetSidByAccountName - EXCEPTION", saved)
  if (!block.getBlock()) return CString();
  return CString(reinterpret_cast<LPCWSTR>(block.getBlock()));
}

// Converts the text to a binary SID (freed with LocalFree), probes the sizes with null buffers,
// then reads the name and the domain. A zero name or domain size from the probe counts as failure.
int GetAccountNameBySid(const CString& sidText, CString& domain, CString& name, SID_NAME_USE* accountType) {
  static const WCHAR kFunction[] = u"GetAccountNameBySid";
  int result = -1;
  UException saved;
  PSID sid = nullptr;
  try {
    if (!ConvertStringSidToSidW(sidText, &sid))
      ACCOUNT_THROW(kFunction, formatMessage(u"Failed to convert sid for %1 (Error: %2", sidText, SGetLastErrorMessage()).str());
    DWORD nameChars = 0, domainChars = 0;
    SID_NAME_USE use = SidTypeUnknown;
    if ((!LookupAccountSidW(nullptr, sid, nullptr, &nameChars, nullptr, &domainChars, &use) &&
         GetLastError() != ERROR_INSUFFICIENT_BUFFER) ||
        nameChars == 0 || domainChars == 0)
      ACCOUNT_THROW(kFunction, formatMessage(u"Failed to lookup account sid (Error: %2", sidText, SGetLastErrorMessage()).str());
    AutoMemory domainBlock, nameBlock;
    domainBlock.malloc(static_cast<LONG>(domainChars * sizeof(WCHAR)));
    nameBlock.malloc(static_cast<LONG>(nameChars * sizeof(WCHAR)));
    if (!domainBlock.getBlock() || !nameBlock.getBlock()) ACCOUNT_THROW(kFunction, u"Cannot allocate enough memory");
    if (!LookupAccountSidW(nullptr, sid, reinterpret_cast<LPWSTR>(nameBlock.getBlock()), &nameChars,
                           reinterpret_cast<LPWSTR>(domainBlock.getBlock()), &domainChars, &use))
      ACCOUNT_THROW(kFunction, formatMessage(u"Failed to lookup account sid (Error: %2", sidText, SGetLastErrorMessage()).str());
    domain = CString(reinterpret_cast<LPCWSTR>(domainBlock.getBlock()));
    name = CString(reinterpret_cast<LPCWSTR>(nameBlock.getBlock()));
    if (accountType) *accountType = use;
    result = 0;
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"GetTokenInfo - EXCEPTION", saved, result)
  if (sid) LocalFree(sid);
  // Every failure path ends here with the outputs cleared, so callers never see a half-set domain,
  // name or type.
  if (result != 0) {
    domain.Empty();
    name.Empty();
    if (accountType) *accountType = SidTypeUnknown;
  }
  return result;
}

// cached stays empty until a look-up succeeds, so a failure is tried again on the next call, while
// a success is never looked up again.
CString GetLocalSystemAccountName() {
  static CString cached;
  if (cached.GetLength() != 0) return cached;
  CString domain, name;
  SID_NAME_USE type = SidTypeUnknown;
  if (GetAccountNameBySid(CString(u"S-1-5-18"), domain, name, &type) == 0) {
    // An unexpected SID type is only warned about; the name is still cached.
    if (type != SidTypeWellKnownGroup && type != SidTypeUser)
      U_LOG(U_LOG_WARNING, u"GetLocalSystemAccountName",
            formatMessage(u"Unexpected sid type for LocalSystem: %1", static_cast<int>(type)));
    cached = domain.GetLength() != 0 ? domain + u"\\" + name : name;
  }
  return cached;
}
