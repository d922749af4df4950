// Sessions, connections and requests in the handle table; their options and status callbacks;
// closing (which ends a transfer running on another thread).
#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <cstring>

#include "platform/errors.h"
#include "platform/utf.h"
#include "platform/wininet.h"
#include "platform/wininet/internet_internal.h"

namespace vemto_platform {
namespace wininet {

// The characters are overwritten in place before the text is emptied, so the buffer no longer
// holds the secret.
void WipeText(std::u16string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size() * sizeof(text[0]));
  text.clear();
}

InternetObject::InternetObject(Kind k, std::shared_ptr<InternetObject> p, DWORD_PTR ctx)
    : kind(k), parent(std::move(p)), context(ctx) {
  // A child copies its parent's settings once here; later changes on the parent do not reach
  // children already made.
  if (parent) settings = parent->GetSettings();
}

InternetObject::~InternetObject() = default;

// The callback is read under the lock but called outside it, so a callback can set options or a
// new callback on this handle without blocking on the same mutex.
void InternetObject::Notify(DWORD status, LPVOID info, DWORD infoLength) const {
  INTERNET_STATUS_CALLBACK callback;
  {
    std::lock_guard<std::mutex> guard(lock);
    callback = settings.callback;
  }
  if (callback) callback(handle, context, status, info, infoLength);
}

InternetTable& InternetHandles() {
  // Allocated once and never destroyed, so lookups made during static destruction still find it.
  static auto* table = new InternetTable;
  return *table;
}

// The three flags say which kinds are accepted: an unknown handle sets ERROR_INVALID_HANDLE, a
// handle of another kind ERROR_INTERNET_INCORRECT_HANDLE_TYPE.
std::shared_ptr<InternetObject> FindHandle(HINTERNET handle, bool session, bool connection, bool request) {
  std::shared_ptr<InternetObject> object = InternetHandles().Find(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const bool ok = (object->kind == Kind::Session && session) || (object->kind == Kind::Connection && connection) ||
                  (object->kind == Kind::Request && request);
  if (!ok) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return object;
}

namespace {

// The open sessions that follow the registry's proxy settings, for a refresh without a handle.
std::mutex g_preconfiguredLock;
// Weak pointers, so this list keeps no closed session alive.
std::vector<std::weak_ptr<Session>> g_preconfigured;

void RememberPreconfiguredSession(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> guard(g_preconfiguredLock);
  // Closed sessions are forgotten here, so the list stays as long as the open ones.
  std::vector<std::weak_ptr<Session>> kept;
  for (auto& entry : g_preconfigured)
    if (auto open = entry.lock(); open && !open->closed) kept.push_back(entry);
  kept.push_back(session);
  g_preconfigured.swap(kept);
}

// Strong references are taken under the lock and returned, so the refresh runs without holding it.
std::vector<std::shared_ptr<Session>> PreconfiguredSessions() {
  std::lock_guard<std::mutex> guard(g_preconfiguredLock);
  std::vector<std::shared_ptr<Session>> open;
  for (auto& entry : g_preconfigured)
    if (auto session = entry.lock(); session && !session->closed) open.push_back(std::move(session));
  return open;
}

HINTERNET AddChild(const std::shared_ptr<InternetObject>& parent, std::shared_ptr<InternetObject> child) {
  // The raw pointer is kept because the child is moved into the table before its handle is known.
  InternetObject* raw = child.get();
  HINTERNET handle;
  {
    // Under the parent's lock, so that a close of the parent either sees the child or the child
    // sees the parent closed.
    std::lock_guard<std::mutex> guard(parent->lock);
    if (parent->closed) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    handle = InternetHandles().Add(std::move(child));
    raw->handle = handle;
    parent->children.push_back(handle);
  }
  // Sent after the lock is released; the child's callback is the one copied from its parent's
  // settings.
  raw->Notify(INTERNET_STATUS_HANDLE_CREATED, &handle, sizeof(handle));
  return handle;
}

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

void CloseTree(HINTERNET handle) {
  std::shared_ptr<InternetObject> object = InternetHandles().Find(handle);
  if (!object) return;
  // Closing is notified before the handle is marked closed.
  object->Notify(INTERNET_STATUS_HANDLE_CLOSING, &handle, sizeof(handle));
  std::vector<HINTERNET> children;
  {
    std::lock_guard<std::mutex> guard(object->lock);
    // Marking closed and taking the children under one lock means an AddChild after this point
    // fails rather than leaving a child no one closes.
    object->closed = true;
    children.swap(object->children);
  }
  // Removal fails when another close got there first; that caller cancels and closes the children.
  if (!InternetHandles().Remove(handle)) return;
  object->Cancel();
  for (HINTERNET child : children) CloseTree(child);
}

// DWORD options: buffer of at least 4 bytes.
bool DwordArgument(LPVOID buffer, DWORD length, DWORD& value) {
  // A null buffer is an invalid parameter and a short one a bad length; a longer buffer is
  // accepted and its first four bytes read.
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (length < sizeof(DWORD)) {
    SetLastError(ERROR_INTERNET_BAD_OPTION_LENGTH);
    return false;
  }
  std::memcpy(&value, buffer, sizeof(DWORD));
  return true;
}

BOOL ReturnBytes(const void* data, DWORD size, LPVOID buffer, LPDWORD length) {
  // On a null or short buffer the needed size goes back in length, so a caller can ask once to
  // learn it; the context value needs sizeof(DWORD_PTR).
  if (!buffer || *length < size) {
    *length = size;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, data, size);
  *length = size;
  return TRUE;
}

// Text options: the buffer size in bytes; the text's length in characters (no terminator) on
// success.
BOOL ReturnText(const std::u16string& text, LPVOID buffer, LPDWORD length) {
  // The needed bytes count the terminator: "abc" needs 8, and on success length becomes 3, a count
  // of characters rather than bytes.
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
  if (!buffer || *length < bytes) {
    *length = bytes;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, text.c_str(), bytes);
  *length = static_cast<DWORD>(text.size());
  return TRUE;
}

}  // namespace

Request::Request(std::shared_ptr<InternetObject> connection, DWORD_PTR ctx)
    : InternetObject(Kind::Request, std::move(connection), ctx) {}

}  // namespace wininet
}  // namespace vemto_platform

using namespace vemto_platform::wininet;

HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy, LPCWSTR lpszProxyBypass,
                        DWORD dwFlags) {
  // Async sessions are refused outright.
  if (dwFlags & INTERNET_FLAG_ASYNC) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ProxySettings proxy;
  switch (dwAccessType) {
    case INTERNET_OPEN_TYPE_DIRECT:
      break;
    case INTERNET_OPEN_TYPE_PROXY:
      if (!lpszProxy || !*lpszProxy) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      proxy.server = vemto_platform::Utf16ToUtf8(lpszProxy);
      proxy.bypass = vemto_platform::Utf16ToUtf8(lpszProxyBypass);
      break;
    // Both preconfigured kinds read the registry's proxy settings the same way.
    case INTERNET_OPEN_TYPE_PRECONFIG:
    case INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY:
      proxy = ReadPreconfiguredProxy();
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
  const bool preconfigured =
      dwAccessType == INTERNET_OPEN_TYPE_PRECONFIG || dwAccessType == INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY;
  auto session = std::make_shared<Session>(Text(lpszAgent), std::move(proxy), preconfigured);
  Session* raw = session.get();
  // Only preconfigured sessions are remembered, so a refresh without a handle reaches them alone.
  if (preconfigured) RememberPreconfiguredSession(session);
  // A session has no parent, so it goes straight into the table and sends no created notice.
  HINTERNET handle = InternetHandles().Add(std::move(session));
  raw->handle = handle;
  return handle;
}

HINTERNET InternetConnectW(HINTERNET hInternet, LPCWSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext) {
  (void)dwFlags;
  // The handle must be a session; an empty server name is invalid and only the HTTP service is
  // served.
  std::shared_ptr<InternetObject> session = FindHandle(hInternet, true, false, false);
  if (!session) return nullptr;
  if (!lpszServerName || !*lpszServerName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (dwService != INTERNET_SERVICE_HTTP) {
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return nullptr;
  }
  // The host goes into a URL: characters that would change its meaning are refused.
  std::string host = vemto_platform::Utf16ToUtf8(lpszServerName);
  // An IPv6 address may come in brackets; it is kept bare (the URL adds them).
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // "[::1]" is kept as "::1"; "[]" is too short to unwrap and is refused for its brackets, as are
  // separators, spaces and backslashes.
  if (host.find_first_of("/?#@[] \t\r\n\\") != std::string::npos) {
    SetLastError(ERROR_INTERNET_INVALID_URL);
    return nullptr;
  }
  auto connection = std::make_shared<Connection>(session, std::move(host), nServerPort, Text(lpszUserName),
                                                 Text(lpszPassword), dwContext);
  // Fails with ERROR_INVALID_HANDLE if the session was closed meanwhile.
  return AddChild(session, std::move(connection));
}

BOOL vemto_platform::InternetSetConnectAddress(HINTERNET hConnect, LPCWSTR address) {
  std::shared_ptr<InternetObject> object = FindHandle(hConnect, false, true, false);
  if (!object) return FALSE;
  const std::string text = address ? vemto_platform::Utf16ToUtf8(address) : std::string();
  in6_addr probe;
  // The address must be an IPv4 or IPv6 literal; in6_addr is large enough for either, and a null
  // address becomes empty and is refused.
  if (inet_pton(AF_INET, text.c_str(), &probe) != 1 && inet_pton(AF_INET6, text.c_str(), &probe) != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static_cast<Connection&>(*object).connectAddress = text;
  return TRUE;
}

HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName, LPCWSTR lpszVersion,
                           LPCWSTR lpszReferrer, LPCWSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext) {
  std::shared_ptr<InternetObject> connection = FindHandle(hConnect, false, true, false);
  if (!connection) return nullptr;
  auto request = std::make_shared<Request>(connection, dwContext);
  request->verb = lpszVerb && *lpszVerb ? vemto_platform::Utf16ToUtf8(lpszVerb) : std::string("GET");
  // An empty verb becomes GET and an empty path "/"; "index.html" becomes "/index.html".
  request->path = lpszObjectName && *lpszObjectName ? vemto_platform::Utf16ToUtf8(lpszObjectName) : std::string("/");
  if (request->path[0] != '/') request->path.insert(0, "/");
  for (char c : request->verb + request->path) {
    // A space, control character or DEL in the verb or path is refused.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      SetLastError(ERROR_INTERNET_INVALID_URL);
      return nullptr;
    }
  }
  const std::string version = vemto_platform::Utf16ToUtf8(lpszVersion);
  // Only exactly "HTTP/1.0" selects HTTP/1.0; any other version text does not.
  request->http10 = version == "HTTP/1.0";
  request->flags = dwFlags;
  request->secure = (dwFlags & INTERNET_FLAG_SECURE) != 0;
  // The request's certificate flags join those it took from its session.
  DWORD certFlags = dwFlags & (INTERNET_FLAG_IGNORE_CERT_DATE_INVALID | INTERNET_FLAG_IGNORE_CERT_CN_INVALID |
                               INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS);
  // connection->parent is the session: its security flags join the certificate flags given here,
  // replacing the value the request copied from the connection.
  request->settings.securityFlags = connection->parent->GetSettings().securityFlags | certFlags;
  if (lpszReferrer && *lpszReferrer)
    request->requestHeaders.emplace_back("Referer", vemto_platform::Utf16ToUtf8(lpszReferrer));
  if (lplpszAcceptTypes) {
    std::string accept;
    // Types are joined with ", " up to the null entry that ends the array; no types means no
    // Accept header.
    for (LPCWSTR* type = lplpszAcceptTypes; *type; ++type) {
      if (!accept.empty()) accept += ", ";
      accept += vemto_platform::Utf16ToUtf8(*type);
    }
    if (!accept.empty()) request->requestHeaders.emplace_back("Accept", accept);
  }
  return AddChild(connection, std::move(request));
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
  // An unknown handle fails with ERROR_INVALID_HANDLE and nothing changes.
  if (!InternetHandles().Find(hInternet)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<InternetObject> object = InternetHandles().Find(hInternet);
  if (object && object->parent) {
    // The handle leaves its parent's children under the parent's lock, so a later close of the
    // parent does not reach it again.
    std::lock_guard<std::mutex> guard(object->parent->lock);
    auto& siblings = object->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
      if (*it == hInternet) {
        siblings.erase(it);
        break;
      }
    }
  }
  CloseTree(hInternet);
  return TRUE;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallbackW(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback) {
  // Any kind of handle takes a callback; an invalid one returns INTERNET_INVALID_STATUS_CALLBACK,
  // otherwise the previous callback comes back.
  std::shared_ptr<InternetObject> object = FindHandle(hInternet, true, true, true);
  if (!object) return INTERNET_INVALID_STATUS_CALLBACK;
  std::lock_guard<std::mutex> guard(object->lock);
  INTERNET_STATUS_CALLBACK previous = object->settings.callback;
  object->settings.callback = lpfnInternetCallback;
  return previous;
}

BOOL InternetQueryOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength) {
  // The length pointer is required for every option, the per-connection one included.
  if (!lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A setting of the machine's connections, not of a handle: any handle or none.
  if (dwOption == INTERNET_OPTION_PER_CONNECTION_OPTION) return QueryPerConnectionOptions(lpBuffer, lpdwBufferLength);
  std::shared_ptr<InternetObject> object = FindHandle(hInternet, true, true, true);
  if (!object) return FALSE;
  const Settings s = object->GetSettings();
  DWORD value = 0;
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      value = s.connectTimeout;
      break;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      value = s.receiveTimeout;
      break;
    case INTERNET_OPTION_SEND_TIMEOUT:
      value = s.sendTimeout;
      break;
    case INTERNET_OPTION_ERROR_MASK:
      value = s.errorMask;
      break;
    case INTERNET_OPTION_SECURITY_FLAGS:
      // Security flags have no meaning on a connection; a request opened secure adds
      // SECURITY_FLAG_SECURE to what it reports.
      if (object->kind == Kind::Connection) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return FALSE;
      }
      value = s.securityFlags;
      if (object->kind == Kind::Request && static_cast<Request&>(*object).secure) value |= SECURITY_FLAG_SECURE;
      break;
    case INTERNET_OPTION_HANDLE_TYPE:
      value = object->kind == Kind::Session      ? INTERNET_HANDLE_TYPE_INTERNET
              : object->kind == Kind::Connection ? INTERNET_HANDLE_TYPE_CONNECT_HTTP
                                                 : INTERNET_HANDLE_TYPE_HTTP_REQUEST;
      break;
    case INTERNET_OPTION_CONTEXT_VALUE: {
      const DWORD_PTR context = object->context;
      // The context is returned at full pointer width.
      return ReturnBytes(&context, sizeof(context), lpBuffer, lpdwBufferLength);
    }
    case INTERNET_OPTION_PROXY_USERNAME:
      return ReturnText(s.proxyUser, lpBuffer, lpdwBufferLength);
    case INTERNET_OPTION_PROXY_PASSWORD:
      return ReturnText(s.proxyPassword, lpBuffer, lpdwBufferLength);
    default:
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
  // Every DWORD option needs a buffer of at least four bytes.
  return ReturnBytes(&value, sizeof(value), lpBuffer, lpdwBufferLength);
}

BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
  if (dwOption == INTERNET_OPTION_SETTINGS_CHANGED || dwOption == INTERNET_OPTION_REFRESH) {
    // The settings live in the registry and are read when asked for: the notice itself has
    // nothing to keep; the refresh reads them again for the sessions that follow them.
    std::shared_ptr<InternetObject> session;
    // Accepted with no handle or a session handle; any other kind fails in the lookup.
    if (hInternet != nullptr && !(session = FindHandle(hInternet, true, false, false))) return FALSE;
    if (dwOption == INTERNET_OPTION_REFRESH) {
      // A session handle refreshes that session; no handle refreshes every open preconfigured
      // session.
      if (session)
        static_cast<Session&>(*session).RefreshProxy();
      else
        for (const auto& open : PreconfiguredSessions()) open->RefreshProxy();
    }
    return TRUE;
  }
  std::shared_ptr<InternetObject> object = FindHandle(hInternet, true, true, true);
  if (!object) return FALSE;
  DWORD value = 0;
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_ERROR_MASK:
    case INTERNET_OPTION_SECURITY_FLAGS: {
      // The buffer is checked before the handle kind, so a connection with a bad buffer gets the
      // buffer error.
      if (!DwordArgument(lpBuffer, dwBufferLength, value)) return FALSE;
      if (dwOption == INTERNET_OPTION_SECURITY_FLAGS && object->kind == Kind::Connection) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return FALSE;
      }
      std::lock_guard<std::mutex> guard(object->lock);
      Settings& s = object->settings;
      if (dwOption == INTERNET_OPTION_CONNECT_TIMEOUT) s.connectTimeout = value;
      if (dwOption == INTERNET_OPTION_RECEIVE_TIMEOUT) s.receiveTimeout = value;
      if (dwOption == INTERNET_OPTION_SEND_TIMEOUT) s.sendTimeout = value;
      if (dwOption == INTERNET_OPTION_ERROR_MASK) s.errorMask = value;
      if (dwOption == INTERNET_OPTION_SECURITY_FLAGS)
        s.securityFlags = (s.securityFlags & ~SECURITY_SET_MASK) | (value & SECURITY_SET_MASK);
      return TRUE;
    }
    case INTERNET_OPTION_PROXY_USERNAME:
    case INTERNET_OPTION_PROXY_PASSWORD: {
      // The length counts characters; 0 means up to the terminator.
      std::u16string text;
      if (lpBuffer) {
        const WCHAR* chars = static_cast<const WCHAR*>(lpBuffer);
        // With a nonzero length that many characters are read and trailing nulls dropped, so
        // "user" plus terminator with length 5 keeps "user".
        text = dwBufferLength ? std::u16string(chars, dwBufferLength) : std::u16string(chars);
        while (!text.empty() && text.back() == u'\0') text.pop_back();
      }
      std::lock_guard<std::mutex> guard(object->lock);
      if (dwOption == INTERNET_OPTION_PROXY_USERNAME) {
        object->settings.proxyUser = std::move(text);
      } else {
        // The old password is wiped before the new one replaces it, and the temporary after the
        // copy, so only the setting holds the text.
        WipeText(object->settings.proxyPassword);
        object->settings.proxyPassword = text;
        WipeText(text);
      }
      return TRUE;
    }
    // Both are read-only and fail with ERROR_INTERNET_OPTION_NOT_SETTABLE.
    case INTERNET_OPTION_HANDLE_TYPE:
    case INTERNET_OPTION_CONTEXT_VALUE:
      SetLastError(ERROR_INTERNET_OPTION_NOT_SETTABLE);
      return FALSE;
    default:
      SetLastError(ERROR_INTERNET_INVALID_OPTION);
      return FALSE;
  }
}
