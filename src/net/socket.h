// The TCP socket objects of the tunnel stack: USocketBlocking (blocking calls on the caller's
// thread) and USocketEx (the same with a connect bounded in time that another thread can cancel
// with close). UOverlappedIOSocket (net/overlapped_io_socket.h) derives from USocketEx.
//
// Results: a count or 0 for success (0 also means nothing ready yet), -1 for a failure, -2 for a
// connection the peer closed; the error code and text of the last failure are in the UObject
// part. No call lets an exception out, except USocketEx::connect with more than 3600 seconds.
// One thread uses an object at a time; only USocketEx::close may come from another thread, to
// cancel a connect that is waiting.
#pragma once

#include <atomic>
#include <string>

#include "base/cstring.h"
#include "base/object.h"
#include "platform/windows.h"

// Traffic counters, always in this order (callers copy them as one block).
struct SocketStats {
  ULONGLONG bytesQueued;     // handed to send
  ULONGLONG bytesSent;       // whose sending has completed
  ULONGLONG bytesReceived;   // taken from the network
  ULONGLONG bytesDelivered;  // copied to callers by receive
};

class USocketBlocking : public UObject {
 public:
  // The longest line readln assembles; a longer one is dropped up to its line feed.
  static constexpr size_t kMaxLineLength = 262144;

  USocketBlocking();
  ~USocketBlocking() override;
  USocketBlocking(const USocketBlocking&) = delete;
  USocketBlocking& operator=(const USocketBlocking&) = delete;

  // SD_RECEIVE, SD_SEND or SD_BOTH; 0 when not open, else the platform's answer.
  virtual int shutdown(int how);
  // 1 when data can be read, 0 when the time ran out, -1 on failure.
  virtual int isAvailable(DWORD timeoutMs);
  // 1 when a send would not block, else 0; never waits.
  virtual int isWriteable();
  virtual int isOpened();
  virtual int setPort(USHORT port);
  virtual USHORT getPort();
  // A null host is the empty one.
  virtual int setHost(LPCWSTR host);
  virtual CString getHost();
  // The peer's IPv4 address after a connect over IPv4, else "255.255.255.255" (the platform's
  // per-thread text buffer).
  virtual const char* getIP();
  // Attaches a connected socket: -1 (nothing changed) when open. Adopted TRUE: the socket stays
  // its giver's, closed only by close(TRUE); FALSE: the object owns it.
  virtual int setSocket(SOCKET socket, BOOL adopted);
  virtual SOCKET getHandle();
  // Connects to the host and port set: 0 (also when already open), -1 on failure. The blocking
  // object ignores the time-out.
  virtual int connect(int timeoutSeconds);
  // All bytes, blocking: `length`, or -1 (the bytes that went out stay counted).
  virtual int send(const void* data, DWORD length);
  // One receive: the count (> 0), 0 for a size of 0 or nothing ready on a non-blocking socket,
  // -1 on failure, -2 when the peer closed the connection (error 10058).
  virtual int receive(void* buffer, DWORD size);
  // The result of closing the object's own socket (0 when it had none); TRUE also closes an
  // adopted socket.
  virtual int close(BOOL closeAdopted);
  virtual HANDLE getReadEvent();
  virtual HANDLE getWriteEvent();
  // One line, with its line feed (and any carriage return before it); bytes become the UTF-16
  // units of their values. A negative time-out waits without limit. When the time runs out the
  // answer is empty with error 10060 and the bytes read so far are kept: the next call goes on
  // with them and answers the whole line. On a failure or a closed connection the answer is
  // empty (the unfinished line is dropped and logged); a line longer than kMaxLineLength is
  // dropped (error WSAEMSGSIZE) and the next call starts after its line feed.
  virtual CString readln(int timeoutMs);
  // Send the zero-terminated bytes (and a line feed); always 0.
  virtual int write(const char* text);
  virtual int writeln(const char* text);
  virtual SocketStats* getStats();
  virtual ULONGLONG getUnsentBytes();
  virtual void resetStats();

  // Switches Nagle's algorithm off.
  static void setSocketOptions(SOCKET socket);

 protected:
  int _close(BOOL closeAdopted);
  // Resolves m_host:m_port for TCP; raises "Unable to resolve" (error recorded) on failure.
  PADDRINFOA resolvePeer(LPCWSTR function);
  // Sets the error code and its text.
  void recordError(LONG code);

  USHORT m_port;
  CString m_host;
  // Read by a connect that waits while another thread's close replaces it.
  std::atomic<SOCKET> m_socket;
  SOCKET m_adoptedSocket;
  ULONG m_ip;
  SocketStats m_stats;
  // readln's unfinished line, kept across a time-out.
  std::u16string m_line;
  bool m_discardingLine;  // dropping the rest of an over-long line
};

class USocketEx : public USocketBlocking {
 public:
  USocketEx();

  // 0: the blocking connect. 1 to 3600: connect within that many seconds, trying the host's
  // addresses in order; a close from another thread cancels it within 500 ms. Above 3600:
  // raises UException. 0 at once when the object is already open.
  int connect(int timeoutSeconds) override;
  // Also cancels a connect under way on another thread.
  int close(BOOL closeAdopted) override;

 protected:
  std::atomic<BYTE> m_cancel;
};
