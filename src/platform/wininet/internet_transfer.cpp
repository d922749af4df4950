// Sending a request and reading its answer: one libcurl easy handle per send, driven by the
// request's own multi handle on the thread of the call, so that HttpSendRequestW can return with
// the header block and leave the body for the reads.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/utf.h"
#include "platform/wininet.h"
#include "platform/wininet/internet_certificates.h"
#include "platform/wininet/internet_internal.h"

namespace vemto_platform {
namespace wininet {

namespace {

// Body bytes held for the reader before libcurl is paused (it may add one write of up to
// CURL_MAX_WRITE_SIZE beyond this).
constexpr size_t kBodyBuffer = 64 * 1024;
// The longest a wait in the transfer loop sleeps before it looks at its deadline again.
constexpr int kPollSliceMs = 100;

// g_record keeps what the latest Prepare chose (URL, proxy, time-outs, security flags) for
// LastInternetTransferForTesting. g_recordLock guards it because sends on different requests can
// run on different threads.
std::mutex g_recordLock;
InternetTransferRecord g_record;

void GlobalInit() {
  // As a function-local static, curl_global_init runs once, on the first Prepare, under the
  // language's thread-safe static initialisation.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)init;
}

bool Follows(const Request& r) { return !(r.flags & INTERNET_FLAG_NO_AUTO_REDIRECT); }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && EqualsNoCase(text.substr(0, n), prefix);
}

// libcurl calls this once per header line, including the lines of interim and redirect answers,
// and the parser gathers lines until a block ends. Returning 0 instead of length makes libcurl
// abort the transfer, and r.failure then holds the error that MapCurlError reports in place of
// libcurl's code.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  Request& r = *static_cast<Request*>(user);
  const size_t length = size * count;
  r.lastActivityNs = ClockNowNs();
  // RECEIVING_RESPONSE fires at the first line of a block, while the parser holds no raw text yet.
  if (r.parser.head().raw.empty()) r.Notify(INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
  switch (r.parser.Feed(data, length)) {
    case HeaderBlockParser::Result::Refused:
      r.failure = ERROR_HTTP_INVALID_SERVER_RESPONSE;
      return 0;
    case HeaderBlockParser::Result::More:
      return length;
    case HeaderBlockParser::Result::BlockEnd:
      break;
  }
  ResponseHead head = r.parser.Take();
  if (head.status == 0) {
    r.failure = ERROR_HTTP_INVALID_SERVER_RESPONSE;
    return 0;
  }
  // A 1xx answer such as 100 Continue is dropped here, and the parser goes on collecting the next
  // block.
  if (head.status < 200) return length;  // an interim answer; the real one follows
  const std::string* location = head.Find("Location");
  // A 3xx with a Location is passed over only when redirects are followed; without following, it
  // becomes the answer the caller sees.
  if (head.status >= 300 && head.status < 400 && location && Follows(r)) {
    // libcurl follows it; a step from https down to http is refused unless allowed.
    const bool toHttp = StartsWithNoCase(*location, "http://");
    const DWORD flags = r.GetSettings().securityFlags;
    // r.secure tracks the scheme of the current hop, so in a chain https, https, http the third
    // hop is refused unless SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP is set. A relative Location
    // leaves r.secure as it was.
    if (r.secure && toHttp && !(flags & SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP)) {
      r.failure = ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR;
      return 0;
    }
    if (StartsWithNoCase(*location, "https://")) r.secure = true;
    if (toHttp) r.secure = false;
    std::string target = *location;
    std::u16string wide = Utf8ToUtf16(target.c_str(), target.size());
    r.Notify(INTERNET_STATUS_REDIRECT, &wide[0], static_cast<DWORD>(wide.size()));
    return length;
  }
  // Only the final answer's block reaches head and sets headersDone, which is what
  // HttpSendRequestW's drive waits for.
  r.head = std::move(head);
  r.headersDone = true;
  r.Notify(INTERNET_STATUS_RESPONSE_RECEIVED, nullptr, 0);
  return length;
}

// Flow control: once 64 KiB of unread bytes are buffered, the chunk is refused with
// CURL_WRITEFUNC_PAUSE. libcurl keeps that chunk and delivers it again after Resume unpauses the
// handle.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  Request& r = *static_cast<Request*>(user);
  const size_t length = size * count;
  r.lastActivityNs = ClockNowNs();
  if (r.Buffered() >= kBodyBuffer) {
    r.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // A buffer read to its end is cleared. Otherwise the bytes already read in front are erased only
  // once they reach 64 KiB, so the cost of moving the rest is spread over at least that much
  // reading.
  if (r.bodyPos > 0 && r.bodyPos == r.body.size()) {
    r.body.clear();
    r.bodyPos = 0;
  } else if (r.bodyPos >= kBodyBuffer) {
    r.body.erase(r.body.begin(), r.body.begin() + static_cast<std::ptrdiff_t>(r.bodyPos));
    r.bodyPos = 0;
  }
  r.body.insert(r.body.end(), data, data + length);
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, so a Cancel from another
  // thread also ends a transfer that is waiting on the network.
  return static_cast<Request*>(user)->cancelled ? 1 : 0;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  Request& r = *static_cast<Request*>(user);
  r.Notify(INTERNET_STATUS_CONNECTING_TO_SERVER, nullptr, 0);
  // The socket is opened here only so CONNECTING_TO_SERVER can be reported. SOCK_CLOEXEC keeps it
  // out of programs started through exec.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl calls this once the connection is up and just before the request goes out. Setting
// lastActivityNs here is what starts Drive's receive time-out.
int OnPrereq(void* user, char*, char*, int, int) {
  Request& r = *static_cast<Request*>(user);
  r.Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, nullptr, 0);
  r.Notify(INTERNET_STATUS_SENDING_REQUEST, nullptr, 0);
  r.lastActivityNs = ClockNowNs();
  return CURL_PREREQFUNC_OK;
}

// Order matters here. A cancel wins over any code, and an error recorded by a callback wins over
// the generic code libcurl derives from that callback's refusal.
DWORD MapCurlError(const Request& r, CURLcode code) {
  if (r.cancelled) return ERROR_INTERNET_OPERATION_CANCELLED;
  if (r.failure) return r.failure;
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_SEND_ERROR:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// The easy handle leaves the multi handle before it is cleaned up, and every per-send field is
// cleared so a resend starts from nothing. multi, requestHeaders, bodyToSend, secure, cancelled
// and lastActivityNs are left as they are.
void ResetTransfer(Request& r) {
  if (r.easy) {
    curl_multi_remove_handle(r.multi, r.easy);
    curl_easy_cleanup(r.easy);
    r.easy = nullptr;
  }
  if (r.headerList) {
    curl_slist_free_all(r.headerList);
    r.headerList = nullptr;
  }
  if (r.connectTo) {
    curl_slist_free_all(r.connectTo);
    r.connectTo = nullptr;
  }
  r.headersDone = r.finished = r.paused = false;
  r.finishResult = CURLE_OK;
  r.failure = 0;
  r.parser.Reset();
  r.head = ResponseHead();
  r.body.clear();
  r.bodyPos = 0;
}

bool HasHeader(const Request& r, const char* name) {
  for (const auto& h : r.requestHeaders)
    if (EqualsNoCase(h.first, name)) return true;
  return false;
}

// Sets up the easy handle for one send; false with the last error set.
bool Prepare(Request& r, const Settings& s) {
  GlobalInit();
  const Connection& c = r.connection();
  const Session& session = c.session();
  r.easy = curl_easy_init();
  if (!r.easy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  CURL* e = r.easy;
  const std::string scheme = r.secure ? "https" : "http";
  // A port of 0 on the connection means the scheme's default port.
  const INTERNET_PORT port = c.port ? c.port
                                    : static_cast<INTERNET_PORT>(r.secure ? INTERNET_DEFAULT_HTTPS_PORT
                                                                          : INTERNET_DEFAULT_HTTP_PORT);
  const bool v6 = c.host.find(':') != std::string::npos;
  r.url = scheme + "://" + (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(port) + r.path;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  if (!c.connectAddress.empty()) {
    // The URL keeps the host (TLS server name, certificate check, Host header); only the
    // connection goes to the given address.
    const bool v6Address = c.connectAddress.find(':') != std::string::npos;
    const std::string target = v6Address ? "[" + c.connectAddress + "]" : c.connectAddress;
    const std::string entry = (v6 ? "[" + c.host + "]" : c.host) + ":" + std::to_string(port) + ":" + target + ":" +
                              std::to_string(port);
    r.connectTo = curl_slist_append(r.connectTo, entry.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, r.connectTo);
  }
  // The proxy is read from the session's current settings on each send, so a RefreshProxy applies
  // from the next send on.
  const std::string proxy = session.GetProxy().ProxyFor(scheme, c.host);
  {
    std::lock_guard<std::mutex> guard(g_recordLock);
    g_record.url = r.url;
    g_record.proxy = proxy;
    g_record.connectTimeoutMs = s.connectTimeout;
    g_record.receiveTimeoutMs = s.receiveTimeout;
    g_record.securityFlags = s.securityFlags;
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // OnHeader applies the same Follows test, so libcurl and the header callback agree on which 3xx
  // answers are skipped.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, Follows(r) ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, r.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  // Explicit, so the process's http_proxy / no_proxy variables never apply.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // This keeps the proxy's CONNECT reply out of OnHeader, so head only ever holds the origin
  // server's answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!proxy.empty() && !s.proxyUser.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    // libcurl copies string options, so the temporary strings can go right after each call, and
    // the password copies are cleansed once libcurl holds its own.
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, Utf16ToUtf8(s.proxyUser.c_str(), s.proxyUser.size()).c_str());
    std::string password = Utf16ToUtf8(s.proxyPassword.c_str(), s.proxyPassword.size());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, password.c_str());
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
  }
  if (!c.user.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, Utf16ToUtf8(c.user.c_str(), c.user.size()).c_str());
    std::string password = Utf16ToUtf8(c.pass.c_str(), c.pass.size());
    curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    if (!password.empty()) OPENSSL_cleanse(&password[0], password.size());
  }
  // Only the connect phase gets a libcurl time-out; the receive time-out is enforced by Drive.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &r);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  // Certificates: our own check in the handshake (see internet_certificates.cpp); every
  // handshake is full, so it always runs under this request's flags.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, InstallCertificateCheck);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &r);
  const std::string agent = Utf16ToUtf8(session.agent.c_str(), session.agent.size());
  if (!agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());

  // The request has a body when optional data was given, and POST and PUT count as having one even
  // when it is empty (Content-Length 0). HEAD never sends a body, and a GET with data goes through
  // the last branch.
  const bool withBody = !r.bodyToSend.empty() || r.verb == "POST" || r.verb == "PUT";
  if (r.verb == "GET" && !withBody) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.verb == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (withBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.bodyToSend.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.bodyToSend.data());
    }
    // POSTFIELDS makes libcurl send POST; other verbs (PUT, DELETE, a GET with a body) replace the
    // method name through CUSTOMREQUEST and keep the body.
    if (r.verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
  }
  // Only the caller's headers: libcurl's own defaults that this client does not send are removed.
  for (const auto& h : r.requestHeaders) {
    const std::string line = h.first + ": " + h.second;
    r.headerList = curl_slist_append(r.headerList, line.c_str());
  }
  // A name with no value, like "Accept:", tells libcurl to leave out its own header of that name.
  // This is added only when the caller set none, so a body without a Content-Type goes out with no
  // Content-Type line at all.
  if (!HasHeader(r, "Accept")) r.headerList = curl_slist_append(r.headerList, "Accept:");
  if (!HasHeader(r, "Expect")) r.headerList = curl_slist_append(r.headerList, "Expect:");
  if (withBody && !HasHeader(r, "Content-Type")) r.headerList = curl_slist_append(r.headerList, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.headerList);
  // On this failure r.easy stays set, and ResetTransfer on the next send or in the destructor
  // frees it.
  if (curl_multi_add_handle(r.multi, e) != CURLM_OK) {
    SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
    return false;
  }
  return true;
}

// Drives the transfer until `ready` holds or it ends; 0, or the error of the call. The wait for
// the peer's bytes is bounded by the receive time-out once the request has gone out (the
// connection has its own time-out in libcurl).
template <class Ready>
DWORD Drive(Request& r, DWORD receiveTimeoutMs, Ready ready) {
  // Each round checks cancellation and readiness both before and after curl_multi_perform, so a
  // state the callbacks reach during a perform is returned without sleeping. Only the DONE message
  // of this request's own easy handle is taken.
  const int64_t callStart = ClockNowNs();
  for (;;) {
    if (r.cancelled) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (ready() || r.finished) return 0;
    int running = 0;
    curl_multi_perform(r.multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(r.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == r.easy) {
        r.finished = true;
        r.finishResult = msg->data.result;
      }
    }
    if (r.cancelled) return ERROR_INTERNET_OPERATION_CANCELLED;
    if (ready() || r.finished) return 0;
    int waitMs = kPollSliceMs;
    // lastActivityNs stays 0 until OnPrereq, which leaves the connect phase to libcurl's connect
    // time-out. After that the limit runs from the later of the call's start and the last callback
    // activity, so time the caller spent between reads does not count. E.g. with 60000 ms and the
    // last byte 59950 ms ago, leftMs is 50, the poll sleeps 50 ms, and the next round returns
    // ERROR_INTERNET_TIMEOUT.
    if (receiveTimeoutMs && r.lastActivityNs) {
      const int64_t since = std::max(callStart, r.lastActivityNs);
      const int64_t leftMs = (since + static_cast<int64_t>(receiveTimeoutMs) * 1000000 - ClockNowNs()) / 1000000;
      if (leftMs <= 0) return ERROR_INTERNET_TIMEOUT;
      waitMs = static_cast<int>(std::min<int64_t>(waitMs, leftMs));
    }
    // The curl_multi_wakeup in Cancel ends this wait early.
    curl_multi_poll(r.multi, nullptr, 0, waitMs, nullptr);
  }
}

// After a drive: the error of a transfer that ended before `ready` (0 when it ended well).
DWORD EndedError(Request& r) {
  // 0 means either still running or ended with CURLE_OK; callers test their own condition first to
  // tell these apart.
  if (!r.finished) return 0;
  if (r.finishResult == CURLE_OK) return 0;
  // A proxy that refused the tunnel: its answer is the request's answer.
  long connectCode = 0;
  // When no origin answer came and the proxy's CONNECT reply was 400 or above (e.g. 407), a
  // minimal answer is built: status 407, raw "HTTP/1.1 407\r\n\r\n", no reason and no headers. The
  // send then succeeds, so the caller can query that answer.
  if (!r.headersDone && curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      connectCode >= 400) {
    r.head = ResponseHead();
    r.head.status = static_cast<int>(connectCode);
    r.head.version = "HTTP/1.1";
    r.head.raw = "HTTP/1.1 " + std::to_string(connectCode) + "\r\n\r\n";
    r.headersDone = true;
    return 0;
  }
  return MapCurlError(r, static_cast<CURLcode>(r.finishResult));
}

void Resume(Request& r) {
  // The transfer is resumed only once the reader has drained the buffer below 32 KiB, not at the
  // first byte read, so libcurl is not paused and woken on every small read.
  if (r.paused && r.Buffered() < kBodyBuffer / 2) {
    r.paused = false;
    curl_easy_pause(r.easy, CURLPAUSE_CONT);
  }
}

// Waits until body bytes are buffered or the answer ends: 0 or the error.
DWORD FillBody(Request& r, DWORD receiveTimeoutMs) {
  Resume(r);
  DWORD error = Drive(r, receiveTimeoutMs, [&r] { return r.Buffered() > 0; });
  if (error) return error;
  // Buffered bytes are handed out first even after the transfer has failed, so the error shows up
  // only on the call after the last byte.
  if (r.Buffered() > 0) return 0;
  return EndedError(r);
}

std::shared_ptr<Request> FindRequest(HINTERNET handle) {
  return std::static_pointer_cast<Request>(FindHandle(handle, false, false, true));
}

// The request behind a handle whose answer's header block has come, with `drive` taken on it;
// null with the last error set otherwise.
std::shared_ptr<Request> TakeAnswered(HINTERNET handle, std::unique_lock<std::mutex>& drive) {
  // drive is taken before headersDone is checked, so a send running on another thread is waited
  // for. A handle that was never sent, or whose last send failed before the header block, gets
  // ERROR_INTERNET_INCORRECT_HANDLE_STATE.
  std::shared_ptr<Request> r = FindRequest(handle);
  if (!r) return nullptr;
  drive = std::unique_lock<std::mutex>(r->drive);
  if (!r->headersDone) {
    drive.unlock();
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return nullptr;
  }
  return r;
}

}  // namespace

Request::~Request() {
  // ResetTransfer runs first, because the easy handle has to leave the multi handle before the
  // multi handle is cleaned up.
  ResetTransfer(*this);
  if (multi) curl_multi_cleanup(multi);
}

// Cancel takes `lock`, not `drive`, because a driving call holds drive for the whole transfer.
// multi is created under the same lock in HttpSendRequestW, so the read sees either null or a
// complete handle.
void Request::Cancel() {
  cancelled = true;
  CURLM* m;
  {
    std::lock_guard<std::mutex> guard(lock);
    m = multi;
  }
  if (m) curl_multi_wakeup(m);
}

}  // namespace wininet
}  // namespace vemto_platform

using namespace vemto_platform::wininet;

vemto_platform::InternetTransferRecord vemto_platform::LastInternetTransferForTesting() {
  std::lock_guard<std::mutex> guard(g_recordLock);
  return g_record;
}

BOOL HttpAddRequestHeadersW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers) {
  std::shared_ptr<Request> r = FindRequest(hRequest);
  if (!r) return FALSE;
  if (!lpszHeaders) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A length of (DWORD)-1 means the text is NUL-terminated.
  const size_t length = dwHeadersLength == static_cast<DWORD>(-1) ? vemto_platform::WStrLen(lpszHeaders)
                                                                   : dwHeadersLength;
  std::vector<std::pair<std::string, std::string>> lines;
  // The whole block is parsed before anything changes. A later ADD_IF_NEW clash still leaves the
  // lines before it applied.
  if (!ParseHeaderLines(vemto_platform::Utf16ToUtf8(lpszHeaders, length), lines)) {
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return FALSE;
  }
  std::lock_guard<std::mutex> drive(r->drive);
  for (auto& line : lines) {
    auto existing = std::find_if(r->requestHeaders.begin(), r->requestHeaders.end(),
                                 [&line](const std::pair<std::string, std::string>& h) {
                                   return EqualsNoCase(h.first, line.first);
                                 });
    const bool found = existing != r->requestHeaders.end();
    if ((dwModifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) && found) {
      SetLastError(ERROR_HTTP_HEADER_ALREADY_EXISTS);
      return FALSE;
    }
    // REPLACE with an empty value removes the header, and REPLACE of a missing name adds it only
    // when ADD is also given. Without REPLACE or a coalescing flag, a repeated name is appended as
    // another line; empty values are never appended.
    if (dwModifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      if (found) {
        if (line.second.empty()) r->requestHeaders.erase(existing);
        else existing->second = line.second;
        continue;
      }
      if (!(dwModifiers & HTTP_ADDREQ_FLAG_ADD)) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return FALSE;
      }
    } else if (found && (dwModifiers & (HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON))) {
      // With both coalescing flags the semicolon wins, e.g. "a" plus "b" gives "a; b".
      existing->second += (dwModifiers & HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON) ? "; " : ", ";
      existing->second += line.second;
      continue;
    }
    if (!line.second.empty()) r->requestHeaders.push_back(std::move(line));
  }
  return TRUE;
}

BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength) {
  // The headers are merged with ADD|REPLACE, so they override earlier values of the same name and
  // stay on the handle for later resends. A length of 0 skips the merge.
  if (lpszHeaders && dwHeadersLength != 0 &&
      !HttpAddRequestHeadersW(hRequest, lpszHeaders, dwHeadersLength, HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
    return FALSE;
  std::shared_ptr<Request> r = FindRequest(hRequest);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> drive(r->drive);
  if (r->cancelled) {
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(r->lock);
    // This is done under `lock` because Cancel reads multi under it. One multi handle serves every
    // send on the request.
    if (!r->multi) r->multi = curl_multi_init();
  }
  if (!r->multi) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  ResetTransfer(*r);
  // secure starts again from the open flags, because redirects of an earlier send may have changed
  // it.
  r->secure = (r->flags & INTERNET_FLAG_SECURE) != 0;
  // The optional data is copied, so the caller's buffer need not outlive the call.
  r->bodyToSend.assign(static_cast<const char*>(lpOptional), lpOptional ? dwOptionalLength : 0);
  const Settings s = r->GetSettings();
  if (!Prepare(*r, s)) return FALSE;
  r->sent = true;
  // Zeroed so that this send's receive time-out starts at its own OnPrereq, not at activity left
  // from an earlier send.
  r->lastActivityNs = 0;
  DWORD error = Drive(*r, s.receiveTimeout, [&r] { return r->headersDone; });
  if (!error && !r->headersDone) error = EndedError(*r);
  // A transfer that ended well but never produced a final header block is reported as an invalid
  // answer.
  if (!error && !r->headersDone) error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  r->Notify(INTERNET_STATUS_REQUEST_SENT, nullptr, 0);
  return TRUE;
}

BOOL InternetQueryDataAvailable(HINTERNET hFile, LPDWORD lpdwNumberOfBytesAvailable, DWORD dwFlags,
                                DWORD_PTR dwContext) {
  (void)dwFlags;
  (void)dwContext;
  if (!lpdwNumberOfBytesAvailable) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The request outlives the lock taken on it (declared first, released last).
  std::shared_ptr<Request> r;
  std::unique_lock<std::mutex> drive;
  r = TakeAnswered(hFile, drive);
  if (!r) return FALSE;
  // This blocks until at least one body byte is buffered or the answer ends. At the end it returns
  // TRUE with 0 available.
  if (DWORD error = FillBody(*r, r->GetSettings().receiveTimeout)) {
    SetLastError(error);
    return FALSE;
  }
  *lpdwNumberOfBytesAvailable = static_cast<DWORD>(std::min<size_t>(r->Buffered(), 0xFFFFFFFFu));
  return TRUE;
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead) {
  if (!lpdwNumberOfBytesRead || (!lpBuffer && dwNumberOfBytesToRead)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *lpdwNumberOfBytesRead = 0;
  // The request outlives the lock taken on it (declared first, released last).
  std::shared_ptr<Request> r;
  std::unique_lock<std::mutex> drive;
  r = TakeAnswered(hFile, drive);
  if (!r) return FALSE;
  const DWORD timeout = r->GetSettings().receiveTimeout;
  char* out = static_cast<char*>(lpBuffer);
  DWORD done = 0;
  // The loop refills until the caller's buffer is full, so fewer bytes come back only at the end
  // of the answer, and TRUE with 0 bytes marks that end. If an error comes partway through, FALSE
  // is returned while *lpdwNumberOfBytesRead still counts the bytes already copied.
  while (done < dwNumberOfBytesToRead) {
    if (DWORD error = FillBody(*r, timeout)) {
      SetLastError(error);
      return FALSE;
    }
    const size_t n = std::min<size_t>(r->Buffered(), dwNumberOfBytesToRead - done);
    if (n == 0) break;  // the end of the answer
    std::memcpy(out + done, r->body.data() + r->bodyPos, n);
    r->bodyPos += n;
    done += static_cast<DWORD>(n);
    *lpdwNumberOfBytesRead = done;
  }
  return TRUE;
}

BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                    LPDWORD lpdwIndex) {
  if (!lpdwBufferLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Request> r = FindRequest(hRequest);
  if (!r) return FALSE;
  // The low bits choose what is asked for and the high bits are modifiers. Request headers can be
  // asked for before any send; the response only after headersDone.
  const DWORD level = dwInfoLevel & HTTP_QUERY_HEADER_MASK;
  const bool number = (dwInfoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
  const bool ofRequest = (dwInfoLevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
  if (dwInfoLevel & (HTTP_QUERY_FLAG_SYSTEMTIME | HTTP_QUERY_FLAG_NUMBER64)) {
    SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
    return FALSE;
  }
  std::lock_guard<std::mutex> drive(r->drive);
  if (!ofRequest && !r->headersDone) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // The index picks the nth occurrence of a repeated name, e.g. index 1 for the second Set-Cookie.
  // It is advanced on success so a loop can walk through them; status, reason and raw text exist
  // only at index 0.
  const size_t index = lpdwIndex ? *lpdwIndex : 0;
  std::string value;
  bool found = false;
  std::string name;
  switch (level) {
    case HTTP_QUERY_STATUS_CODE:
      // Status, reason and raw text belong only to the response; with FLAG_REQUEST_HEADERS they
      // end as not found.
      if (ofRequest) break;
      value = std::to_string(r->head.status);
      found = index == 0;
      break;
    case HTTP_QUERY_STATUS_TEXT:
      if (ofRequest) break;
      value = r->head.reason;
      found = index == 0;
      break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      if (ofRequest) break;
      value = r->head.raw;
      found = index == 0;
      break;
    case HTTP_QUERY_CONTENT_TYPE: name = "Content-Type"; break;
    case HTTP_QUERY_CONTENT_LENGTH: name = "Content-Length"; break;
    case HTTP_QUERY_DATE: name = "Date"; break;
    case HTTP_QUERY_LOCATION: name = "Location"; break;
    case HTTP_QUERY_SET_COOKIE: name = "Set-Cookie"; break;
    case HTTP_QUERY_WWW_AUTHENTICATE: name = "WWW-Authenticate"; break;
    case HTTP_QUERY_PROXY_AUTHENTICATE: name = "Proxy-Authenticate"; break;
    case HTTP_QUERY_CUSTOM:
      if (!lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      // For a custom query the buffer first holds the header name, and the value is then written
      // over it.
      name = vemto_platform::Utf16ToUtf8(static_cast<const WCHAR*>(lpBuffer));
      break;
    default:
      SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
      return FALSE;
  }
  if (!name.empty()) {
    if (ofRequest) {
      size_t seen = 0;
      for (const auto& h : r->requestHeaders) {
        if (EqualsNoCase(h.first, name) && seen++ == index) {
          value = h.second;
          found = true;
          break;
        }
      }
    } else if (const std::string* v = r->head.Find(name, index)) {
      value = *v;
      found = true;
    }
  }
  if (!found) {
    SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  if (number) {
    unsigned long long n = 0;
    // The value must be a decimal that fits a DWORD, e.g. Content-Length "12345" gives 12345. The
    // buffer size is checked after the lookup, so a small buffer still learns the 4 bytes it
    // needs.
    if (!ParseDecimal(value, n) || n > 0xFFFFFFFFull) {
      SetLastError(ERROR_HTTP_INVALID_HEADER);
      return FALSE;
    }
    if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
      *lpdwBufferLength = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    const DWORD dw = static_cast<DWORD>(n);
    std::memcpy(lpBuffer, &dw, sizeof(dw));
    *lpdwBufferLength = sizeof(DWORD);
  } else {
    const std::u16string wide = vemto_platform::Utf8ToUtf16(value.c_str(), value.size());
    // The needed size counts the terminator, while a success reports the length without it, e.g.
    // "text/html" needs 20 bytes and reports 18.
    const DWORD bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    if (!lpBuffer || *lpdwBufferLength < bytes) {
      *lpdwBufferLength = bytes;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(lpBuffer, wide.c_str(), bytes);
    *lpdwBufferLength = bytes - sizeof(WCHAR);
  }
  // The index moves only on success, so a failed call can be retried with the same index.
  if (lpdwIndex) ++*lpdwIndex;
  return TRUE;
}
