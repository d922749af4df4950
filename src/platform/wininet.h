// The HTTP client (WinInet's interface) over libcurl: a session (InternetOpenW), a connection to
// one server (InternetConnectW) and requests on it (HttpOpenRequestW), each an HINTERNET of the
// one handle table. Failures return FALSE or null with the error in GetLastError: the
// ERROR_INTERNET_ numbers below, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
// ERROR_INSUFFICIENT_BUFFER.
//
// Requests:
// - HttpSendRequestW returns when the header block of the final answer has arrived (status and
//   headers can be queried); the body is read with InternetQueryDataAvailable and
//   InternetReadFile. Calls are synchronous (INTERNET_FLAG_ASYNC is not supported).
// - Redirects are followed unless INTERNET_FLAG_NO_AUTO_REDIRECT (http and https only). An
//   answer with status 401 or 407 is handed to the caller as it came.
// - Time-outs: INTERNET_OPTION_CONNECT_TIMEOUT bounds the connection (TLS handshake included);
//   INTERNET_OPTION_RECEIVE_TIMEOUT bounds each wait for bytes of the answer (the header block in
//   HttpSendRequestW, each read). Both fail with ERROR_INTERNET_TIMEOUT.
// - InternetCloseHandle of a request, or of the connection or session above it, from any thread,
//   ends a call running on it: that call fails with ERROR_INTERNET_OPERATION_CANCELLED. Closing
//   a parent closes every handle beneath it.
// - Each request has a connection of its own (no reuse between requests, no TLS session
//   resumption: every handshake is checked under the request's own flags).
//
// Server certificates are checked by the one chain engine (CertGetCertificateChain with the
// current user's engine, then the SSL policy for the host name), never by OpenSSL's default
// store. Classes: dates ERROR_INTERNET_SEC_CERT_DATE_INVALID, name _SEC_CERT_CN_INVALID, unknown
// or untrusted authority or a partial chain _INVALID_CA, wrong usage _SEC_INVALID_CERT,
// revocation _SEC_CERT_REV_FAILED (never raised: no revocation data is fetched). Each
// SECURITY_FLAG_IGNORE_ flag (and INTERNET_FLAG_IGNORE_CERT_DATE_INVALID / _CN_INVALID of
// HttpOpenRequestW) skips exactly its class. When more than one class is left and the request's
// error mask has INTERNET_ERROR_MASK_COMBINED_SEC_CERT, the error is _SEC_CERT_ERRORS; otherwise
// the first class in the order: authority, usage, name, dates. A bad signature or broken chain
// fails with ERROR_INTERNET_SECURITY_CHANNEL_ERROR and no flag skips it.
//
// Security flags (INTERNET_OPTION_SECURITY_FLAGS) may be set on a session as well as on a
// request (which WinInet itself allows only on requests): a request takes its session's flags
// when it is opened, plus the certificate flags of HttpOpenRequestW.
//
// Proxies (never the environment's http_proxy/https_proxy/no_proxy variables):
// - INTERNET_OPEN_TYPE_DIRECT: none.
// - INTERNET_OPEN_TYPE_PROXY: the proxy and bypass list given to InternetOpenW.
// - INTERNET_OPEN_TYPE_PRECONFIG (and _WITH_NO_AUTOPROXY): the LAN connection's settings, read
//   when the session opens from the values below under HKEY_CURRENT_USER
//   INTERNET_SETTINGS_CONNECTIONS_KEY "\" INTERNET_DEFAULT_CONNECTION_NAME:
//     "Flags"          REG_DWORD  PROXY_TYPE_ bits; the fixed proxy is used when PROXY_TYPE_PROXY is set
//     "ProxyServer"    REG_SZ     "host:port", or per scheme "http=host:port;https=host:port"
//     "ProxyBypass"    REG_SZ     ";"-separated names with "*" wildcards; "<local>" = names without a dot
//     "AutoConfigURL"  REG_SZ     a proxy script's address: listed, never fetched nor run
//   Missing values mean a direct connection.
// - Proxy credentials: INTERNET_OPTION_PROXY_USERNAME / _PROXY_PASSWORD on the request (or on its
//   connection or session, which requests inherit), sent as Basic. The layer stores none of its
//   own; the password is wiped from memory when its handle goes.
//
// Status callbacks (InternetSetStatusCallbackW on any handle; requests inherit their parent's)
// receive INTERNET_STATUS_HANDLE_CREATED, _CONNECTING_TO_SERVER, _CONNECTED_TO_SERVER,
// _SENDING_REQUEST, _RECEIVING_RESPONSE, _RESPONSE_RECEIVED, _REDIRECT, _REQUEST_SENT (when
// HttpSendRequestW returns) and _HANDLE_CLOSING, with the context given
// when the handle was made, on the thread of the call. _DETECTING_PROXY never comes (no script
// is run).
//
// InternetErrorDlg shows nothing (no user can answer): for an error that would ask the user (the
// certificate classes, _SEC_CERT_ERRORS, _CLIENT_AUTH_CERT_NEEDED, _POST_IS_NON_SECURE, the
// redirect warnings, _INCORRECT_PASSWORD, and a request whose status is 401 or 407 under
// FLAGS_ERROR_UI_FILTER_FOR_ERRORS) it answers ERROR_CANCELLED; otherwise ERROR_SUCCESS. It
// never answers ERROR_INTERNET_FORCE_RETRY.
#pragma once

#include <string>

#include "platform/errors.h"
#include "platform/types.h"
#include "platform/wincrypt.h"  // SECURITY_FLAG_IGNORE_ flags

typedef LPVOID HINTERNET;
typedef HINTERNET* LPHINTERNET;
typedef WORD INTERNET_PORT;

typedef void(CALLBACK* INTERNET_STATUS_CALLBACK)(HINTERNET hInternet, DWORD_PTR dwContext, DWORD dwInternetStatus,
                                                 LPVOID lpvStatusInformation, DWORD dwStatusInformationLength);
typedef INTERNET_STATUS_CALLBACK* LPINTERNET_STATUS_CALLBACK;
#define INTERNET_INVALID_STATUS_CALLBACK (reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<intptr_t>(-1)))

// Where the proxy settings of INTERNET_OPEN_TYPE_PRECONFIG live (see above).
#define INTERNET_SETTINGS_CONNECTIONS_KEY u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections"
#define INTERNET_DEFAULT_CONNECTION_NAME u"DefaultConnectionSettings"
#define INTERNET_CONNECTION_VALUE_FLAGS u"Flags"
#define INTERNET_CONNECTION_VALUE_PROXY_SERVER u"ProxyServer"
#define INTERNET_CONNECTION_VALUE_PROXY_BYPASS u"ProxyBypass"
#define INTERNET_CONNECTION_VALUE_AUTOCONFIG_URL u"AutoConfigURL"
#define PROXY_TYPE_DIRECT 0x00000001u
#define PROXY_TYPE_PROXY 0x00000002u
#define PROXY_TYPE_AUTO_PROXY_URL 0x00000004u
#define PROXY_TYPE_AUTO_DETECT 0x00000008u
// Two more values of a connection's key, read by INTERNET_OPTION_PER_CONNECTION_OPTION.
#define INTERNET_CONNECTION_VALUE_AUTOCONFIG_SECONDARY_URL u"AutoConfigSecondaryURL"
#define INTERNET_CONNECTION_VALUE_AUTOCONFIG_LAST_DETECT_URL u"AutoConfigLastDetectURL"

// InternetOpenW access types.
#define INTERNET_OPEN_TYPE_PRECONFIG 0u
#define INTERNET_OPEN_TYPE_DIRECT 1u
#define INTERNET_OPEN_TYPE_PROXY 3u
#define INTERNET_OPEN_TYPE_PRECONFIG_WITH_NO_AUTOPROXY 4u

// InternetConnectW.
#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_SERVICE_FTP 1u
#define INTERNET_SERVICE_GOPHER 2u
#define INTERNET_SERVICE_HTTP 3u

// Request flags (HttpOpenRequestW). Cache flags are accepted and mean nothing: there is no cache.
#define INTERNET_FLAG_RELOAD 0x80000000u
#define INTERNET_FLAG_RAW_DATA 0x40000000u
#define INTERNET_FLAG_EXISTING_CONNECT 0x20000000u
#define INTERNET_FLAG_ASYNC 0x10000000u
#define INTERNET_FLAG_PASSIVE 0x08000000u
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000u
#define INTERNET_FLAG_DONT_CACHE INTERNET_FLAG_NO_CACHE_WRITE
#define INTERNET_FLAG_MAKE_PERSISTENT 0x02000000u
#define INTERNET_FLAG_FROM_CACHE 0x01000000u
#define INTERNET_FLAG_OFFLINE INTERNET_FLAG_FROM_CACHE
#define INTERNET_FLAG_SECURE 0x00800000u
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000u
#define INTERNET_FLAG_NO_AUTO_REDIRECT 0x00200000u
#define INTERNET_FLAG_READ_PREFETCH 0x00100000u
#define INTERNET_FLAG_NO_COOKIES 0x00080000u
#define INTERNET_FLAG_NO_AUTH 0x00040000u
#define INTERNET_FLAG_CACHE_IF_NET_FAIL 0x00010000u
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP 0x00008000u
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS 0x00004000u
#define INTERNET_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000u
#define INTERNET_FLAG_IGNORE_CERT_CN_INVALID 0x00001000u
#define INTERNET_FLAG_RESYNCHRONIZE 0x00000800u
#define INTERNET_FLAG_HYPERLINK 0x00000400u
#define INTERNET_FLAG_NO_UI 0x00000200u
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100u
#define INTERNET_FLAG_CACHE_ASYNC 0x00000080u
#define INTERNET_FLAG_FORMS_SUBMIT 0x00000040u
#define INTERNET_FLAG_NEED_FILE 0x00000010u
#define INTERNET_FLAG_TRANSFER_ASCII 0x00000001u
#define INTERNET_FLAG_TRANSFER_BINARY 0x00000002u

// Security flags (INTERNET_OPTION_SECURITY_FLAGS) beyond wincrypt.h's SECURITY_FLAG_IGNORE_ ones.
#define SECURITY_FLAG_SECURE 0x00000001u
#define SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP
#define SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS
// The flags a caller may set; the others are the layer's report (SECURITY_FLAG_SECURE).
#define SECURITY_SET_MASK                                                                                  \
  (SECURITY_FLAG_IGNORE_REVOCATION | SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_WRONG_USAGE | \
   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |                        \
   SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP | SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS)

// Options (InternetQueryOptionW / InternetSetOptionW). DWORD options take a DWORD buffer of 4
// bytes. Text options are WCHAR text: when set, the length in characters (0: up to the
// terminator); when queried, the buffer's size in bytes, and on success the text's length in
// characters (terminator written, not counted).
//   CONNECT_TIMEOUT, RECEIVE_TIMEOUT, SEND_TIMEOUT (ms; receive 0 = no limit, connect 0 = 300 s;
//     the send time-out is kept and not applied): any handle, inherited by
//     handles opened beneath it later.
//   SECURITY_FLAGS: session or request (see above).
//   ERROR_MASK: any handle, inherited.
//   PROXY_USERNAME, PROXY_PASSWORD: any handle, inherited.
//   HANDLE_TYPE, CONTEXT_VALUE: any handle, query only (ERROR_INTERNET_OPTION_NOT_SETTABLE).
//   SETTINGS_CHANGED, REFRESH (set only, no data): no handle or a session. The first tells that
//     the registry's connection settings changed; the second makes the sessions opened with the
//     preconfigured proxy (all of them without a handle, else that one) read those values again,
//     so requests opened afterwards take the new proxy.
// Others fail with ERROR_INTERNET_INVALID_OPTION.
#define INTERNET_OPTION_CALLBACK 1u
#define INTERNET_OPTION_CONNECT_TIMEOUT 2u
#define INTERNET_OPTION_SEND_TIMEOUT 5u
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6u
#define INTERNET_OPTION_HANDLE_TYPE 9u
#define INTERNET_OPTION_SECURITY_FLAGS 31u
#define INTERNET_OPTION_URL 34u
#define INTERNET_OPTION_REFRESH 37u
#define INTERNET_OPTION_SETTINGS_CHANGED 39u
#define INTERNET_OPTION_PROXY_USERNAME 43u
#define INTERNET_OPTION_PROXY_PASSWORD 44u
#define INTERNET_OPTION_CONTEXT_VALUE 45u
#define INTERNET_OPTION_ERROR_MASK 62u

#define INTERNET_HANDLE_TYPE_INTERNET 1u
#define INTERNET_HANDLE_TYPE_CONNECT_HTTP 3u
#define INTERNET_HANDLE_TYPE_HTTP_REQUEST 13u

#define INTERNET_ERROR_MASK_INSERT_CDROM 0x1u
#define INTERNET_ERROR_MASK_COMBINED_SEC_CERT 0x2u
#define INTERNET_ERROR_MASK_NEED_MSN_SSPI_PKG 0x4u
#define INTERNET_ERROR_MASK_LOGIN_FAILURE_DISPLAY_ENTITY_BODY 0x8u

// Status notifications.
#define INTERNET_STATUS_RESOLVING_NAME 10u
#define INTERNET_STATUS_NAME_RESOLVED 11u
#define INTERNET_STATUS_CONNECTING_TO_SERVER 20u
#define INTERNET_STATUS_CONNECTED_TO_SERVER 21u
#define INTERNET_STATUS_SENDING_REQUEST 30u
#define INTERNET_STATUS_REQUEST_SENT 31u
#define INTERNET_STATUS_RECEIVING_RESPONSE 40u
#define INTERNET_STATUS_RESPONSE_RECEIVED 41u
#define INTERNET_STATUS_CLOSING_CONNECTION 50u
#define INTERNET_STATUS_CONNECTION_CLOSED 51u
#define INTERNET_STATUS_HANDLE_CREATED 60u
#define INTERNET_STATUS_HANDLE_CLOSING 70u
#define INTERNET_STATUS_DETECTING_PROXY 80u
#define INTERNET_STATUS_REQUEST_COMPLETE 100u
#define INTERNET_STATUS_REDIRECT 110u

// HttpAddRequestHeadersW modifiers.
#define HTTP_ADDREQ_INDEX_MASK 0x0000FFFFu
#define HTTP_ADDREQ_FLAGS_MASK 0xFFFF0000u
#define HTTP_ADDREQ_FLAG_ADD_IF_NEW 0x10000000u
#define HTTP_ADDREQ_FLAG_ADD 0x20000000u
#define HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA 0x40000000u
#define HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON 0x01000000u
#define HTTP_ADDREQ_FLAG_COALESCE HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA
#define HTTP_ADDREQ_FLAG_REPLACE 0x80000000u

// HttpQueryInfoW levels and modifiers.
#define HTTP_QUERY_CONTENT_TYPE 1u
#define HTTP_QUERY_CONTENT_LENGTH 5u
#define HTTP_QUERY_DATE 9u
#define HTTP_QUERY_STATUS_CODE 19u
#define HTTP_QUERY_STATUS_TEXT 20u
#define HTTP_QUERY_RAW_HEADERS_CRLF 22u
#define HTTP_QUERY_LOCATION 33u
#define HTTP_QUERY_SET_COOKIE 43u
#define HTTP_QUERY_PROXY_AUTHENTICATE 41u
#define HTTP_QUERY_WWW_AUTHENTICATE 40u
#define HTTP_QUERY_CUSTOM 65535u
#define HTTP_QUERY_MODIFIER_FLAGS_MASK 0xF0000000u
#define HTTP_QUERY_HEADER_MASK 0x0000FFFFu
#define HTTP_QUERY_FLAG_REQUEST_HEADERS 0x80000000u
#define HTTP_QUERY_FLAG_SYSTEMTIME 0x40000000u
#define HTTP_QUERY_FLAG_NUMBER 0x20000000u
#define HTTP_QUERY_FLAG_NUMBER64 0x08000000u

#define HTTP_STATUS_OK 200
#define HTTP_STATUS_MOVED 301
#define HTTP_STATUS_REDIRECT 302
#define HTTP_STATUS_DENIED 401
#define HTTP_STATUS_NOT_FOUND 404
#define HTTP_STATUS_PROXY_AUTH_REQ 407

// InternetErrorDlg flags.
#define FLAGS_ERROR_UI_FILTER_FOR_ERRORS 0x01u
#define FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS 0x02u
#define FLAGS_ERROR_UI_FLAGS_GENERATE_DATA 0x04u
#define FLAGS_ERROR_UI_FLAGS_NO_UI 0x08u
#define FLAGS_ERROR_UI_SERIALIZE_DIALOGS 0x10u

// Error numbers.
#define INTERNET_ERROR_BASE 12000L
#define ERROR_INTERNET_OUT_OF_HANDLES 12001L
#define ERROR_INTERNET_TIMEOUT 12002L
#define ERROR_INTERNET_EXTENDED_ERROR 12003L
#define ERROR_INTERNET_INTERNAL_ERROR 12004L
#define ERROR_INTERNET_INVALID_URL 12005L
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006L
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007L
#define ERROR_INTERNET_PROTOCOL_NOT_FOUND 12008L
#define ERROR_INTERNET_INVALID_OPTION 12009L
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010L
#define ERROR_INTERNET_OPTION_NOT_SETTABLE 12011L
#define ERROR_INTERNET_SHUTDOWN 12012L
#define ERROR_INTERNET_INCORRECT_USER_NAME 12013L
#define ERROR_INTERNET_INCORRECT_PASSWORD 12014L
#define ERROR_INTERNET_LOGIN_FAILURE 12015L
#define ERROR_INTERNET_INVALID_OPERATION 12016L
#define ERROR_INTERNET_OPERATION_CANCELLED 12017L
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018L
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019L
#define ERROR_INTERNET_NOT_PROXY_REQUEST 12020L
#define ERROR_INTERNET_CANNOT_CONNECT 12029L
#define ERROR_INTERNET_CONNECTION_ABORTED 12030L
#define ERROR_INTERNET_CONNECTION_RESET 12031L
#define ERROR_INTERNET_FORCE_RETRY 12032L
#define ERROR_INTERNET_INVALID_PROXY_REQUEST 12033L
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037L
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038L
#define ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR 12039L
#define ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR 12040L
#define ERROR_INTERNET_POST_IS_NON_SECURE 12043L
#define ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED 12044L
#define ERROR_INTERNET_INVALID_CA 12045L
#define ERROR_INTERNET_SEC_CERT_ERRORS 12055L
#define ERROR_INTERNET_SEC_CERT_NO_REV 12056L
#define ERROR_INTERNET_SEC_CERT_REV_FAILED 12057L
#define ERROR_HTTP_HEADER_NOT_FOUND 12150L
#define ERROR_HTTP_DOWNLEVEL_SERVER 12151L
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152L
#define ERROR_HTTP_INVALID_HEADER 12153L
#define ERROR_HTTP_INVALID_QUERY_REQUEST 12154L
#define ERROR_HTTP_HEADER_ALREADY_EXISTS 12155L
#define ERROR_HTTP_REDIRECT_FAILED 12156L
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157L
#define ERROR_INTERNET_SEC_INVALID_CERT 12169L

// lpszProxy / lpszProxyBypass only for INTERNET_OPEN_TYPE_PROXY; dwFlags 0 (INTERNET_FLAG_ASYNC
// is refused with ERROR_INVALID_PARAMETER).
HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy, LPCWSTR lpszProxyBypass,
                        DWORD dwFlags);
// Only INTERNET_SERVICE_HTTP; port 0 = the scheme's default (HttpOpenRequestW decides the scheme:
// https with INTERNET_FLAG_SECURE, else http, whatever the port). Nothing goes on the wire until
// a request is sent.
HINTERNET InternetConnectW(HINTERNET hInternet, LPCWSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwService, DWORD dwFlags,
                           DWORD_PTR dwContext);
// Verb null = "GET"; version null = HTTP/1.1; object null = "/".
HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName, LPCWSTR lpszVersion,
                           LPCWSTR lpszReferrer, LPCWSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext);
// "Name: value" lines separated by CR LF; dwHeadersLength in characters, (DWORD)-1 = up to the
// terminating zero.
BOOL HttpAddRequestHeadersW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers);
BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength);
// Text levels give WCHAR text (*lpdwBufferLength in bytes; when too small ERROR_INSUFFICIENT_BUFFER
// with the bytes needed, terminator included); HTTP_QUERY_FLAG_NUMBER gives a DWORD. A header
// that is absent fails with ERROR_HTTP_HEADER_NOT_FOUND. lpdwIndex (may be null): which
// occurrence, advanced on success.
BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, LPDWORD lpdwBufferLength,
                    LPDWORD lpdwIndex);
BOOL InternetQueryOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, LPDWORD lpdwBufferLength);

// INTERNET_OPTION_PER_CONNECTION_OPTION (query only; hInternet may be null): lpBuffer is an
// INTERNET_PER_CONN_OPTION_LISTW whose dwSize is its sizeof and *lpdwBufferLength the same. The
// options are read from the connection's key under HKEY_CURRENT_USER
// INTERNET_SETTINGS_CONNECTIONS_KEY: pszConnection null or empty names the LAN settings
// (INTERNET_DEFAULT_CONNECTION_NAME), any other name its own key (a name with a backslash is
// refused, ERROR_INVALID_PARAMETER). FLAGS is "Flags" (PROXY_TYPE_DIRECT when absent), the texts
// "ProxyServer", "ProxyBypass", "AutoConfigURL", "AutoConfigSecondaryURL" and
// "AutoConfigLastDetectURL" (null when absent), each a copy the caller frees with GlobalFree. An
// option of another number fails the call with ERROR_INVALID_PARAMETER and its index in
// dwOptionError; nothing is handed out then.
#define INTERNET_OPTION_PER_CONNECTION_OPTION 75u
#define INTERNET_PER_CONN_FLAGS 1u
#define INTERNET_PER_CONN_PROXY_SERVER 2u
#define INTERNET_PER_CONN_PROXY_BYPASS 3u
#define INTERNET_PER_CONN_AUTOCONFIG_URL 4u
#define INTERNET_PER_CONN_AUTOCONFIG_SECONDARY_URL 6u
#define INTERNET_PER_CONN_AUTOCONFIG_LAST_DETECT_URL 9u

typedef struct {
  DWORD dwOption;
  union {
    DWORD dwValue;
    LPWSTR pszValue;
    FILETIME ftValue;
  } Value;
} INTERNET_PER_CONN_OPTIONW, *LPINTERNET_PER_CONN_OPTIONW;

typedef struct {
  DWORD dwSize;
  LPWSTR pszConnection;
  DWORD dwOptionCount;
  DWORD dwOptionError;
  LPINTERNET_PER_CONN_OPTIONW pOptions;
} INTERNET_PER_CONN_OPTION_LISTW, *LPINTERNET_PER_CONN_OPTION_LISTW;

// The machine's connection: a LAN connection named "LAN Connection" (INTERNET_CONNECTION_LAN,
// with INTERNET_CONNECTION_PROXY when the LAN settings have a fixed proxy on) while the network
// namespace has a default route of either family; otherwise FALSE with
// INTERNET_CONNECTION_OFFLINE and an empty name. There are no dial-up connections here, so never
// INTERNET_CONNECTION_MODEM. A name longer than the buffer is cut to fit (with its terminator).
#define INTERNET_CONNECTION_MODEM 0x01u
#define INTERNET_CONNECTION_LAN 0x02u
#define INTERNET_CONNECTION_PROXY 0x04u
#define INTERNET_CONNECTION_OFFLINE 0x20u
#define INTERNET_LAN_CONNECTION_NAME u"LAN Connection"
BOOL InternetGetConnectedStateExW(LPDWORD lpdwFlags, LPWSTR lpszConnectionName, DWORD cchNameLen, DWORD dwReserved);
BOOL InternetGetConnectedStateExA(LPDWORD lpdwFlags, LPSTR lpszConnectionName, DWORD cchNameLen, DWORD dwReserved);

// Proxy auto-detection. PROXY_AUTO_DETECT_TYPE_DNS_A: for each search domain of the resolver
// configuration, in order, the name "wpad.<domain>" is asked for its A record, the domain then
// shortened by its first label while at least two labels remain (never "wpad.<top-level
// domain>": whoever registers such a name would choose the proxy); the first name that answers
// gives "http://wpad.<domain>/wpad.dat" in pszAutoProxyUrl. PROXY_AUTO_DETECT_TYPE_DHCP finds
// nothing: no DHCP client here hands out option 252. Nothing found: FALSE with
// ERROR_INTERNET_NAME_NOT_RESOLVED; a buffer too small: ERROR_INSUFFICIENT_BUFFER; no flag or an
// unknown one: ERROR_INVALID_PARAMETER.
#define PROXY_AUTO_DETECT_TYPE_DHCP 1u
#define PROXY_AUTO_DETECT_TYPE_DNS_A 2u
BOOL DetectAutoProxyUrl(PSTR pszAutoProxyUrl, DWORD cchAutoProxyUrl, DWORD dwDetectFlags);
BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);
// The previous callback (null when none); INTERNET_INVALID_STATUS_CALLBACK for a bad handle.
INTERNET_STATUS_CALLBACK InternetSetStatusCallbackW(HINTERNET hInternet, INTERNET_STATUS_CALLBACK lpfnInternetCallback);
// See above: ERROR_CANCELLED or ERROR_SUCCESS; ERROR_INVALID_HANDLE for a bad request handle.
DWORD InternetErrorDlg(HWND hWnd, HINTERNET hRequest, DWORD dwError, DWORD dwFlags, LPVOID* lppvData);
// Waits (up to the receive time-out) until body bytes are buffered or the answer ends; 0 at the end.
BOOL InternetQueryDataAvailable(HINTERNET hFile, LPDWORD lpdwNumberOfBytesAvailable, DWORD dwFlags,
                                DWORD_PTR dwContext);
// Reads up to the count; fewer only at the end of the answer (0 bytes = the end).
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead, LPDWORD lpdwNumberOfBytesRead);
BOOL InternetCloseHandle(HINTERNET hInternet);

namespace vemto_platform {

// Tests only: what the most recent HttpSendRequestW of the process handed to the transfer (the
// URL, the proxy, "" for none, and the time-outs and security flags it ran under).
struct InternetTransferRecord {
  std::string url;
  std::string proxy;
  DWORD connectTimeoutMs = 0;
  DWORD receiveTimeoutMs = 0;
  DWORD securityFlags = 0;
};
InternetTransferRecord LastInternetTransferForTesting();

// The requests of a connection handle (InternetConnectW) connect to `address`, a numeric IPv4 or
// IPv6 address, while they keep naming the handle's host: the TLS server name, the certificate's
// name check and the Host header are the host's. For a host whose address was resolved and
// checked beforehand. Set before the handle's first request; FALSE with ERROR_INVALID_PARAMETER
// for anything but a numeric address, ERROR_INVALID_HANDLE for no connection handle.
BOOL InternetSetConnectAddress(HINTERNET hConnect, LPCWSTR address);

}  // namespace vemto_platform
