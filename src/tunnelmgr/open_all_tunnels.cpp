// "open_all_tunnels": every application tunnel a resource's configuration lists, one listener
// per remote port, with one numbered group of reply items per listener tried.
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "tunnel/ip_server.h"
#include "tunnelmgr/tunnel_manager.h"

namespace {

// Names the function in this file's log lines.
const WCHAR kName[] = u"UTunnelManager::openAllTunnels";

// A port text: a single port, or a range split at its last '-'. False when neither reads.
struct PortSpec {
  // For a single port, low and high hold the same value; a zero low with range false is what the
  // caller treats as unreadable text.
  WORD low = 0;
  WORD high = 0;
  bool range = false;
};

// A text that is neither a range nor a 16-bit number gives low 0 and range false; a range is
// returned as read, even when an end reads as 0 or high is below low.
PortSpec readPorts(const CString& text) {
  PortSpec spec;
  if (isPortRange(text)) {
    CString low, high;
    SplitString(text, low, high, u'-', false, true);
    spec.low = toUINT16(low, 0, nullptr);
    spec.high = toUINT16(high, 0, nullptr);
    spec.range = true;
  } else {
    spec.low = spec.high = toUINT16(text, 0, nullptr);
  }
  return spec;
}

CString indexed(LPCWSTR name, int i) {
  CString text;
  text.Format(u"%s%d", name, i);
  return text;
}

}  // namespace

// Builds one '&'-joined reply. The item number n counts every listener tried and every remote port
// rejected, across all tunnels, not the tunnel index i. A three-port range in tunnel 0 takes n 0
// to 2, and tunnel 1 starts at 3.
CString UTunnelManager::openAllTunnels(UPropertyList* params, const CString& resourceId) {
  UPropertyList configuration;
  getAppResourceConfiguration(resourceId, configuration);
  if (ULogEnabled(U_LOG_DEBUG))
    ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kName,
              formatMessage(u"resource config:\n%1", configuration.toString(u'\n', u'=')));

  CString reply;
  // A missing count gives 0 and the single item "result0=7" with no trailing '&'. A negative count
  // skips the loop and returns an empty reply.
  const int count = configuration.getProperty(u"tunnel_count", 0);
  if (count == 0) {
    U_LOG(U_LOG_WARNING, kName, u"No tunnels avaliable for current platform under specified resource");
    reply.Format(u"result0=%d", 7);
    return reply;
  }

  int n = 0;
  for (int i = 0; i < count; ++i) {
    UPropertyList list;
    // The list is rebuilt for each tunnel, so one tunnel's host and port settings never carry into
    // the next.
    if (params) list += *params;
    list.setProperty(u"type", 1);
    const CString localHost = configuration.getProperty(indexed(u"local_host", i));
    const CString localPortText = configuration.getProperty(indexed(u"local_port", i));
    const CString remoteHost = configuration.getProperty(indexed(u"remote_host", i));
    const CString remoteHostIp = configuration.getProperty(indexed(u"remote_host_ip", i));
    const CString remotePortText = configuration.getProperty(indexed(u"remote_port", i));

    const PortSpec remote = readPorts(remotePortText);
    // Only a single unreadable port is rejected here; it takes a number with code 6 but adds no
    // host or port items.
    if (!remote.range && remote.low == 0) {
      if (ULogEnabled(U_LOG_WARNING))
        ULogWrite(U_LOG_WARNING, __FILE__, __LINE__, kName,
                  formatMessage(u"Failed to parse remote port '%1'", remotePortText));
      CString item;
      item.Format(u"result%d=%d&", n, 6);
      reply += item;
      ++n;
      continue;
    }

    const PortSpec local = readPorts(localPortText);
    // With an empty or unreadable local port, local ports follow the remote ones, and
    // localConfigured stays false so desired_local_port is reported as 0.
    WORD firstLocal = remote.low;
    bool localConfigured = false;
    if (local.range || local.low != 0) {
      firstLocal = local.low;
      localConfigured = true;
    } else if (localPortText.GetLength() != 0 && ULogEnabled(U_LOG_WARNING)) {
      ULogWrite(U_LOG_WARNING, __FILE__, __LINE__, kName,
                formatMessage(u"Failed to parse local port '%1', falling back to %2", localPortText, remote.low));
    }

    list.setProperty(u"host", remoteHost);
    list.setProperty(u"remote_host_ip", remoteHostIp);
    if (localHost.GetLength() != 0) list.setProperty(u"local_host", localHost);

    // A range whose high end is below its low end opens nothing.
    for (DWORD port = remote.low; port <= remote.high; ++port) {
      // Local ports move in step with remote ones: local 5000 with remote 1000-1002 gives 5000,
      // 5001 and 5002.
      list.setProperty(u"local_port", static_cast<DWORD>(firstLocal + (port - remote.low)));
      list.setProperty(u"port", port);
      UIPServer* listener = nullptr;
      int code = openTunnel(&list, &listener);
      // A success code without a listener counts as failure, so the success branch never reads a
      // null listener.
      if (code == 0 && !listener) code = -1;
      CString items;
      items.Format(u"result%d=%d&", n, code);
      if (code != 0) {
        CString failed;
        // Failure items name the remote host and port so the caller can tell which listener
        // failed.
        failed.Format(u"host%d=%s&port%d=%d&", n, static_cast<LPCWSTR>(remoteHost), n, static_cast<int>(port));
        items += failed;
        if (ULogEnabled(U_LOG_ERROR))
          ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, kName,
                    formatMessage(u"Failed to open tunnel (%1) %2:%3 -> %4:%5, tunnel %6 of %7, resource %8", code,
                                  localHost, static_cast<unsigned>(firstLocal + (port - remote.low)), remoteHost,
                                  static_cast<unsigned>(port), i, count, resourceId));
      } else {
        CString opened;
        // Success items put the listener's actual host and port next to the desired ones from the
        // configuration.
        opened.Format(
            u"local_host%d=%s&desired_local_host%d=%s&local_port%d=%d&desired_local_port%d=%d&host%d=%s&port%d=%d&", n,
            static_cast<LPCWSTR>(listener->m_strHost), n, static_cast<LPCWSTR>(localHost), n,
            static_cast<int>(listener->m_nPort), n,
            static_cast<int>(localConfigured ? firstLocal + (port - remote.low) : 0), n,
            static_cast<LPCWSTR>(remoteHost), n, static_cast<int>(port));
        items += opened;
      }
      reply += items;
      ++n;
    }
  }
  return reply;
}
