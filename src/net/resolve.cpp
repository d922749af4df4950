/*
 * Converts wide host and port texts to UTF-8 for getaddrinfo, holds the socket library open for a
 * scope, and lists a host's addresses as text. ResolveHostName starts the library with a
 * WSAStartuper, resolves through getaddrinfoT and turns each returned address into text with
 * WSAAddressToStringW. When ToUtf8 raises inside getaddrinfoT, rc keeps its initial -1.
 */
#include "net/resolve.h"

#include <string>

#include "base/system_texts.h"
#include "base/exception.h"

namespace {

// UTF-8 of a non-empty text; raises with emptyMessage for a missing or empty one.
std::string ToUtf8(LPCWSTR text, LPCWSTR emptyMessage) {
  if (!text || !text[0])
    throw UException(-1, UCutSourcePath(__FILE__), u"getaddrinfoT", __LINE__, u"EXCEPTION - %s, %s", emptyMessage,
                     text ? text : u"");
  // The first call only measures; the size counts the terminating zero, so L"ab" gives 3.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out;
  if (size > 0) {
    out.resize(static_cast<size_t>(size) + 2);
    size = WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size + 2, nullptr, nullptr);
  }
  if (size <= 0) {
    CString error = SGetErrorMessage(GetLastError());
    throw UException(-1, UCutSourcePath(__FILE__), u"getaddrinfoT", __LINE__, u"EXCEPTION - %s, %s",
                     u"WideCharToMultiByte() failed", (LPCWSTR)error);
  }
  // Drops the terminator: for L"ab", size 3 leaves the two bytes "ab".
  out.resize(static_cast<size_t>(size) - 1);
  return out;
}

}  // namespace

int getaddrinfoT(LPCWSTR host, LPCWSTR port, const ADDRINFOA* hints, PADDRINFOA* result) {
  int rc = -1;
  UException saved;
  try {
    std::string node = ToUtf8(host, u"Unable to convert host");
    std::string service;
    if (port) service = ToUtf8(port, u"Unable to convert port");
    rc = getaddrinfo(node.c_str(), port ? service.c_str() : nullptr, hints, result);
  }
  U_CATCH_BOUNDARY_RESULT(u"getaddrinfoT", u"getaddrinfoT - EXCEPTION", saved, rc)
  return rc;
}

namespace vemto {

// The version word has major in its low byte and minor in its high byte: (2, 2) gives 0x0202.
WSAStartuper::WSAStartuper(BYTE major, BYTE minor) {
  WSADATA data;
  // WSAStartup answers its error itself; the thread's last error is not set by it.
  int rc = WSAStartup(static_cast<WORD>(minor << 8 | major), &data);
  if (rc != 0) {
    CString code;
    code.Format(u"%d", rc);
    throw UException(-1, UCutSourcePath(__FILE__), u"vemto::WSAStartuper::WSAStartuper()", __LINE__,
                     u"EXCEPTION - %s, %s", u"WSAStartup failed", static_cast<LPCWSTR>(code));
  }
}

// There is one WSACleanup for each constructed object. A constructor that raises leaves no
// destructor to run, so a failed start-up is not cleaned up.
WSAStartuper::~WSAStartuper() { WSACleanup(); }

bool ResolveHostName(const CString& host, UArray<CString>& addresses) {
  WSAStartuper startup(2, 2);
  PADDRINFOA list = nullptr;
  // With no port and no hints, addresses of every family come back.
  int rc = getaddrinfoT(host, nullptr, nullptr, &list);
  if (rc != 0) {
    U_LOG(U_LOG_ERROR, u"vemto::ResolveHostName", formatMessage(u"getaddrinfo(%1) failed with error: %2", host, rc));
    return false;
  }
  UArray<CString> texts;
  int count = 0;
  for (const ADDRINFOA* a = list; a; a = a->ai_next) {
    WCHAR text[46] = {};
    DWORD length = 46;
    // An entry the platform cannot turn into text, or turns into an empty one, is skipped and not
    // counted.
    if (WSAAddressToStringW(a->ai_addr, static_cast<DWORD>(a->ai_addrlen), nullptr, text, &length) != 0 || !text[0])
      continue;
    U_LOG(U_LOG_DEBUG, u"vemto::ResolveHostName", formatMessage(u"hostname \"%1\" resolved to %2", host, text));
    texts.SetSize(count + 1);
    texts[count++] = text;
  }
  freeaddrinfo(list);
  // The caller's array is replaced only here, after the list is freed; the failure return above
  // leaves it untouched.
  addresses.SetSize(count);
  for (int i = 0; i < count; ++i) addresses[i] = texts[i];
  return true;
}

}  // namespace vemto
