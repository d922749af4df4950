/*
 * Fills a plain UDataFilterCounters record from the filter's counters, one relaxed atomic load per
 * field, so while the filter keeps counting a byte total and its count may be taken at slightly
 * different moments.
 */
#include "twyne/stream_filter.h"

void UStreamFilter::getStats(UDataFilterCounters& record) const {
  record.ingress_in = m_ingressIn.get();
  record.ingress_in_count = m_ingressInCount.get();
  record.ingress_in_buffer = m_ingressInBuffer.get();
  record.ingress_in_packets = m_ingressInPackets.get();
  record.ingress_out = m_ingressOut.get();
  record.ingress_out_count = m_ingressOutCount.get();
  record.ingress_out_buffer = m_ingressOutBuffer.get();
  record.ingress_out_packets = m_ingressOutPackets.get();
  record.egress_in = m_egressIn.get();
  record.egress_in_count = m_egressInCount.get();
  record.egress_in_buffer = m_egressInBuffer.get();
  record.egress_in_packets = m_egressInPackets.get();
  record.egress_out = m_egressOut.get();
  record.egress_out_count = m_egressOutCount.get();
  record.egress_out_buffer = m_egressOutBuffer.get();
  record.egress_out_packets = m_egressOutPackets.get();
}
