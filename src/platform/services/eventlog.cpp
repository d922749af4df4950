/*
 * Sends event-log reports to the local syslog daemon. RegisterEventSourceW turns a source name
 * into a syslog-safe tag, picks the socket path from an environment variable or /dev/log, and
 * stores both in a process-wide handle table. ReportEventW looks the handle up and builds one
 * datagram: priority, local timestamp, tag, process id, the report's strings and any raw data in
 * hex. It sends that datagram over a fresh Unix datagram socket. DeregisterEventSource drops the
 * table entry. Failures return FALSE or null with the reason in the last error.
 */
#include "platform/eventlog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/handle_table.h"
#include "platform/scoped_fd.h"
#include "platform/kernel/syserror.h"
#include "platform/utf.h"

namespace {

// Syslog's daemon facility. The priority number is facility * 8 + severity, so an information
// event gives 3 * 8 + 6 = 30 and shows as <30>.
const int kFacilityDaemon = 3;
// Upper bound on one datagram's length: the hex dump stops before passing it, and longer text is
// cut to it.
const size_t kMaxDatagram = 8192;

struct EventSource {
  std::string tag;     // the source's name as syslog shows it
  std::string socket;  // the syslog socket's path
};

// Event-source handles are no kernel objects: they have a table of their own.
struct EventSourceHandle__;
using EventSourceTable = vemto_platform::HandleTable<EventSource, EventSourceHandle__*>;
// Created on first use and never destroyed. RegisterEventSourceW adds to it, ReportEventW finds in
// it and DeregisterEventSource removes from it.
EventSourceTable& Sources() {
  static auto* table = new EventSourceTable;
  return *table;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Error maps to severity 3; warning and audit failure map to 4; audit success maps to 5; anything
// else, information included, maps to 6.
int Severity(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return 3;      // err
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return 4;   // warning
    case EVENTLOG_AUDIT_SUCCESS: return 5;   // notice
    default: return 6;                       // info
  }
}

// A name syslog readers take as one tag: no blanks, colons, brackets or control characters.
std::string Tag(const std::string& name) {
  std::string tag;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Every byte below 0x21 (space and controls), DEL, ':' and the brackets becomes '_', so the
    // name cannot end the tag early or fake a pid; "evil: [1]\nname" becomes "evil___1__name".
    // Bytes from 0x80 up pass unchanged, so UTF-8 names survive.
    tag.push_back(u < 0x21 || u == 0x7f || c == ':' || c == '[' || c == ']' ? '_' : c);
  }
  return tag.empty() ? std::string("-") : tag;
}

// Replaces control bytes and DEL with a space so a newline or tab in a report string cannot split
// the syslog line; "line\nbreak" becomes "line break".
void AppendText(std::string* out, const std::string& text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    out->push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
}

}  // namespace

// A non-empty server name is refused, since only the local syslog is reachable. The socket path is
// read once here, so changing the environment later affects only sources registered afterwards.
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName) {
  if (lpUNCServerName && *lpUNCServerName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (!lpSourceName || !*lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto source = std::make_shared<EventSource>();
  source->tag = Tag(vemto_platform::Utf16ToUtf8(lpSourceName));
  const char* path = getenv("VEMTO_SYSLOG_SOCKET");
  source->socket = path && *path ? path : "/dev/log";
  return reinterpret_cast<HANDLE>(Sources().Add(std::move(source)));
}

BOOL DeregisterEventSource(HANDLE hEventLog) {
  if (!Sources().Remove(reinterpret_cast<EventSourceHandle__*>(hEventLog))) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD, DWORD, PSID, WORD wNumStrings, DWORD dwDataSize,
                  LPCWSTR* lpStrings, LPVOID lpRawData) {
  // The returned shared_ptr keeps the source alive for this call even if another thread
  // deregisters the handle meanwhile.
  std::shared_ptr<EventSource> source = Sources().Find(reinterpret_cast<EventSourceHandle__*>(hEventLog));
  if (!source) return Fail(ERROR_INVALID_HANDLE);
  // A count or size given without its pointer is rejected; zero counts allow null pointers.
  if ((wNumStrings && !lpStrings) || (dwDataSize && !lpRawData)) return Fail(ERROR_INVALID_PARAMETER);

  char stamp[32] = "";
  const time_t now = time(nullptr);
  struct tm local;
  // Month abbreviation, space-padded day and time. If localtime_r fails, the stamp stays empty and
  // the header simply lacks it.
  if (localtime_r(&now, &local)) strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string message = "<" + std::to_string(kFacilityDaemon * 8 + Severity(wType)) + ">" + stamp + " " +
                        source->tag + "[" + std::to_string(getpid()) + "]: ";
  // Strings are joined by single spaces, and a null entry counts as empty, so a list holding only
  // nullptr yields empty text.
  for (WORD i = 0; i < wNumStrings; ++i) {
    if (i) message.push_back(' ');
    AppendText(&message, vemto_platform::Utf16ToUtf8(lpStrings[i] ? lpStrings[i] : u""));
  }
  if (dwDataSize) {
    static const char kHex[] = "0123456789abcdef";
    message += " data=";
    const auto* data = static_cast<const unsigned char*>(lpRawData);
    // Each byte becomes two lowercase hex digits, high nibble first: {0x01, 0xab} gives
    // "data=01ab". The loop stops once two more digits would pass kMaxDatagram.
    for (DWORD i = 0; i < dwDataSize && message.size() + 2 <= kMaxDatagram; ++i) {
      message.push_back(kHex[data[i] >> 4]);
      message.push_back(kHex[data[i] & 15]);
    }
  }
  // Report strings are not bounded while appended, so long text can still exceed the limit and is
  // cut here.
  if (message.size() > kMaxDatagram) message.resize(kMaxDatagram);

  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so a path filling it entirely is
  // refused.
  if (source->socket.size() >= sizeof addr.sun_path) return Fail(ERROR_FILENAME_EXCED_RANGE);
  memcpy(addr.sun_path, source->socket.c_str(), source->socket.size() + 1);
  // Each report uses a new unbound datagram socket, and ScopedFd closes it on every return path.
  vemto_platform::ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(vemto_platform::Win32ErrorFromErrno(errno));
  // MSG_NOSIGNAL keeps a send error from raising SIGPIPE, and interrupted sends are retried.
  const ssize_t sent = vemto_platform::RetryOnEintr([&] {
    return sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&addr),
                  sizeof addr);
  });
  // A short send counts as a write fault. A send error is mapped from errno; a missing socket path
  // comes back as ERROR_FILE_NOT_FOUND, as the tests expect.
  if (sent != static_cast<ssize_t>(message.size()))
    return Fail(sent < 0 ? vemto_platform::Win32ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
  return TRUE;
}
