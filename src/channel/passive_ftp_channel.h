// UPassiveFTPChannel: watches the control connection of an FTP client. After the client sends
// "PASV" or "EPSV", the server's next reply (227 or 229) names a data address; the channel asks
// the tunnel manager, over a new connection to its command socket, to open a data tunnel (type
// 3) from a local listener to that address, and rewrites the reply so that the client's data
// connection goes to the listener. Writes go towards the server, reads bring replies back.
//
// Nothing here stops the control connection: a reply that cannot be parsed, would not fit the
// caller's buffer, or whose data tunnel cannot be opened reaches the client unchanged.
//
// Lifetime as every channel: the transport outlives it. One thread drives it; opening a data
// tunnel blocks that thread until the manager answers or the command time-out runs out.
#pragma once

#include <atomic>

#include "channel/channel.h"

class UPassiveFTPChannel : public IUChannelImpl {
 public:
  // The time-out of the open command's connect and of each of its two reads.
  static constexpr DWORD kDefaultCommandTimeoutMs = 30000;
  // Bytes a read keeps free for a longer rewritten reply (when the buffer holds 64 or more).
  static constexpr int kRewriteReserve = 32;

  enum PendingRequest : DWORD { kNone = 0, kPasv = 1, kEpsv = 2 };

  // The transport must outlive the channel.
  explicit UPassiveFTPChannel(IUChannel* transport);
  ~UPassiveFTPChannel() override;

  using IUChannelImpl::Read;
  using IUChannelImpl::setProperties;
  using IUChannelImpl::Write;

  ChannelType::Type getType() override { return ChannelType::PassiveFTPChannel; }
  // The bytes in the buffer after any rewriting, or the transport's result when not positive.
  int Read(BYTE* buffer, int capacity) override;
  int Write(const BYTE* data, int offset, int count) override;
  // Takes "Params", "CompressionString", "NtfyWndHandle", "TwyneResourceID",
  // "TunnelServerHost", "TunnelServerPort", "RemoteHost" and "LocalHost", then hands the list
  // to the transport (-1 without one).
  int setProperties(UPropertyList* properties) override;

  DWORD pendingRequest() const { return m_pendingRequest; }
  const UPropertyList& tunnelParameters() const { return m_tunnelParameters; }

  // Process-wide setting for the open command's time-outs (milliseconds, at least 1).
  static void setCommandTimeout(DWORD ms);
  static DWORD commandTimeout();

  // The open command's line for a data tunnel, CR LF included.
  CString buildOpenCommand(const CString& dataHost, USHORT dataPort, const CString& localHost, USHORT localPort) const;
  // Reads the manager's answer line: true for "result" 0, with local host and port taken from
  // it ("" and 0 when missing).
  static bool parseOpenAnswer(const CString& answer, CString& localHost, USHORT& localPort);

 protected:
  // Opens a data tunnel to dataHost:dataPort through the manager's command socket, offering
  // localHost:localPort; on success both hold what the manager answered. Virtual so that tests
  // and the fuzz target can stand in for the manager.
  virtual bool _openNewTunnel(const CString& dataHost, USHORT dataPort, CString& localHost, USHORT& localPort);

 private:
  // Each answers the new length of the data (n when unchanged).
  int rewritePasvReply(BYTE* buffer, int n, int capacity);
  int rewriteEpsvReply(BYTE* buffer, int n, int capacity);

  UPropertyList m_tunnelParameters;
  int m_commandPort;
  CString m_commandHost;
  CString m_remoteHost;
  CString m_localHost;
  DWORD m_pendingRequest;

  static std::atomic<DWORD> s_commandTimeoutMs;
};
