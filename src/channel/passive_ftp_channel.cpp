/*
 * Passes an FTP control stream between the client and its transport. When a successful write is
 * exactly PASV\r\n or EPSV\r\n, the next successful read is taken as the server's reply and
 * rewritten. The data host and port in a 227 or 229 reply go to a tunnel server as an open command
 * over a new socket. The local host and port it answers with then replace them in the reply,
 * within the room Read leaves free in the caller's buffer. setProperties fills in the tunnel
 * server, the hosts and the parameters that the open command needs.
 */
#include "channel/passive_ftp_channel.h"

#include <cstring>

#include "base/auto_memory.h"
#include "base/exception.h"
#include "base/m_strings.h"
#include "base/message_format.h"
#include "net/overlapped_io_socket.h"

// Shared by every channel, and atomic so that any thread can change it.
std::atomic<DWORD> UPassiveFTPChannel::s_commandTimeoutMs{UPassiveFTPChannel::kDefaultCommandTimeoutMs};

namespace {

const WCHAR kOpenName[] = u"UPassiveFTPChannel::_openNewTunnel()";
const WCHAR kConnectError[] = u"UPassiveFTPChannel::_openNewTunnel() - skt.connect error()";

// ASCII digits only.
bool isDigit(BYTE c) { return c >= '0' && c <= '9'; }

// Bytes as the UTF-16 units of their values, for log lines and addresses.
CString bytesText(const BYTE* data, int length) {
  CString text;
  if (length <= 0) return text;
  LPWSTR out = text.GetBuffer(length);
  for (int i = 0; i < length; ++i) out[i] = static_cast<WCHAR>(data[i]);
  text.ReleaseBuffer(length);
  return text;
}

// Replaces data[from, to) of a reply of n bytes with the low bytes of `text`; the caller has
// checked that the result fits. Answers the new length.
int splice(BYTE* data, int n, int from, int to, const CString& text) {
  // memmove copes with the tail's old and new places overlapping. Example: n=40 with [10,30)
  // replaced by 25 units moves the 10 tail bytes to 35 and returns 45.
  const int length = text.GetLength();
  std::memmove(data + from + length, data + to, static_cast<size_t>(n - to));
  LPCWSTR units = text;
  for (int i = 0; i < length; ++i) data[from + i] = static_cast<BYTE>(units[i] & 0xFF);
  return n - (to - from) + length;
}

// The answer without the line end readln keeps.
CString withoutLineEnd(CString text) {
  int length = text.GetLength();
  LPCWSTR units = text;
  while (length > 0 && (units[length - 1] == u'\n' || units[length - 1] == u'\r')) --length;
  return text.Left(length);
}

}  // namespace

UPassiveFTPChannel::UPassiveFTPChannel(IUChannel* transport)
    : IUChannelImpl(transport), m_commandPort(0), m_pendingRequest(kNone) {}

UPassiveFTPChannel::~UPassiveFTPChannel() {}

// A zero is stored as 1 ms, so the timeout is never 0.
void UPassiveFTPChannel::setCommandTimeout(DWORD ms) { s_commandTimeoutMs.store(ms ? ms : 1); }
DWORD UPassiveFTPChannel::commandTimeout() { return s_commandTimeoutMs.load(); }

int UPassiveFTPChannel::setProperties(UPropertyList* properties) {
  if (properties) {
    CString params = properties->getProperty(u"Params");
    // Each & becomes |, because the open command separates its own pairs with &.
    params.Replace(u'&', u'|');
    m_tunnelParameters.setProperty(u"params", params);
    m_tunnelParameters.setProperty(u"compression", properties->getProperty(u"CompressionString"));
    m_tunnelParameters.setProperty(u"ntfy_wnd", properties->getProperty(u"NtfyWndHandle"));
    m_tunnelParameters.setProperty(u"TwyneResourceID", properties->getProperty(u"TwyneResourceID"));
    m_commandHost = properties->getProperty(u"TunnelServerHost");
    m_commandPort = properties->getProperty(u"TunnelServerPort", 0);
    m_remoteHost = properties->getProperty(u"RemoteHost");
    m_localHost = properties->getProperty(u"LocalHost");
  }
  // The properties always go down to the transport. Without one, the result is -1.
  return m_iTransport ? m_iTransport->setProperties(properties) : -1;
}

int UPassiveFTPChannel::Write(const BYTE* data, int offset, int count) {
  if (!m_iTransport) {
    m_bOpen = 0;
    return -1;
  }
  // A result of zero or less marks the channel closed and is returned as it came. egress_in counts
  // the bytes asked for, and egress_out counts the bytes the transport took.
  const int result = m_iTransport->Write(data, offset, count);
  if (result <= 0) {
    m_bOpen = 0;
    return result;
  }
  const ULONGLONG asked = static_cast<ULONGLONG>(count > 0 ? count : 0);
  m_sent += asked;
  m_stats.stats.egress_in.m_value += asked;
  m_stats.stats.egress_out.m_value += static_cast<ULONGLONG>(result);
  m_stats.stats.egress_in_count.m_value += 1;
  m_stats.stats.egress_out_count.m_value += 1;

  const BYTE* bytes = data ? data + offset : nullptr;
  // Only a write that begins with exactly PASV\r\n or EPSV\r\n arms a rewrite. Any other
  // successful write disarms it, so only the reply read straight after the command is rewritten.
  if (bytes && count >= 6 && std::memcmp(bytes, "PASV\r\n", 6) == 0) {
    m_pendingRequest = kPasv;
    U_LOG(U_LOG_INFO, u"UPassiveFTPChannel:Write", u"UPassiveFTPChannel:Write: requested FTP passive mode\n");
  } else if (bytes && count >= 6 && std::memcmp(bytes, "EPSV\r\n", 6) == 0) {
    m_pendingRequest = kEpsv;
    U_LOG(U_LOG_INFO, u"UPassiveFTPChannel:Write",
          u"UPassiveFTPChannel:Write: requested extended passive mode (EPSV)\n");
  } else {
    m_pendingRequest = kNone;
  }
  return result;
}

int UPassiveFTPChannel::Read(BYTE* buffer, int capacity) {
  // A buffer of 64 bytes or more reads kRewriteReserve bytes fewer, leaving room for a longer
  // reply. Smaller buffers are read in full and never rewritten.
  const int asked = capacity >= 64 ? capacity - kRewriteReserve : capacity;
  if (!m_iTransport) return -1;
  const int got = m_iTransport->Read(buffer, asked);
  // An error or zero is returned before the switch, so a pending PASV or EPSV stays armed for the
  // next read.
  if (got <= 0) return got;
  int n = got;
  switch (m_pendingRequest) {
    case kPasv:
      // The request is cleared before the rewrite, so only one reply is ever changed.
      m_pendingRequest = kNone;
      n = rewritePasvReply(buffer, got, capacity);
      break;
    case kEpsv:
      U_LOG(U_LOG_INFO, u"UPassiveFTPChannel::Read", u"EPSV enter");
      m_pendingRequest = kNone;
      n = rewriteEpsvReply(buffer, got, capacity);
      break;
    default:
      break;
  }
  m_received += static_cast<ULONGLONG>(n);
  // ingress_in counts the bytes from the transport, and ingress_out counts the bytes handed on
  // after any rewrite.
  m_stats.stats.ingress_in.m_value += static_cast<ULONGLONG>(got);
  m_stats.stats.ingress_out.m_value += static_cast<ULONGLONG>(n);
  m_stats.stats.ingress_in_count.m_value += 1;
  m_stats.stats.ingress_out_count.m_value += 1;
  return n;
}

int UPassiveFTPChannel::rewritePasvReply(BYTE* data, int n, int capacity) {
  static const WCHAR kName[] = u"UPassiveFTPChannel::Read";
  if (capacity < 64 || n <= 16) return n;
  int i = 0;
  while (i < n && isDigit(data[i])) ++i;
  // The reply must begin with exactly the three digits 227 and have at least 14 more bytes. The
  // next digit after that starts the address. Example: in "227 Entering Passive Mode
  // (10,0,0,5,195,80)", start is the 1 of 10.
  if (i != 3 || std::memcmp(data, "227", 3) != 0 || n - i < 14) return n;
  while (i < n && !isDigit(data[i])) ++i;
  if (i >= n) return n;
  const int start = i;

  // Four runs of digits, one separator of any kind after each of the first three.
  CString address;
  for (int run = 0; run < 4; ++run) {
    const int first = i;
    while (i < n && isDigit(data[i])) ++i;
    if (run > 0) address += u'.';
    address += bytesText(data + first, i - first);
    if (run < 3) {
      if (i >= n) return n;
      ++i;
    }
  }
  // A reply holding exactly this address uses m_remoteHost as the data host instead.
  if (address == u"127.555.555.555") address = m_remoteHost;

  // The port bytes, each taken modulo 256 as its digits come (a long run cannot overflow).
  unsigned portBytes[2] = {0, 0};
  // Example: 195,80 gives 195*256+80 = 50000. A run such as 300 gives 44, because each step is
  // reduced modulo 256.
  for (unsigned& value : portBytes) {
    if (i >= n) return n;
    ++i;
    while (i < n && isDigit(data[i])) value = (value * 10 + (data[i++] - '0')) % 256;
  }
  const int end = i;
  // The port must be followed by at least one more byte, such as the closing bracket. Otherwise
  // the reply passes unchanged.
  if (end >= n) return n;
  const USHORT port = static_cast<USHORT>(portBytes[0] * 256 + portBytes[1]);

  CString localHost = m_localHost;
  USHORT localPort = port;
  // localHost and localPort go out in the open command as they are now, and the tunnel's answer
  // overwrites them. A failed tunnel leaves the reply as it was.
  if (!_openNewTunnel(address, port, localHost, localPort)) return n;

  CString replacement = localHost;
  replacement.Replace(u'.', u',');
  CString portText;
  portText.Format(u",%hu,%hu", static_cast<USHORT>(localPort >> 8), static_cast<USHORT>(localPort & 0xFF));
  replacement += portText;
  // The reserve covers usual addresses; a longer local host must not run past the caller's
  // buffer: the reply then goes on unchanged.
  if (n - (end - start) + replacement.GetLength() > capacity) {
    if (ULogEnabled(U_LOG_ERROR))
      ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, kName,
                formatMessage(u"rewritten reply does not fit the buffer, passed unchanged (%1 of %2 bytes)",
                              n - (end - start) + replacement.GetLength(), capacity));
    return n;
  }
  n = splice(data, n, start, end, replacement);
  if (ULogEnabled(U_LOG_INFO)) {
    CString text;
    text.Format(u"UPassiveFTPChannel::Read:Entering passive mode on %s\n", static_cast<LPCWSTR>(replacement));
    ULogWrite(U_LOG_INFO, __FILE__, __LINE__, kName, text);
  }
  return n;
}

int UPassiveFTPChannel::rewriteEpsvReply(BYTE* data, int n, int capacity) {
  static const WCHAR kName[] = u"UPassiveFTPChannel::Read";
  auto fail = [&](const UMessageFormat& text) {
    if (ULogEnabled(U_LOG_ERROR)) ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, kName, text);
    return n;
  };
  // The reply needs at least 11 bytes and at least 4 free bytes after them in the buffer.
  if (capacity - n < 4 || n < 11)
    return fail(formatMessage(u"Not enough space to process resonse (buffer size in bytes)", n));
  int i = 0;
  while (i < n && isDigit(data[i])) ++i;
  if (i >= n) return fail(formatMessage(u"failed to read status code"));
  if (i != 3 || std::memcmp(data, "229", 3) != 0)
    return fail(formatMessage(u"status code rejected (code)", bytesText(data, i)));

  const auto unparsable = [&] {
    return fail(formatMessage(u"cannot parse port information (buffer)", bytesText(data, n)));
  };
  // Example: "229 Entering Extended Passive Mode (|||6446|)" has 8 bytes between the brackets.
  // Lengths from 6 to 10 allow from 2 to 6 port digits between the three leading delimiters and
  // the closing one.
  const BYTE* open = static_cast<const BYTE*>(std::memchr(data + i, '(', static_cast<size_t>(n - i)));
  if (!open) return unparsable();
  const int inner = static_cast<int>(open - data) + 1;
  const BYTE* close = static_cast<const BYTE*>(std::memchr(data + inner, ')', static_cast<size_t>(n - inner)));
  if (!close) return unparsable();
  const int innerLength = static_cast<int>(close - data) - inner;
  if (innerLength < 6 || innerLength > 10) return unparsable();
  const BYTE delimiter = data[inner];
  if (data[inner + 1] != delimiter || data[inner + 2] != delimiter || data[inner + innerLength - 1] != delimiter)
    return unparsable();
  const int digitsFrom = inner + 3;
  const int digitsTo = inner + innerLength - 1;
  DWORD value = 0;
  for (int k = digitsFrom; k < digitsTo; ++k) {
    if (!isDigit(data[k])) return unparsable();
    value = value * 10 + static_cast<DWORD>(data[k] - '0');  // at most six digits
  }
  const USHORT port = static_cast<USHORT>(value);

  CString localHost = m_localHost;
  USHORT localPort = port;
  // The reply carries only a port, so the tunnel always aims at m_remoteHost.
  if (!_openNewTunnel(m_remoteHost, port, localHost, localPort))
    return fail(formatMessage(u"fail to open tunnel (dst host, dst port)", m_remoteHost, port));

  // The digits change only when the tunnel gives another port. Example: 6446 becoming 50001 grows
  // the reply by one byte, which is checked against capacity first.
  if (localPort != port) {
    CString portText;
    portText.Format(u"%u", static_cast<unsigned>(localPort));
    if (n - (digitsTo - digitsFrom) + portText.GetLength() > capacity)
      return fail(formatMessage(u"rewritten reply does not fit the buffer, passed unchanged (%1 bytes)", capacity));
    n = splice(data, n, digitsFrom, digitsTo, portText);
  }
  if (ULogEnabled(U_LOG_INFO))
    ULogWrite(U_LOG_INFO, __FILE__, __LINE__, kName,
              formatMessage(u"Entering extended passive mode EPSV [%1]:%2 -> [%3]:%4", m_remoteHost, port, localHost,
                            localPort));
  return n;
}

CString UPassiveFTPChannel::buildOpenCommand(const CString& dataHost, USHORT dataPort, const CString& localHost,
                                             USHORT localPort) const {
  CString command;
  command.Format(u"cmd=open&type=%d&host=%s&port=%u&local_host=%s&local_port=%u&port_auto_increment=1&", 3,
                 static_cast<LPCWSTR>(dataHost), static_cast<unsigned>(dataPort), static_cast<LPCWSTR>(localHost),
                 static_cast<unsigned>(localPort));
  command += m_tunnelParameters.toString(u'&', u'=');
  command += u"\r\n";
  return command;
}

// The answer is read as pairs joined by & and =. It succeeds only when result parses as an integer
// equal to 0. A missing local_port gives 0.
bool UPassiveFTPChannel::parseOpenAnswer(const CString& answer, CString& localHost, USHORT& localPort) {
  UPropertyList pairs;
  pairs.ParsePairs(answer, u'&', u'=');
  const UHashTableItem* result = pairs.findItem(u"result");
  if (!result) return false;
  int ok = 0;
  const int code = toInt(result->m_value, -1, &ok);
  if (!ok || code != 0) return false;
  localHost = pairs.getProperty(u"local_host");
  localPort = toUINT16(pairs.getProperty(u"local_port"), 0, nullptr);
  return true;
}

bool UPassiveFTPChannel::_openNewTunnel(const CString& dataHost, USHORT dataPort, CString& localHost,
                                        USHORT& localPort) {
  try {
    const CString command = buildOpenCommand(dataHost, dataPort, localHost, localPort);
    const DWORD timeoutMs = commandTimeout();
    // Milliseconds round up to whole seconds for connect, capped at 3600. Example: 1500 ms gives 2
    // s.
    const int connectSeconds = static_cast<int>(timeoutMs >= 3600000 ? 3600 : (timeoutMs + 999) / 1000);
    UOverlappedIOSocket socket;
    socket.setHost(m_commandHost);
    socket.setPort(static_cast<USHORT>(m_commandPort));
    if (socket.connect(connectSeconds) != 0) U_THROW(kOpenName, u"%s", kConnectError);
    AutoMemory bytes;
    const int length = StringToByteStream(command, bytes, CP_ACP);
    // Sending fewer bytes than the command holds counts as a connect failure.
    if (socket.send(bytes.getBlock(), static_cast<DWORD>(length)) != length) U_THROW(kOpenName, u"%s", kConnectError);
    CString answer = socket.readln(static_cast<int>(timeoutMs));
    // An empty answer after a timeout gets its own message. Other empty answers fail further down
    // as connect errors.
    if (answer.GetLength() == 0 && socket.getErrorCode() == WSAETIMEDOUT)
      U_THROW(kOpenName, u"UPassiveFTPChannel::_openNewTunnel() - no answer within %u ms", timeoutMs);
    // After the first line, the send side is shut and one more line is read and thrown away before
    // the socket closes.
    socket.shutdown(SD_SEND);
    socket.readln(static_cast<int>(timeoutMs));
    socket.close(TRUE);
    answer = withoutLineEnd(answer);
    if (answer.GetLength() == 0) U_THROW(kOpenName, u"%s", kConnectError);
    if (!parseOpenAnswer(answer, localHost, localPort))
      U_THROW(kOpenName, u"UPassiveFTPChannel::_openNewTunnel() - error, server response=\"%s\"",
              static_cast<LPCWSTR>(answer));
    return true;
  } catch (const UException& e) {
    if (ULogEnabled(U_LOG_ERROR)) {
      CString text(u"EXCEPTION caught: ");
      text += e.getMessage();
      ULogWrite(U_LOG_ERROR, __FILE__, __LINE__, kOpenName, text);
    }
  } catch (...) {
    U_LOG(U_LOG_ERROR, kOpenName, u"UPassiveFTPChannel::_openNewTunnel() - EXCEPTION!");
  }
  return false;
}
