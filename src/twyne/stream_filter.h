// UStreamFilter: the base of every filter of the Twyne stream (codecs, the session filter),
// with the traffic counters each filter keeps.
#pragma once

#include <atomic>

#include "base/auto_ref.h"
#include "base/xbuf.h"
#include "twyne/frame_header.h"

// The counters of one filter as plain values: for each direction (ingress, egress) and side
// (in: what enters the filter, out: what leaves it) a byte total, a count, a second byte total
// (_buffer) and a second count (_packets).
struct UDataFilterCounters {
  ULONGLONG ingress_in = 0;
  DWORD ingress_in_count = 0;
  ULONGLONG ingress_in_buffer = 0;
  DWORD ingress_in_packets = 0;
  ULONGLONG ingress_out = 0;
  DWORD ingress_out_count = 0;
  ULONGLONG ingress_out_buffer = 0;
  DWORD ingress_out_packets = 0;
  ULONGLONG egress_in = 0;
  DWORD egress_in_count = 0;
  ULONGLONG egress_in_buffer = 0;
  DWORD egress_in_packets = 0;
  ULONGLONG egress_out = 0;
  DWORD egress_out_count = 0;
  ULONGLONG egress_out_buffer = 0;
  DWORD egress_out_packets = 0;
};

// Implemented by the stream processor that holds a filter.
class UStreamFilterEventSink;

class UStreamFilter {
 public:
  UStreamFilter() : m_eventSink(nullptr) {}
  virtual ~UStreamFilter() {}
  UStreamFilter(const UStreamFilter&) = delete;
  UStreamFilter& operator=(const UStreamFilter&) = delete;

  // Turns a payload into one frame.
  virtual UAutoRefPtr<UFrame> encode(const UAutoRefPtr<UXBuf>& payload) = 0;
  // Turns a received frame back into its payload; reply is cleared first and is where a
  // filter may hand back a frame of its own for the peer.
  virtual UAutoRefPtr<UXBuf> decode(const UAutoRefPtr<UFrame>& frame, UAutoRefPtr<UFrame>& reply) = 0;
  // A consistent-enough snapshot of the counters: each field is read atomically.
  virtual void getStats(UDataFilterCounters& record) const;

  UStreamFilterEventSink* getEventSink() const { return m_eventSink; }
  void setEventSink(UStreamFilterEventSink* sink) { m_eventSink = sink; }

 protected:
  // Counters may be read by a statistics thread while the filter works, and the shared null
  // codecs are driven by many threads at once, so every field is atomic.
  template <class T>
  struct Counter {
    std::atomic<T> value{0};
    void add(T n) { value.fetch_add(n, std::memory_order_relaxed); }
    T get() const { return value.load(std::memory_order_relaxed); }
  };

  void countIngressIn(ULONGLONG bytes) {
    m_ingressIn.add(bytes);
    m_ingressInCount.add(1);
  }
  void countIngressOut(ULONGLONG bytes) {
    m_ingressOut.add(bytes);
    m_ingressOutCount.add(1);
  }
  void countEgressIn(ULONGLONG bytes) {
    m_egressIn.add(bytes);
    m_egressInCount.add(1);
  }
  void countEgressOut(ULONGLONG bytes) {
    m_egressOut.add(bytes);
    m_egressOutCount.add(1);
  }

  UStreamFilterEventSink* m_eventSink;  // not owned; never set on a codec

 private:
  Counter<ULONGLONG> m_ingressIn, m_ingressInBuffer, m_ingressOut, m_ingressOutBuffer;
  Counter<DWORD> m_ingressInCount, m_ingressInPackets, m_ingressOutCount, m_ingressOutPackets;
  Counter<ULONGLONG> m_egressIn, m_egressInBuffer, m_egressOut, m_egressOutBuffer;
  Counter<DWORD> m_egressInCount, m_egressInPackets, m_egressOutCount, m_egressOutPackets;
};
