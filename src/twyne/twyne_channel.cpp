/*
 * Carries plain bytes over a Twyne session on top of a transport channel. A UTwyneStreamProcessor
 * does the framing, codecs and state, and this class moves bytes between it and the transport.
 * Open drives the processor's state machine one state per pass, sending what it produces and
 * feeding it what the transport returns, until a tunnel is open. Write encodes through m_plain and
 * sends through sendData, while Read takes decoded bytes and reads the transport only when it has
 * data. Close runs the close exchange and then keeps or ends the session; m_ingress and m_egress
 * hold encoded bytes between calls and are cleared by both close paths.
 */
#include "twyne/twyne_channel.h"

#include <new>

#include "base/exception.h"
#include "base/m_type_conversion.h"
#include "base/wscan.h"
#include "channel/channel_chain.h"
#include "base/message_format.h"
#include "platform/sync.h"
#include "twyne/codec_set.h"

namespace {

constexpr LPCWSTR kOpen = u"UTwyneChannel::Open()";

// Gives the printable name of a session state for the log and exception texts below.
CString stateName(DWORD state) { return Twyne::StateToString(state); }

// Callers inside a try block rely on this never returning: the throw goes straight to the catch
// boundary.
[[noreturn]] void fail(LPCWSTR function, LPCWSTR text) { U_THROW(function, u"EXCEPTION - %s", text); }

// Same as fail with the state's name appended, so Open on a failed session throws with text ending
// "wrong state, TWYNE_STATE_ERROR".
[[noreturn]] void failState(LPCWSTR function, LPCWSTR text, DWORD state) {
  const CString name = stateName(state);
  U_THROW(function, u"EXCEPTION - %s, %s", text, static_cast<LPCWSTR>(name));
}

// Raw counter ticks, not converted to time: the stamps written into the shared timing record are
// in the counter's own unit.
ULONGLONG performanceCounter() {
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  return static_cast<ULONGLONG>(now.QuadPart);
}

// A decimal property: the value, or fallback when absent or not a number.
bool decimalProperty(const UPropertyList& list, LPCWSTR name, int& value) {
  const UHashTableItem* item = list.findItem(name);
  if (!item) return false;
  int parsed = 0;
  if (vemto::WScan(item->m_value, u"%d", &parsed) != 1) return false;
  value = parsed;
  return true;
}

CString textProperty(const UPropertyList& list, LPCWSTR name) {
  const UHashTableItem* item = list.findItem(name);
  // An absent property yields an empty string, which the full setProperties stores as is, clearing
  // an earlier value.
  return item ? item->m_value : CString();
}

// Twyne::BYTEToTunnelType: the tunnel types a session carries are 0, 1, 3 and 4.
BYTE checkedTunnelType(int value) {
  const BYTE type = IntToBYTE(value);
  // Type 2 and anything above 4 throw with the number in the text, so 7 ends in "unknown type, 7".
  // The throw leaves setProperties before the tunnel type, reuse or resource fields change.
  if (type == 2 || type > 4) {
    CString text;
    text.Format(u"%u", static_cast<unsigned int>(type));
    U_THROW(u"Twyne::BYTEToTunnelType()", u"EXCEPTION - %s, %s", u"unknown type", static_cast<LPCWSTR>(text));
  }
  return type;
}

}  // namespace

// m_uuLastMinWriteTime starts at the largest value, so the first wait measured in Write becomes
// the minimum.
UTwyneChannel::UTwyneChannel(IUChannel* transport)
    : IUChannelImpl(transport),
      m_tunnelType(kDefaultTunnelType),
      m_remotePort(0),
      m_tunnelTypeGiven(0),
      m_uuLastMinWriteTime(~0ull),
      m_timing(nullptr),
      m_lastInputBytes(0),
      m_lastOutputBytes(0),
      m_throughputSamples{},
      m_sampleCounter(0) {
  // A null transport throws before any buffer is made.
  if (!transport) fail(u"UTwyneChannel::UTwyneChannel()", u"transport is NULL");
  IUChannelImpl::resetStats();
  m_processor.resetStats();
  // These hold, in order, encoded input waiting for the processor, encoded output waiting for the
  // transport, and the plain bytes of the write in progress.
  m_ingress = check_new(UXBuf::create());
  m_egress = check_new(UXBuf::create());
  m_plain = check_new(UXBuf::create());
  m_stats.setStaticName(u"UTwyneChannel");
}

// Runs the full teardown of closeTunnel: a disconnect frame when the session is connected, then a
// processor reset and the base Close.
UTwyneChannel::~UTwyneChannel() { closeTunnel(); }

// nothrow only covers the allocation: a failed allocation gives a null pointer instead of
// std::bad_alloc.
IUChannel* UTwyneChannel::create(IUChannel* transport) { return new (std::nothrow) UTwyneChannel(transport); }

// Lets UChannelChain build this channel whenever a chain asks for the Twyne layer.
void UTwyneChannel::registerFactory() { UChannelChain::setTwyneChannelFactory(&UTwyneChannel::create); }

// --- I/O helpers -----------------------------------------------------------------------------

int UTwyneChannel::sendData(const UAutoRefPtr<UXBuf>& buffer) {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::sendData()";
  // With nothing queued before, the bytes go straight from the buffer given.
  UXBuf* queue = m_egress.get();
  if (buffer && buffer->getSize() > 0) {
    if (m_egress->getSize() == 0)
      queue = buffer.get();
    else
      m_egress->addToTail(buffer);
  }
  // queue is either m_egress or, when that was empty, the caller's buffer itself, in which case
  // m_egress is left untouched. An empty or missing buffer only flushes what m_egress holds.
  const LONG size = queue->getSize();
  if (size == 0) return 0;
  // Without a transport the queued bytes are dropped, so nothing stays queued for a later call.
  if (!m_iTransport) {
    queue->clear();
    return -1;
  }
  // One block, so the transport sees one write for everything queued.
  if (m_sendBlock.size() < static_cast<size_t>(size)) m_sendBlock.resize(static_cast<size_t>(size));
  BYTE* block = m_sendBlock.data();
  queue->extractToBuf(block, size);
  // The whole block goes out or the send fails: a short count is followed by the rest, and a
  // transport that keeps taking nothing is a failure, never a success.
  constexpr int kMaxIdleWrites = 64;
  LONG done = 0;
  int idle = 0;
  while (done < size) {
    // Write takes an offset, so the block is never shifted. With size 1000 and a first write of
    // 600, the second call is Write(block, 600, 400).
    const int r = m_iTransport->Write(block, done, size - done);
    // A transport error goes to the caller unchanged.
    if (r < 0) return r;
    if (r == 0) {
      // Only consecutive empty writes count, because any progress resets idle. So 65 zero returns
      // in a row end the send with -1.
      if (++idle > kMaxIdleWrites) {
        U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"transport takes no data (encoded bytes left)", size - done));
        return -1;
      }
      // Sleep(0) gives up the rest of the time slice before the retry.
      Sleep(0);
      continue;
    }
    idle = 0;
    done += r;
    // Egress-out counts bytes that reached the transport, one count per Write that took some.
    m_stats.stats.egress_out.m_value += static_cast<ULONGLONG>(r);
    m_stats.stats.egress_out_count.m_value += 1;
  }
  return static_cast<int>(done);
}

int UTwyneChannel::receiveData() {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::receiveData()";
  int result = -1;
  if (m_iTransport) {
    int n;
    {
      // Held here only until the input buffer holds it: a chunk with a second holder is
      // copied, not advanced, each time a frame is taken off its head.
      UAutoRefPtr<UXBufChunk> chunk(new UXBufChunk(0, kReadChunk));
      // One read of up to kReadChunk bytes. trimTo then shrinks the chunk to what arrived, so the
      // buffer gets no unfilled tail.
      n = m_iTransport->Read(chunk->getFree(), kReadChunk);
      if (n > 0) {
        chunk->trimTo(n);
        m_ingress->addChunk(chunk.get());
      }
    }
    // A read of 0 is counted as a read with no bytes, not as an error; only a negative result is
    // logged.
    if (n < 0) {
      U_LOG(U_LOG_ERROR, kFunction, u"failed to read data from underlying channel");
    } else {
      m_stats.stats.ingress_in.m_value += static_cast<ULONGLONG>(n);
      m_stats.stats.ingress_in_count.m_value += 1;
    }
    result = n;
  }
  // Buffered bytes are processed even when this read failed or returned nothing, so a frame
  // completed by earlier reads is not left waiting.
  if (m_ingress->getSize() >= 1) {
    UAutoRefPtr<UXBuf> answer;
    // The processor decodes what it can from m_ingress and may produce bytes to answer with; these
    // go out before this call returns.
    m_processor.processIngressData(answer, m_ingress, 0);
    if (answer && answer->getSize() > 0) {
      const LONG size = answer->getSize();
      if (sendData(answer) < 0) {
        U_LOG(U_LOG_ERROR, kFunction,
              formatMessage(u"%1, %2", u"egress connection closed while sending data - egress data discarded (uncompresed bytes)",
                            size));
        // A failed reply marks the whole call failed even when the read itself succeeded.
        result = -1;
      }
    }
  }
  // After any failure the leftover encoded input is logged and dropped.
  if (result < 0 && m_ingress->getSize() > 0) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"ingress data discarded (encoded bytes)", m_ingress->getSize()));
    m_ingress->clear();
  }
  return result;
}

int UTwyneChannel::WaitForIngressData(DWORD timeoutMs, DWORD stepMs) {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::WaitForIngressData()";
  if (!m_iTransport) return 0;  // the read that follows reports the missing transport
  // A first wait of one step; data already there returns 0 at once without any log.
  if (m_iTransport->isAvailable(stepMs) != 0) return 0;
  DWORD elapsed = 0;
  // Each pass waits one more step. With timeoutMs 20000 and stepMs 20 the loop runs while elapsed
  // is 0 through 20000, which is 1001 passes, and the time-out log reads 20020.
  while (elapsed <= timeoutMs) {
    if (ULogEnabled(U_LOG_DEBUG))
      ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction, formatMessage(u"%1, %2", u"sleeping ... (state)", stateName(getState())));
    elapsed += stepMs;
    if (m_iTransport->isAvailable(stepMs) != 0) return 0;
  }
  U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"timeout (msec)", elapsed));
  return 1;
}

// Logs each non-empty buffer but does not clear it; the callers clear or reset afterwards.
void UTwyneChannel::discardReport(LPCWSTR function) {
  if (m_ingress->getSize() > 0)
    U_LOG(U_LOG_ERROR, function, formatMessage(u"%1, %2", u"ingress data discarded (encoded bytes)", m_ingress->getSize()));
  if (m_egress->getSize() > 0)
    U_LOG(U_LOG_ERROR, function, formatMessage(u"%1, %2", u"egress data discarded (encoded bytes)", m_egress->getSize()));
  if (m_processor.getIngressDataSize() > 0)
    U_LOG(U_LOG_ERROR, function,
          formatMessage(u"%1, %2", u"ingress data discarded (decoded bytes)", m_processor.getIngressDataSize()));
}

void UTwyneChannel::closeOnError(LPCWSTR function) {
  // Only the error state closes the transport; any other failure leaves it open for the caller.
  if (getState() != TWYNE_STATE_ERROR) return;
  U_LOG(U_LOG_DEBUG, function, u"Twyne in error state - closing transport");
  discardReport(function);
  if (m_iTransport) m_iTransport->Close();
}

// --- opening ------------------------------------------------------------------------------------

int UTwyneChannel::Open() {
  // Open on an already open tunnel does nothing and succeeds.
  if (m_bOpen) return 0;
  UException saved;
  try {
    // Host and port are checked before the transport opens, so a missing one fails without
    // traffic. Either throw reaches the catch boundary and ends in Close.
    if (m_remoteHost.GetLength() == 0) fail(kOpen, u"destination host is not defined");
    if (m_remotePort == 0) fail(kOpen, u"destination port is not defined");
    const int r = m_iTransport ? m_iTransport->Open() : -1;
    if (!m_iTransport || r < 0) {
      CString code;
      code.Format(u"%d", r);
      // The exception carries the transport's own result as its code, or -1 when there is no
      // transport.
      throw UException(r, UCutSourcePath(__FILE__), kOpen, __LINE__, u"EXCEPTION - %s, %s", u"failed to open underlying channel",
                       static_cast<LPCWSTR>(code));
    }
    // Only a new session (CLOSED) or a kept one (CONNECTED) may start. A kept session skips the
    // handshake and goes straight to the SYN.
    if (getState() != TWYNE_STATE_CLOSED && getState() != TWYNE_STATE_CONNECTED) failState(kOpen, u"wrong state", getState());
    // The processor moves the state between passes. If 1000 passes end without TUNNEL_OPEN, the
    // state check after the catch reports the failure.
    for (int pass = 0; pass < 1000; ++pass) {
      const DWORD state = getState();
      switch (state) {
        case TWYNE_STATE_CLOSED: {
          const int tunnelType = m_tunnelType;
          // A new session starts from a reset processor, and the preamble and the connect frame
          // then leave in one sendData call.
          m_processor.reset();
          UAutoRefPtr<UXBuf> send = m_processor.getPreamble();
          m_processor.getSessionFilter().setLocalCodecSet(m_processor.getLocalCodecSet());
          UAutoRefPtr<UFrame> offer = m_processor.getSessionFilter().connect(tunnelType);
          if (offer) {
            UAutoRefPtr<UXBuf> bytes;
            offer->serialize(bytes);
            send->addToTail(bytes);
          }
          if (sendData(send) < 0) fail(kOpen, u"failed to send data");
          break;
        }
        case TWYNE_STATE_WAIT_FOR_HANDSHAKE:
        case TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK:
        case TWYNE_STATE_WAIT_FOR_SYN_ACK:
          // Each waiting state waits up to kWaitTimeoutMs for transport data, then lets
          // receiveData feed it to the processor, which may advance the state.
          if (WaitForIngressData(kWaitTimeoutMs, kWaitStepMs) != 0) fail(kOpen, u"timeout");
          if (receiveData() < 0) fail(kOpen, u"failed to process ingress data");
          break;
        case TWYNE_STATE_CONNECTED:
          // openTunnel builds the SYN for m_remoteHost, m_remotePort and m_resourceId.
          if (sendData(m_processor.openTunnel(m_remoteHost, m_remotePort, m_resourceId)) < 0) fail(kOpen, u"failed to send data");
          break;
        case TWYNE_STATE_TUNNEL_OPEN:
          // UBreakException is how the loop exits. Success is judged by the state after the catch
          // boundary, not by how the loop ended.
          throw UBreakException();
        case TWYNE_STATE_ERROR:
        case TWYNE_STATE_SHUTDOWN_SEND:
        case TWYNE_STATE_SHUTDOWN_RECEIVE:
          // failState never returns, so these cases never reach default.
          failState(kOpen, u"transition state while open connection", state);
        default:
          failState(kOpen, u"invalid state (state)", state);
      }
    }
  }
  U_CATCH_BOUNDARY(kOpen, u"UTwyneChannel::Open() - EXCEPTION", saved)
  if (getState() == TWYNE_STATE_TUNNEL_OPEN) {
    m_bOpen = 1;
    return 0;
  }
  // A failed Open closes. A state the close loop does not handle, such as a handshake wait, gives
  // it a non-zero result, so the processor is reset and the transport closed.
  U_LOG(U_LOG_ERROR, kOpen, formatMessage(u"%1, %2", u"failed (state)", stateName(getState())));
  Close();
  return -1;
}

// --- reading and writing ------------------------------------------------------------------------

int UTwyneChannel::Read(BYTE* buffer, int length) {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::Read()";
  int answer = 0;
  UException saved;
  try {
    const DWORD state = getState();
    // In these states Read no longer reads the transport: it hands out the decoded bytes left in
    // the processor, then returns -2.
    if (state == TWYNE_STATE_CONNECTED || state == TWYNE_STATE_WAIT_FOR_REUSE_READY || state == TWYNE_STATE_SHUTDOWN_RECEIVE) {
      if (m_processor.getIngressDataSize() > 0) {
        answer = m_processor.getIngressData(buffer, length);
      } else {
        if (m_ingress->getSize() > 0)
          U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"ingress data discarded (encoded bytes)", m_ingress->getSize()));
        // -2 marks the end of inbound data, not a failure; the half-close tests expect it after
        // the peer's FIN.
        answer = -2;
      }
    } else {
      int provisional = 0;
      // The transport is read only when the decoded bytes cannot fill length and it has data right
      // now with a zero wait, so Read does not wait for input.
      if (m_processor.getIngressDataSize() < length && m_iTransport && m_iTransport->isAvailable(0) != 0) {
        const int r = receiveData();
        if (r < 0) {
          U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"reading/processing transport data failed", r));
          provisional = r;
        }
      }
      // With nothing decoded, the result is 0 or the failed read's value. Otherwise decoded bytes
      // are returned even if that read failed.
      answer = m_processor.getIngressDataSize() == 0 ? provisional : m_processor.getIngressData(buffer, length);
    }
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"UTwyneChannel::Read() - EXCEPTION", saved, answer)
  if (answer < 0) closeOnError(kFunction);
  if (answer > 0) {
    m_received += static_cast<ULONGLONG>(answer);
    m_stats.stats.ingress_out.m_value += static_cast<ULONGLONG>(answer);
    m_stats.stats.ingress_out_count.m_value += 1;
  }
  return answer;
}

int UTwyneChannel::Write(const BYTE* data, int offset, int count) {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::Write()";
  const DWORD state = getState();
  // This test relies on the numeric order of the state constants: every state up to
  // TWYNE_STATE_WAIT_FOR_FIN is refused.
  if (state <= TWYNE_STATE_WAIT_FOR_FIN) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"trying to write data in wrong state (state)", stateName(state)));
    return -1;
  }
  if (state == TWYNE_STATE_SHUTDOWN_SEND) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"trying to write data into half closed connection (state)", stateName(state)));
    return -2;
  }
  // Only an open tunnel, or one whose peer stopped sending, still takes data.
  if (state != TWYNE_STATE_SHUTDOWN_RECEIVE && state != TWYNE_STATE_TUNNEL_OPEN) {
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"invalid state (state)", stateName(state)));
    return -1;
  }
  // A count of 0 is allowed and still runs the processor over an empty buffer.
  if (count < 0 || (!data && count > 0)) return -1;

  // Throughput tuning runs only with a shared timing record whose compression stamp and read
  // interval are both set.
  if (m_timing && m_timing->compressionStart != 0 && m_timing->waitInterval != 0) {
    // This is the time from the end of the last write to the reader's start. The smallest value
    // seen becomes the reference.
    const ULONGLONG wait = m_timing->readStart - m_timing->writeEnd;
    if (wait < m_uuLastMinWriteTime) m_uuLastMinWriteTime = wait;
    // A wait within twice the smallest counts as no wait: with a minimum of 100, a wait of 150
    // gives 1 and a wait of 250 gives 250.
    const ULONGLONG adjustedWaitTime = wait <= 2 * m_uuLastMinWriteTime ? 1 : wait;
    // The previous write's bytes times 1024, divided by the read interval; a previous write of 0
    // bytes counts as 1.
    const DWORD scaled = static_cast<DWORD>(m_lastInputBytes ? m_lastInputBytes : 1) * 1024u;
    const ULONGLONG current = scaled / m_timing->waitInterval;
    // A ring of four samples. The average skips empty slots, so samples 400, 0, 600, 0 average
    // 500.
    m_throughputSamples[m_sampleCounter % 4] = current;
    ++m_sampleCounter;
    ULONGLONG sum = 0, samples = 0;
    for (ULONGLONG s : m_throughputSamples)
      if (s) {
        sum += s;
        ++samples;
      }
    const ULONGLONG average = samples ? sum / samples : 0;
    if (ULogEnabled(U_LOG_DEBUG)) {
      ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction,
                formatMessage(u"%1, %2, %3, %4", u"in, out, ratio", m_lastInputBytes, m_lastOutputBytes,
                              (m_lastInputBytes * 128) / (m_lastOutputBytes ? m_lastOutputBytes : 1)));
      ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction,
                formatMessage(u"%1, %2, %3", u"m_uuLastMinWriteTime, adjustedWaitTime", m_uuLastMinWriteTime, adjustedWaitTime));
      ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction,
                formatMessage(u"%1, %2, %3, %4", u"throughput (current, average, read_cycle)", current, average, m_timing->waitInterval));
    }
    // These two figures are the only tuning inputs Write passes to the processor.
    m_processor.updateMetrics(adjustedWaitTime, average);
  }

  m_stats.stats.egress_in.m_value += static_cast<ULONGLONG>(count);
  m_stats.stats.egress_in_count.m_value += 1;
  // The stamps bracket the encoding and the send: compressionStart now, compressionEnd after
  // encoding, writeEnd after sendData.
  if (m_timing) m_timing->compressionStart = performanceCounter();
  // The caller's bytes are read where they are: they stay valid until this call returns, and
  // anything that would keep them longer gets its own copy then.
  struct Lent {
    UXBuf& plain;
    UAutoRefPtr<UXBufChunk> chunk;
    // Runs on every return from here on, the error returns included, because lent lives until the
    // function ends.
    ~Lent() {
      plain.clear();
      if (chunk && chunk->getRefCount() > 1) chunk->detach();
    }
  } lent{*m_plain, UAutoRefPtr<UXBufChunk>()};
  UAutoRefPtr<UXBuf> encoded;
  UException saved;
  int result = 0;
  try {
    m_plain->clear();
    if (count > 0) {
      lent.chunk = UXBufChunk::borrow(data + offset, count);
      m_plain->addChunk(lent.chunk.get());
    }
    // processEgressData encodes m_plain into encoded. An exception is taken by the boundary below,
    // which sets result.
    m_processor.processEgressData(encoded, m_plain);
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"UTwyneChannel::Write() - EXCEPTION", saved, result)
  if (result != 0 || getState() == TWYNE_STATE_ERROR) {
    closeOnError(kFunction);
    return result < 0 ? result : -1;
  }
  if (m_timing) m_timing->compressionEnd = performanceCounter();
  const LONG encodedSize = encoded ? encoded->getSize() : 0;
  // Stored for the next Write's throughput sample and its ratio log.
  m_lastInputBytes = count;
  m_lastOutputBytes = encodedSize;
  // A null encoded buffer sends only what m_egress already held.
  const int sent = sendData(encoded);
  if (sent < 0)
    U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"send data error: data discarded (encoded bytes)", encodedSize));
  // writeEnd is stamped even when the send failed, so the next wait measure starts from this call.
  if (m_timing) m_timing->writeEnd = performanceCounter();
  if (sent < 0) return sent;
  // m_sent and the return value count plain bytes, not the encoded size.
  m_sent += static_cast<ULONGLONG>(count);
  return count;
}

int UTwyneChannel::isAvailable(DWORD waitMs) {
  // Decoded bytes waiting are reported first, whatever the state.
  if (m_processor.getIngressDataSize() > 0) return m_processor.getIngressDataSize();
  const DWORD state = getState();
  // In the end-of-input states 1 is returned, so a polling caller goes on to Read and gets its -2.
  if (state == TWYNE_STATE_CONNECTED || state == TWYNE_STATE_WAIT_FOR_REUSE_READY || state == TWYNE_STATE_SHUTDOWN_RECEIVE) return 1;
  return m_iTransport ? m_iTransport->isAvailable(waitMs) : 0;
}

int UTwyneChannel::getLastError() {
  // The error state hides the transport's own error code.
  if (getState() == TWYNE_STATE_ERROR) return static_cast<int>(kProtocolError);
  return m_iTransport ? m_iTransport->getLastError() : 0;
}

// --- properties and statistics --------------------------------------------------------------

int UTwyneChannel::setProperties(UPropertyList* properties, int mode) {
  // Any non-zero mode means the full replacement in the one-argument overload. Mode 0 changes only
  // the properties that are present.
  if (mode != 0) return setProperties(properties);
  if (properties) {
    if (properties->findItem(u"RemoteHost")) m_remoteHost = textProperty(*properties, u"RemoteHost");
    int port = 0;
    // A port that is absent or not a number keeps the old port here.
    if (decimalProperty(*properties, u"RemotePort", port)) m_remotePort = static_cast<WORD>(port);
    if (properties->findItem(u"TunnelVerifiedAccept")) {
      int verified = 0;
      // A value that is present but not a number passes 0.
      decimalProperty(*properties, u"TunnelVerifiedAccept", verified);
      m_processor.getSessionFilter().setVerifiedAccept(static_cast<DWORD>(verified));
    }
  }
  // Without a transport this overload returns 1, while the other returns 0.
  return m_iTransport ? m_iTransport->setProperties(properties, 0) : 1;
}

int UTwyneChannel::setProperties(UPropertyList* properties) {
  if (properties) {
    const UPropertyList& list = *properties;
    // Absent properties clear their fields. A list without RemotePort sets the port to 0, and Open
    // then fails with "destination port is not defined".
    m_remoteHost = textProperty(list, u"RemoteHost");
    int port = 0;
    decimalProperty(list, u"RemotePort", port);
    m_remotePort = static_cast<WORD>(port);
    m_uuidText = textProperty(list, u"TwyneUUID");
    // An empty UUID leaves the session filter's UUID as it was.
    if (m_uuidText.GetLength()) m_processor.getSessionFilter().setUUID(m_uuidText);
    // -1 marks an absent or unparsable type and leaves the tunnel type and m_tunnelTypeGiven as
    // they were.
    int type = -1;
    decimalProperty(list, u"TwyneTunnelType", type);
    if (type != -1) {
      const BYTE accepted = checkedTunnelType(type);
      m_tunnelTypeGiven = 1;
      m_tunnelType = accepted;
      // Type 3 also turns on connection reuse and sets the verified-accept value, which is 0 when
      // absent.
      if (accepted == 3) {
        int verified = 0;
        decimalProperty(list, u"TunnelVerifiedAccept", verified);
        m_processor.getSessionFilter().setVerifiedAccept(static_cast<DWORD>(verified));
        m_processor.getSessionFilter().setConnectionReuse(1);
      }
    }
    m_resourceId = textProperty(list, u"TwyneResourceID");
    m_compressionText = textProperty(list, u"CompressionString");
    // The codec set is replaced on every call, from an empty string when the property is absent.
    m_processor.setLocalCodecSet(parseCompressionString(m_compressionText));
  }
  return m_iTransport ? m_iTransport->setProperties(properties) : 0;
}

int UTwyneChannel::getProperties(UPropertyList* properties) {
  if (properties) {
    properties->setProperty(u"CompressionString", m_compressionText);
    properties->setProperty(u"TwyneResourceID", m_resourceId);
  }
  return m_iTransport ? m_iTransport->getProperties(properties) : 0;
}

void UTwyneChannel::resetStats() {
  // Only the stamps this class writes are cleared; readStart and waitInterval in the shared record
  // are left as they are.
  for (ULONGLONG& s : m_throughputSamples) s = 0;
  m_sampleCounter = 0;
  if (m_timing) {
    m_timing->compressionStart = 0;
    m_timing->compressionEnd = 0;
    m_timing->writeEnd = 0;
  }
  IUChannelImpl::resetStats();
  m_stats.setStaticName(u"UTwyneChannel");
  m_processor.resetStats();
}

UAutoRefPtr<UStatsChannel> UTwyneChannel::getStats() {
  m_stats.twyne = m_processor.getStats();
  // Buffer levels are sampled at this call, not accumulated.
  m_stats.stats.ingress_in_buffer.m_value = static_cast<ULONGLONG>(m_ingress->getSize());
  m_stats.stats.ingress_out_buffer.m_value = static_cast<ULONGLONG>(m_processor.getIngressDataSize());
  return IUChannelImpl::getStats();
}

// --- closing -------------------------------------------------------------------------------------

int UTwyneChannel::closeTunneledConnection() {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::closeTunneledConnection()";
  int result = 0;
  UException saved;
  try {
    // One state per pass: open states send the close frame, wait states receive until the
    // processor moves on, and a settled state ends the loop.
    for (int pass = 0; pass < 1000; ++pass) {
      const DWORD state = getState();
      switch (state) {
        case TWYNE_STATE_ERROR:
        case TWYNE_STATE_CLOSED:
        case TWYNE_STATE_CONNECTED:
          // CONNECTED is the kept session, while CLOSED and ERROR have no tunnel to close.
          throw UBreakException();
        case TWYNE_STATE_SHUTDOWN_SEND:
        case TWYNE_STATE_SHUTDOWN_RECEIVE:
        case TWYNE_STATE_TUNNEL_OPEN:
          // The processor's close frame is sent while the tunnel is open or half closed.
          if (sendData(m_processor.closeTunnel()) < 0) fail(kFunction, u"failed to send close tunnel message");
          break;
        case TWYNE_STATE_WAIT_FOR_FIN:
        case TWYNE_STATE_WAIT_FOR_REUSE_READY:
          // Each receiveData here may move the state toward CONNECTED.
          if (WaitForIngressData(kWaitTimeoutMs, kWaitStepMs) != 0) fail(kFunction, u"timeout");
          if (receiveData() < 0) fail(kFunction, u"failed to process ingress data");
          break;
        default:
          failState(kFunction, u"invalid state (state)", state);
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"UTwyneChannel::closeTunneledConnection() - EXCEPTION", saved, result)
  // A session whose close failed, or that failed before it, is never kept.
  if (getState() == TWYNE_STATE_ERROR && result == 0) result = -1;
  try {
    const DWORD state = getState();
    if (state != TWYNE_STATE_CONNECTED && state != TWYNE_STATE_CLOSED && state != TWYNE_STATE_ERROR)
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"closed in transition state (state)", stateName(state)));
    discardReport(kFunction);
    // On success the processor and transport stay as they are, so a later Open finds CONNECTED and
    // sends only a SYN. On failure both are reset.
    if (result != 0) {
      m_processor.reset();
      if (m_iTransport) m_iTransport->Close();
    }
    // The encoded leftovers are dropped either way, after discardReport has logged them.
    m_ingress->clear();
    m_egress->clear();
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"UTwyneChannel::closeTunneledConnection() - EXCEPTION on closing transport", saved, result)
  m_bOpen = 0;
  return result;
}

int UTwyneChannel::closeTunnel() {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::closeTunnel()";
  int result = 0;
  UException saved;
  try {
    for (int pass = 0; pass < 1000; ++pass) {
      const DWORD state = getState();
      // A connected session gets the disconnect frame, and the next pass reads whatever state the
      // processor moved to.
      if (state == TWYNE_STATE_CONNECTED) {
        UAutoRefPtr<UXBuf> bytes;
        UAutoRefPtr<UFrame> frame = m_processor.getSessionFilter().disconnect();
        if (frame) frame->serialize(bytes);
        // A send failure ends the loop, but the teardown below still runs.
        if (sendData(bytes) < 0) {
          U_LOG(U_LOG_ERROR, kFunction, u"failed to send close tunnel message");
          break;
        }
      } else if (state <= TWYNE_STATE_WAIT_FOR_REUSE_READY) {
        break;
      } else {
        U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"invalid state (state)", stateName(state)));
        break;
      }
    }
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"UTwyneChannel::closeTunnel() - EXCEPTION", saved, result)
  try {
    const DWORD state = getState();
    if (state != TWYNE_STATE_CLOSED && state != TWYNE_STATE_ERROR)
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"closed in transition state (state)", stateName(state)));
    discardReport(kFunction);
    m_ingress->clear();
    m_egress->clear();
    // Unlike closeTunneledConnection, this teardown runs on every path: the processor is reset and
    // the base Close runs even after success.
    m_processor.reset();
    IUChannelImpl::Close();
  }
  U_CATCH_BOUNDARY_RESULT(kFunction, u"UTwyneChannel::closeTunnel() - EXCEPTION on closing transport", saved, result)
  m_bOpen = 0;
  return result;
}

int UTwyneChannel::Close() {
  int result = closeTunneledConnection();
  if (result != 0)
    U_LOG(U_LOG_ERROR, u"UTwyneChannel::Close()",
          formatMessage(u"%1, %2, %3", u"closeTunneledConnection() failed", result, stateName(getState())));
  // Without a tunnel type from the properties, the session is not kept: closeTunnel tears it down,
  // and its result replaces the first one, which was only logged.
  if (!m_tunnelTypeGiven) result = closeTunnel();
  return result;
}

int UTwyneChannel::CloseAll() {
  // The results of Close and closeTunnel are ignored; only the transport's CloseAll decides the
  // return.
  Close();
  closeTunnel();
  return m_iTransport ? m_iTransport->CloseAll() : -1;
}

int UTwyneChannel::shutdown(int how) {
  constexpr LPCWSTR kFunction = u"UTwyneChannel::shutdown()";
  if (ULogEnabled(U_LOG_DEBUG))
    ULogWrite(U_LOG_DEBUG, __FILE__, __LINE__, kFunction, formatMessage(u"%1, %2, %3", u"enter (how, state)", how, stateName(getState())));
  int result = 0;
  const DWORD state = getState();
  // Open or half-closed tunnels are expected here. The handshake and close-wait states log a
  // message and still ask the processor for the shutdown frame.
  switch (state) {
    case TWYNE_STATE_ERROR:
    case TWYNE_STATE_CONNECTED:
      // There is nothing to shut down in CONNECTED, and ERROR is handled after the switch.
      U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"ignore shutdown (state)", stateName(state)));
      break;
    case TWYNE_STATE_CLOSED:
    case TWYNE_STATE_WAIT_FOR_HANDSHAKE:
    case TWYNE_STATE_WAIT_FOR_HANDSHAKE_ACK:
    case TWYNE_STATE_WAIT_FOR_SYN_ACK:
    case TWYNE_STATE_WAIT_FOR_FIN:
      U_LOG(U_LOG_DEBUG, kFunction, formatMessage(u"%1, %2", u"shutdwn received in a worng state (state)", stateName(state)));
      [[fallthrough]];
    case TWYNE_STATE_SHUTDOWN_SEND:
    case TWYNE_STATE_SHUTDOWN_RECEIVE:
    case TWYNE_STATE_TUNNEL_OPEN: {
      // how is passed through to the processor, and a null result means there is nothing to send.
      UAutoRefPtr<UXBuf> fin = m_processor.shutdownTunnel(how);
      if (fin) {
        const LONG size = fin->getSize();
        if (sendData(fin) < 0) {
          U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"failed to send data, egress data discarded (encoded bytes)", size));
          result = -1;
        }
      }
      break;
    }
    default:
      U_LOG(U_LOG_ERROR, kFunction, formatMessage(u"%1, %2", u"invalid state (state)", stateName(state)));
      result = -1;
  }
  // A session that is, or became, in error fails the call even when the switch succeeded, and its
  // transport is closed.
  if (getState() == TWYNE_STATE_ERROR) {
    closeOnError(kFunction);
    result = -1;
  }
  return result;
}
