// Command lines from fuzz input, in both forms a reader hands on: a raw line, or an HTTP request
// line turned into its command. Each goes through the header and value checks and through
// UTunnelManager::executeCommand on a manager that is not listening; commands whose work leaves
// the process (gateway requests, the registry, certificate stores) are parsed but not run.
// Every reply starts with "result=", and the checks' answers hold what they promise.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/hash_table.h"
#include "base/m_strings.h"
#include "net/fuzz_text.h"
#include "tunnelmgr/command_text.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

bool startsWith(const CString& text, LPCWSTR prefix) {
  const CString p(prefix);
  return text.GetLength() >= p.GetLength() && text.Left(p.GetLength()) == p;
}

bool leavesTheProcess(const CString& name) {
  static const LPCWSTR kOutside[] = {u"connect",
                                     u"disconnect",
                                     u"reinit",
                                     u"open",
                                     u"open_all_tunnels",
                                     u"resolve",
                                     u"resolveIPv6",
                                     u"proxy_settings_location",
                                     u"set_client_cert",
                                     u"start_port_redirector",
                                     u"stop_port_redirector"};
  for (LPCWSTR outside : kOutside)
    if (name == outside) return true;
  return false;
}

void checkValueChecks(const CString& text) {
  if (isCommandParamsText(text)) {
    for (int i = 0; i < text.GetLength(); ++i) Check(text[i] > u' ' && text[i] != 0x7F);
  }
  if (isCommandHostText(text)) {
    for (int i = 0; i < text.GetLength(); ++i) {
      const WCHAR c = text[i];
      Check((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
            c == u'-' || c == u'_' || c == u':' || c == u'[' || c == u']');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static UTunnelManager* manager = new UTunnelManager();
  const std::u16string text = FuzzText(data, size);
  const CString line(text.c_str());

  checkValueChecks(line);
  const CString refusal = commandHttpHeaderRefusal(line, u"127.0.0.1:9797");
  Check(refusal.GetLength() == 0 || refusal == u"Origin header" || refusal == u"Host header");

  CString command = line;
  if (isCommandHttpRequest(line)) {
    command = commandFromHttpRequestLine(line);
    const CString tail(u"&transport=http");
    const bool withTransport = command.GetLength() >= tail.GetLength() && command.Right(tail.GetLength()) == tail;
    Check(withTransport || command == Trimmed(line));
  }

  UPropertyList items;
  items.ParsePairs(command, u'&', u'=');
  checkValueChecks(items.getProperty(u"host"));
  checkValueChecks(items.getProperty(u"params"));
  if (leavesTheProcess(items.getProperty(u"cmd"))) return 0;

  CString reply;
  UTunnelManager::executeCommand(command, manager, reply);
  Check(startsWith(reply, u"result="));
  return 0;
}
