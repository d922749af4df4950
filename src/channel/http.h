// The tunnel stack's small HTTP/1.0 layer: the parsed answer (UHTTPResponse with its KeyValue
// header items) and UHTTP, which sends one request over a channel and reads the whole answer.
// The parser and the header lookup serve UHTTP, the tunnel-open request of the HTTP channel
// and the proxy hop; UHTTP serves the gateway web session.
//
// Everything read from the peer is bounded before it is kept: a header of at most 32768 bytes
// (its final line feed included), a body below 512000 bytes.
#pragma once

#include "base/auto_memory.h"
#include "base/byte_buffer.h"
#include "base/cstring.h"
#include "base/list.h"
#include "base/object.h"
#include "channel/channel.h"
#include "platform/windows.h"

// One header line: the name exactly as received, and everything after its first colon up to
// the line feed (the leading blank and a trailing CR included).
class KeyValue : public UObject {
 public:
  KeyValue(const CString& name, const CString& value) : m_name(name), m_value(value) {}
  CString m_name;
  CString m_value;
};

// One parsed answer; each answer needs a fresh record. Owns its header items.
class UHTTPResponse {
 public:
  UHTTPResponse() : m_statusCode(0) {}
  ~UHTTPResponse() { m_headers.deleteAll(); }
  UHTTPResponse(const UHTTPResponse&) = delete;
  UHTTPResponse& operator=(const UHTTPResponse&) = delete;

  // Parses the header bytes (widened one to one): true once a status line was found, false
  // for an empty text or one without a line feed.
  bool ParseHeaders(const CByteBuffer& text);
  // The value of the first item whose name matches ignoring case (ASCII), as stored.
  bool GetValue(LPCWSTR name, CString& value) const;
  // The same for the index-th matching item, from 0.
  bool GetValues(LPCWSTR name, int index, CString& value) const;

  int getHeaderCount() const { return m_headers.getCount(); }
  const KeyValue* getHeader(int index) const { return static_cast<const KeyValue*>(m_headers.getObject(index)); }

  CString m_statusLine;       // upper case, a trailing CR kept
  CString m_protocolVersion;  // the status line up to its first blank
  UList m_headers;            // KeyValue items in the order received
  int m_statusCode;
};

class UHTTP : public UObject {
 public:
  static constexpr int kMaxHeaderLength = 32768;  // with the final line feed
  static constexpr DWORD kMaxBodyLength = 511999;
  static constexpr DWORD kHeaderWaitMs = 50000;  // for the whole header
  static constexpr DWORD kBodyWaitMs = 30000;    // for each piece of the body

  // The transport is not owned: the caller's chain keeps and frees it.
  explicit UHTTP(IUChannel* transport) : m_iTransport(transport) {}
  ~UHTTP() override { m_iTransport = nullptr; }
  UHTTP(const UHTTP&) = delete;
  UHTTP& operator=(const UHTTP&) = delete;

  // Opens the transport, sends the request (the whole text, empty line included), reads the
  // header into response and the body into body (followed by a zero byte), closes the
  // transport. 0, or a negative code; a status other than 200 is no failure. After a failure
  // in the header the transport stays open and body is untouched; after one in the body the
  // bytes received so far stay in body and the transport is closed. A body shorter than its
  // Content-Length fails.
  int makeRequest(const CString& request, AutoMemory& body, UHTTPResponse& response);

 private:
  IUChannel* m_iTransport;
};

// The text of an HTTP header or request for the log: the values of Set-Cookie, Cookie,
// Authorization and Proxy-Authorization lines, and every "QMXSession=" and "sess=" value,
// become "***".
CString HTTPTextForLog(const CString& text);
