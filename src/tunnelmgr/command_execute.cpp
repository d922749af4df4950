// UTunnelManager::executeCommand: one command line parsed and dispatched through the command
// table. Every command starts from the reply "result=-1&error=error"; a command that finds bad
// input sets its error reply and raises, and the boundary here logs the exception and returns
// the reply as it stands.
#include <vector>

#include "base/base64.h"
#include "base/crypted_string.h"
#include "base/error_log.h"
#include "base/exception.h"
#include "base/hash_table.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "base/url.h"
#include "channel/channel_stats.h"
#include "lithweave/xer_encoder.h"
#include "platform/memory.h"
#include "platform/winuser.h"
#include "tunnel/ip_server.h"
#include "tunnel/tie_pool.h"
#include "tunnelmgr/command_host.h"
#include "tunnelmgr/command_text.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

constexpr LPCWSTR kExecName = u"UTunnelManager::executeCommand()";
// The closed-session code that is_ready answers as state 4, where any other nonzero code gives
// state 3 with the code attached.
constexpr int kSessionClosedByGateway = static_cast<int>(0xC5002003u);

// What a command works with: the manager, the parsed line, the reply and the result code.
struct Command {
  // The reply and result are references to executeCommand's own variables, so whatever a command
  // writes before it raises is still what the boundary returns.
  UTunnelManager* manager;
  const UPropertyList& params;
  CString& reply;
  int& result;

  // Each getter returns the parsed value or the fallback; the fallback's type chooses the
  // getProperty overload, text or number.
  CString text(LPCWSTR name, LPCWSTR fallback = nullptr) const { return params.getProperty(name, fallback); }
  int number(LPCWSTR name, int fallback) const { return params.getProperty(name, fallback); }
  DWORD unsignedNumber(LPCWSTR name, DWORD fallback) const { return params.getProperty(name, fallback); }
  IUEventHandler* handler() const { return manager->getEventHandler(); }
};

// Sets the error reply, then leaves the command through the boundary with `why` logged.
[[noreturn]] void fail(Command& c, LPCWSTR reply, LPCWSTR why, unsigned int line) {
  // The reply must be set before the throw, because the boundary returns it unchanged. The line is
  // the caller's __LINE__, so the log points at the failed check rather than at this function.
  c.reply = reply;
  throw UException(-1, UCutSourcePath(__FILE__), kExecName, line, u"EXCEPTION - %s", why);
}

// For example, -5 gives "result=-5".
CString resultText(int code) {
  CString text;
  text.Format(u"result=%d", code);
  return text;
}

// A report's lines with "\r\n" ends: every "\r" goes, every "\n" becomes "\r\n".
CString withNetworkLineEnds(CString text) {
  // Order matters: "a\r\nb" becomes "a\nb" and then "a\r\nb". Doing the replacements the other way
  // round would strip the newly added "\r" as well and leave "a\nb".
  text.Replace(u"\r", u"");
  text.Replace(u"\n", u"\r\n");
  return text;
}

// Goes through intptr_t, so -1 becomes the all-ones handle value.
HWND windowFromNumber(int value) { return reinterpret_cast<HWND>(static_cast<intptr_t>(value)); }

// A host that goes into a gateway request or a tunnel-open request must be an address or a host
// name, and extra parameters must not break the request's lines or items.
void checkRequestValues(Command& c, const CString& host, unsigned int line) {
  // An empty host passes this check. Callers that need a host test for it first; open with type 2
  // can reach here with no host at all.
  if (host.GetLength() != 0 && !isCommandHostText(host)) {
    U_LOG(U_LOG_WARNING, kExecName, formatMessage(u"%1, %2", u"invalid remote host", host));
    fail(c, u"result=-1&error=invalid parameter", u"invalid remote host", line);
  }
  // The params value is checked in every request that calls this, even when it carries no host.
  const CString params = c.text(u"params");
  if (!isCommandParamsText(params)) {
    U_LOG(U_LOG_WARNING, kExecName, u"invalid tunnel parameters");
    fail(c, u"result=-1&error=invalid parameter", u"invalid tunnel parameters", line);
  }
}

void cmdConnect(Command& c) {
  // Checked before any parameter is read; this refusal answers -2, where every other connect error
  // answers -1.
  if (c.manager->hasOtherSession(nullptr))
    fail(c, u"result=-2&error=already have a session", u"already has a session", __LINE__);
  const CString host = c.text(u"host");
  // Missing port means 443, and only the low 16 bits are kept, so 65979 becomes 443.
  const USHORT port = static_cast<USHORT>(c.number(u"port", 443) & 0xFFFF);
  const CString user = c.text(u"user");
  CString password = c.text(u"password");
  const int ssl = c.number(u"SSLEnabled", 1);
  if (host.GetLength() == 0)
    fail(c, u"result=-1&error=LumBrix server is missing", u"LumBrix server is missing", __LINE__);
  if (user.GetLength() == 0) fail(c, u"result=-1&error=user name is missing", u"user name is missing", __LINE__);
  if (password.GetLength() == 0) fail(c, u"result=-1&error=password is missing", u"password is missing", __LINE__);
  const int code = c.manager->connect(host, port, user, password, ssl);
  // The password text is cleared whether or not connect succeeded, before a failure is raised.
  ClearString(password);
  if (code != 0) fail(c, u"result=-1&error=logon failed", u"a_manager->connect() failed", __LINE__);
  c.reply = u"result=0";
}

void cmdDisconnect(Command& c) {
  c.manager->disconnect();
  c.reply = u"result=0";
}

void cmdExit(Command& c) {
  // Zero returns normally with "result=0". A positive count, such as 3, gives "result=0&count=3";
  // a negative value gives an error reply. Both nonzero cases set their reply and then raise
  // UBreakException.
  const int left = c.manager->exit(c.unsignedNumber(u"pid", 0));
  if (left == 0) {
    c.reply = u"result=0";
    return;
  }
  if (left > 0) {
    c.reply.Format(u"result=0&count=%d", left);
  } else {
    c.reply.Format(u"result=-1&error=%d", left);
    U_LOG(U_LOG_WARNING, kExecName, formatMessage(u"%1, %2", u"a_manager->exit() failed", left));
  }
  throw UBreakException();
}

void cmdSession(Command& c) {
  const CString session = c.text(u"session");
  // Unlike connect, the session's own name is passed, and this check comes before the check for an
  // empty session.
  if (c.manager->hasOtherSession(&session))
    fail(c, u"result=-1&error=already has a session", u"already has a session", __LINE__);
  const CString host = c.text(u"host");
  const USHORT port = static_cast<USHORT>(c.number(u"port", 443) & 0xFFFF);
  const CString userAgent = c.text(u"ua");
  if (host.GetLength() == 0)
    fail(c, u"result=-1&error=LumBrix server is missing", u"LumBrix server is missing", __LINE__);
  if (session.GetLength() == 0) fail(c, u"result=-1&error=session is missing", u"session is missing", __LINE__);
  if (userAgent.GetLength() == 0) fail(c, u"result=-1&error=user agent is missing", u"user agent is missing", __LINE__);
  // The flags default to SSL 1, HTTP 1, TWyne 0, control channel 0 and pid 0. The reply is
  // "result=0" whatever attachToSession does, since nothing it returns is read.
  c.manager->attachToSession(host, port, session, userAgent, c.number(u"SSLEnabled", 1), c.number(u"HTTPEnabled", 1),
                             c.number(u"TWyneEnabled", 0), c.number(u"CtrlChannelEnabled", 0),
                             c.unsignedNumber(u"pid", 0));
  c.reply = u"result=0";
}

void cmdReinit(Command& c) {
  const CString sid = c.text(u"sid");
  if (sid.GetLength() == 0) fail(c, u"result=-1&error=invalid parameter", u"invalid parameter", __LINE__);
  // The reply carries changeSID's own code, which also becomes executeCommand's return value.
  c.result = c.manager->changeSID(sid);
  c.reply = resultText(c.result);
}

void cmdWindow(Command& c) {
  const CString handle = c.text(u"handle");
  // With no handle, the stored window is left alone. -1 is taken without the IsWindow test. A
  // handle that is not a window is ignored, and the reply is still "result=0".
  if (handle.GetLength() != 0) {
    const int value = c.number(u"handle", 0);
    const HWND window = windowFromNumber(value);
    if (value == -1 || IsWindow(window)) {
      c.manager->m_hWindow = window;
      uEventHandlerSetWindowHandle(UGetDefaultEventHandler(), window);
    }
  }
  c.reply = u"result=0";
}

void cmdProxySettingsLocation(Command& c) {
  // Only the exact text "registry" reads settings; any other location, including none, answers
  // "result=0" and changes nothing.
  if (c.text(u"location") != u"registry") {
    c.reply = u"result=0";
    return;
  }
  int code = 0;
  UException saved;
  try {
    UProxyInfo settings;
    code = readCommandProxySettings(settings);
    if (code == 0) uEventHandlerSetProxy(c.handler(), &settings);
  }
  // The catch is local, so a failure while reading or handing over the settings still ends in this
  // command's own result line.
  U_CATCH_BOUNDARY_RESULT(kExecName, u"UTunnelManager::proxy_settings_location - exception", saved, code)
  c.reply = resultText(code);
}

// A Base64 value holds the bytes of a text in the ANSI code page, as EncodeBase64 makes them; the
// decoded bytes are wiped once they are text.
CString decodeBase64Text(const CString& value) {
  // The buffer is sized from the text length by Base64DecodedBound. Only the count bytes actually
  // decoded become text, but the whole buffer is wiped.
  std::vector<BYTE> bytes(Base64DecodedBound(static_cast<size_t>(value.GetLength())));
  const size_t count = DecodeBase64Bytes(value, static_cast<size_t>(value.GetLength()), bytes.data());
  const CString text = createString(reinterpret_cast<LPCSTR>(bytes.data()), static_cast<int>(count), u"");
  SecureZeroMemory(bytes.data(), bytes.size());
  return text;
}

void cmdProxyCredentials(Command& c) {
  const CString user = decodeBase64Text(c.text(u"username"));
  const CString domain = decodeBase64Text(c.text(u"domain"));
  CString password = decodeBase64Text(c.text(u"password"));
  CString protectedPassword;
  // Only the encrypted password is handed on, and the plain copy is cleared at once; the user and
  // domain go on as plain text. This command answers "result=1", not 0.
  UCryptedString::EncryptString(protectedPassword, password);
  ClearString(password);
  uEventHandlerSetProxyCredentials(c.handler(), nullptr, nullptr, nullptr, nullptr, user, domain, protectedPassword);
  c.reply = u"result=1";
}

void logOpenFailure(const CString& localHost, int localPort, const CString& host, int port, int code) {
  U_LOG(U_LOG_ERROR, kExecName,
        formatMessage(u"%1, %2, %3, %4, %5, %6", u"openTunnel() failed (local host, local port, host, port, code)",
                      localHost, localPort, host, port, code));
}

void cmdOpen(Command& c) {
  const CString localHost = c.text(u"local_host", u"127.0.0.5");
  const int localPort = c.number(u"local_port", 8000);
  const CString host = c.text(u"host");
  const int port = c.number(u"port", 0);
  const int type = c.number(u"type", 0);
  if (type != 2) {
    if (host.GetLength() == 0) fail(c, u"result=-1&error=missing remote host", u"missing remote host", __LINE__);
    if (port == 0) fail(c, u"result=-1&error=missing remote port", u"missing remote port", __LINE__);
  }
  checkRequestValues(c, host, __LINE__);
  // openTunnel takes a non-const list, so it is given its own copy of the parsed line.
  UPropertyList params(c.params);
  UIPServer* listener = nullptr;
  const int code = c.manager->openTunnel(&params, &listener);
  // Code 2 sets its reply and raises UBreakException without logging; any other nonzero code is
  // logged and returned in the reply.
  if (code != 0) {
    c.result = code;
    c.reply = resultText(code);
    if (code == 2) throw UBreakException();
    logOpenFailure(localHost, localPort, host, port, code);
    return;
  }
  // Success with no listener is answered as "result=-1" and logged with code -1.
  if (!listener) {
    c.reply = u"result=-1";
    logOpenFailure(localHost, localPort, host, port, -1);
    return;
  }
  // The local host and port are read from the listener, not from the request; the remote host and
  // port echo the request.
  c.reply.Format(u"result=0&local_host=%s&local_port=%u&host=%s&port=%d", static_cast<LPCWSTR>(listener->m_strHost),
                 static_cast<unsigned int>(listener->m_nPort), static_cast<LPCWSTR>(host), port);
}

void cmdOpenAllTunnels(Command& c) {
  // With no host, only the params value is checked.
  checkRequestValues(c, CString(), __LINE__);
  UPropertyList params(c.params);
  try {
    c.reply = c.manager->openAllTunnels(&params, c.text(u"resource_id"));
  } catch (const UBreakException&) {
    throw;
  } catch (const UException& e) {
    e.logRecord(u"Failed to open tunnels");
    // If an exception has code 0, the reply stays as executeCommand set it,
    // "result=-1&error=error", while result becomes 0.
    if (e.getErrorCode() != 0) c.reply = u"result=-1";
    c.result = e.getErrorCode();
  }
}

void cmdClose(Command& c) {
  const CString localHost = c.text(u"local_host");
  const int localPort = c.number(u"local_port", 0);
  // The type defaults to 0 and the port to 0; the reply carries closeTunnel's code.
  const int code = c.manager->closeTunnel(c.number(u"type", 0), localHost, localPort);
  c.result = code;
  c.reply = resultText(code);
  if (code != 0)
    U_LOG(U_LOG_ERROR, kExecName, formatMessage(u"%1, %2, %3, %4", u"error closeTunnel()", localHost, localPort, code));
}

void cmdCloseAllTunnels(Command& c) {
  c.result = c.manager->closeTunnels(c.text(u"resource_id"));
  c.reply = resultText(c.result);
}

// A per-listener report: the listener is found by local host and local port; a failure is
// logged with the operation's name and both.
template <typename Output>
int listenerReport(Command& c, int (UTunnelManager::*report)(LPCWSTR, DWORD, Output&), LPCWSTR name, Output& output) {
  const CString localHost = c.text(u"local_host");
  const DWORD localPort = static_cast<DWORD>(c.number(u"local_port", 0));
  c.result = (c.manager->*report)(localHost, localPort, output);
  if (c.result != 0)
    U_LOG(U_LOG_ERROR, kExecName, formatMessage(u"%1, %2, %3, %4", name, localHost, localPort, c.result));
  return c.result;
}

void listReport(Command& c, int (UTunnelManager::*report)(LPCWSTR, DWORD, UPropertyList&), LPCWSTR name) {
  UPropertyList list;
  // On success, the list follows "result=0&" as name=value items joined by '&'.
  c.reply =
      listenerReport(c, report, name, list) == 0 ? u"result=0&" + list.toString(u'&', u'=') : resultText(c.result);
}

void cmdStatistics(Command& c) { listReport(c, &UTunnelManager::getTunnelStatistics, u"error getTunnelStatistics()"); }

void cmdTunnelDetails(Command& c) { listReport(c, &UTunnelManager::getTunnelDetails, u"error getTunnelDetails()"); }

void cmdStatisticsExt(Command& c) {
  CString text;
  const int code = listenerReport(c, &UTunnelManager::getTunnelStatisticsExt, u"error getTunnelStatisticsExt()", text);
  // Both the success reply and the failure reply end with "\r\n".
  c.reply = (code == 0 ? u"result=0&" + text : resultText(code)) + u"\r\n";
}

void cmdStatisticsByResource(Command& c) {
  UResourceTraffic totals;
  int code = 0;
  UException saved;
  try {
    // UpdateStats runs inside the same catch, so a failure in either call ends in this command's
    // reply.
    c.manager->UpdateStats();
    code = c.manager->getResourceStatistics(c.text(u"resource_id"), totals);
  }
  U_CATCH_BOUNDARY_RESULT(kExecName, u"Failed to get statistics for tunnel", saved, code)
  c.result = code;
  // The trailing '&' is there on failure too, as in "result=-1&"; the counters are added only for
  // code 0.
  c.reply.Format(u"result=%d&", code);
  if (code != 0) return;
  CString items;
  items.Format(u"recv_client=%I64u&send_client=%I64u&recv_server=%I64u&send_server=%I64u", totals.recv_client,
               totals.send_client, totals.recv_server, totals.send_server);
  c.reply += items;
}

void resolve(Command& c, bool ipv6) {
  const CString host = c.text(u"host");
  // The host is required here, and then checked in the same way as for a tunnel request.
  if (host.GetLength() == 0) fail(c, u"result=-1&error=missing remote host", u"missing remote host", __LINE__);
  checkRequestValues(c, host, __LINE__);
  CString address;
  const int code = ipv6 ? c.manager->resolveHost6(host, address) : c.manager->resolveHost4(host, address);
  c.result = code;
  // The ip item is present whatever the code, holding whatever address contains.
  c.reply.Format(u"result=%d&ip=%s\r\n", code, static_cast<LPCWSTR>(address));
}

void cmdResolve(Command& c) { resolve(c, false); }
void cmdResolveIPv6(Command& c) { resolve(c, true); }

void cmdShowTable(Command& c) {
  // The table text gets CRLF line ends between the result line and a final CRLF.
  c.reply = u"result=0\r\n" + withNetworkLineEnds(c.manager->showTable(c.text(u"id"))) + u"\r\n";
}

void cmdShowTunnelPoolInfo(Command& c) {
  CString text = u"not supported";
  // With no pool manager the text is "not supported"; otherwise the pool statistics are encoded by
  // the visitor in short form.
  UAutoRefPtr<UTiePoolManager> pools = UTiePoolManager::getInstance();
  if (pools.get()) {
    UAutoRefPtr<UStatsTiePoolManager> stats = pools->getStats();
    UDataXEREncoder encoder;
    encoder.setShortForm(true);
    stats->acceptVisitor(&encoder);
    text = encoder.getText();
  }
  c.reply = u"result=0&" + text;
}

void cmdShowFecInfo(Command& c) {
  URLDecode(c.text(u"id"));  // the identifier is read and not used: nothing is reported
  c.reply = u"result=0&not supported";
}

void showHostTable(Command& c, const CString& table) {
  // An empty table is answered with the words "table is empty" in place of the table text.
  c.reply =
      u"result=0\r\n" + (table.GetLength() != 0 ? withNetworkLineEnds(table) : CString(u"table is empty")) + u"\r\n";
}

void cmdShowtable(Command& c) { showHostTable(c, c.manager->getHostTable()); }
void cmdShowtunnels(Command& c) { showHostTable(c, c.manager->getTunnelsTable()); }

void cmdIsWaitUI(Command& c) {
  c.reply = c.manager->m_bWaitUI.load() != 0 ? u"result=0&isWaitUI=true" : u"result=0&isWaitUI=false";
}

void cmdFindProxyForURL(Command& c) {
  CString host;
  int port = 0;
  // If the lookup fails, the reply is still "result=0", with an empty proxy host and port 0.
  if (uEventHandlerFindProxyForUrl(c.handler(), c.text(u"URL"), host, port) != 0) {
    c.reply = u"result=0&proxy_host=&proxy_port=0";
    return;
  }
  c.reply.Format(u"result=0&proxy_host=%s&proxy_port=%u", static_cast<LPCWSTR>(host), static_cast<unsigned int>(port));
}

void cmdSetPreferredTunnelIp(Command& c) {
  c.result = uEventHandlerSetPreferredIPForHostName(c.handler(), c.text(u"tunnel"), c.text(u"ip"));
  c.reply = resultText(c.result);
}

void cmdSetClientCert(Command& c) {
  const CString tunnel = c.text(u"tunnel");
  const CString hash = c.text(u"clientcerthash");
  // The literal text "NULL" clears the certificate for the tunnel; any other hash, even an empty
  // one, is offered by hash.
  c.result = hash == u"NULL" ? uEventHandlerSetClientCertForHost(c.handler(), tunnel, nullptr)
                             : offerClientCertByHash(c.handler(), tunnel, hash);
  c.reply = resultText(c.result);
}

void cmdIsReady(Command& c) {
  int state = 0;
  CString suffix;
  int modal = 0;
  int closed = 0;
  // Tried in order: state 1 for a nonzero configuration generation, 2 for modal UI, 4 for a
  // session closed by the gateway, 3 for any other nonzero closed code, and 0 otherwise. The comma
  // runs the modal query before its result is tested.
  if (c.manager->getConfGeneration() != 0) {
    state = 1;
  } else if (uEventHandlerModalUIStateGet(c.handler(), &modal), modal != 0) {
    state = 2;
  } else {
    uEventHandlerIsSessionClosed(c.handler(), &closed);
    if (closed == kSessionClosedByGateway) {
      state = 4;
    } else if (closed != 0) {
      state = 3;
      // The closed code is printed unsigned, so a negative code appears as a large number.
      suffix.Format(u"&error=%u", static_cast<unsigned int>(closed));
    }
  }
  c.reply.Format(u"result=%d%s", state, static_cast<LPCWSTR>(suffix));
}

void cmdGetResourceConfig(Command& c) {
  // The resource id is URL-decoded going in, and the configuration is URL-encoded coming out, so
  // it cannot break the reply's items.
  const CString configuration = c.manager->getAppResourceConfigurationText(URLDecode(c.text(u"resource_id")));
  c.reply = u"result=0&configuration=" + URLEncode(configuration);
}

void cmdStartPortRedirector(Command& c) {
  c.manager->enablePortRedirector(URLDecode(c.text(u"resource_id")));
  c.reply = u"result=0";
}

void cmdStopPortRedirector(Command& c) {
  c.manager->disablePortRedirector(URLDecode(c.text(u"resource_id")));
  c.reply = u"result=0";
}

void cmdSetDefaultStatsWindow(Command& c) {
  const CString handle = c.text(u"handle");
  const int value = c.number(u"handle", 0);
  const HWND window = windowFromNumber(value);
  // 0 is accepted and stores a null window; any other value that is not a window raises, leaving
  // the generic error reply.
  if (value != 0 && !IsWindow(window))
    U_THROW(kExecName, u"EXCEPTION - %s, %s", u"set_default_stats_window, invalid hWnd", static_cast<LPCWSTR>(handle));
  c.manager->m_hNotifyWindow = window;
  c.reply = u"result=0";
}

void cmdInitTunnelType(Command& c) {
  U_LOG(U_LOG_WARNING, kExecName,
        formatMessage(u"%1, %2", u"init_tunnel_type: unsupported operation for the specified tunnel",
                      c.number(u"type", 0)));
  // Every type gets -5; the type is only logged.
  c.reply = resultText(-5);
}

void cmdSetLogLevel(Command& c) {
  const int value = c.number(u"value", 0);
  // The range 31 to 127 is inclusive, so 31 is accepted and 30 is answered "result=1". Without a
  // log the value is dropped, yet the reply is still "result=0".
  if (value >= 31 && value <= 127) {
    if (g_errorLog) g_errorLog->SetLevel(value);
    c.reply = u"result=0";
    return;
  }
  U_LOG(U_LOG_WARNING, kExecName, UMessageFormat(u"Bad log level provided: %1").arg(value));
  c.reply = u"result=1";
}

// A command name and the function that fills the reply from a Command.
struct CommandEntry {
  LPCWSTR name;
  void (*run)(Command&);
};

// In the order the names are tried; names compare exactly.
const CommandEntry kCommands[] = {
    {u"connect", cmdConnect},
    {u"disconnect", cmdDisconnect},
    {u"exit", cmdExit},
    {u"session", cmdSession},
    {u"reinit", cmdReinit},
    {u"window", cmdWindow},
    {u"proxy_settings_location", cmdProxySettingsLocation},
    {u"proxy_credentials", cmdProxyCredentials},
    {u"open", cmdOpen},
    {u"open_all_tunnels", cmdOpenAllTunnels},
    {u"close", cmdClose},
    {u"close_all_tunnels", cmdCloseAllTunnels},
    {u"statistics", cmdStatistics},
    {u"statistics_ext", cmdStatisticsExt},
    {u"statistics_by_resource", cmdStatisticsByResource},
    {u"tunnel_details", cmdTunnelDetails},
    {u"resolve", cmdResolve},
    {u"resolveIPv6", cmdResolveIPv6},
    {u"show_table", cmdShowTable},
    {u"show_tunnel_pool_info", cmdShowTunnelPoolInfo},
    {u"show_fec_info", cmdShowFecInfo},
    {u"showtable", cmdShowtable},
    {u"showtunnels", cmdShowtunnels},
    {u"isWaitUI", cmdIsWaitUI},
    {u"FindProxyForURL", cmdFindProxyForURL},
    {u"set_preferred_tunnel_ip", cmdSetPreferredTunnelIp},
    {u"set_client_cert", cmdSetClientCert},
    {u"is_ready", cmdIsReady},
    {u"get_resource_config", cmdGetResourceConfig},
    {u"start_port_redirector", cmdStartPortRedirector},
    {u"stop_port_redirector", cmdStopPortRedirector},
    {u"set_default_stats_window", cmdSetDefaultStatsWindow},
    {u"init_tunnel_type", cmdInitTunnelType},
    {u"set_log_level", cmdSetLogLevel},
};

}  // namespace

int UTunnelManager::executeCommand(const CString& line, UTunnelManager* manager, CString& reply) {
  int result = 0;
  // Set before the try, so any exception raised before a command writes its reply returns this
  // generic error.
  reply = u"result=-1&error=error";
  UException saved;
  try {
    if (!manager) U_THROW(kExecName, u"EXCEPTION - %s", u"manager is NULL");
    UPropertyList params;
    // Splits the line into items on '&' and each item into name and value on '='.
    params.ParsePairs(line, u'&', u'=');
    const CString name = params.getProperty(u"cmd");
    U_LOG(U_LOG_INFO, kExecName, formatMessage(u"%1, %2", u"command", name));
    const CommandEntry* entry = nullptr;
    // A linear search that stops at the first match; names are case-sensitive, so "Connect" is an
    // unknown command.
    for (const CommandEntry& candidate : kCommands) {
      if (name == candidate.name) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) {
      // The name is echoed in the reply, and result stays 0.
      reply = u"result=-1&error=unknown command = " + name;
    } else {
      Command command{manager, params, reply, result};
      entry->run(command);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kExecName, u"UTunnelManager.executeCommand() - EXCEPTION", saved, result)
  U_LOG(U_LOG_DEBUG, kExecName, formatMessage(u"%1, %2", u"result", reply));
  return result;
}
