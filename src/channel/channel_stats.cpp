/*
 * Implements the arithmetic and member maps of the statistics records. Filter counters are
 * combined through two tables of member pointers, one for the 64-bit and one for the 32-bit
 * counters, so += and -= loop rather than naming all 16 members. Records holding protocol
 * statistics by reference combine them through addProtocol and subtractProtocol. These go through
 * writable to get a record of their own before changing it. Each getMemberMap builds its member
 * table and map once in function-local statics, and the tags there fix the member order the data
 * model sees.
 */
#include "channel/channel_stats.h"

#include <new>

#include "base/exception.h"

namespace {

// Every counter of a data filter, for combining them pairwise.
UDataUINT64 UStatsDataFilter::*const kWide[] = {
    &UStatsDataFilter::ingress_in,         &UStatsDataFilter::ingress_in_buffer, &UStatsDataFilter::ingress_out,
    &UStatsDataFilter::ingress_out_buffer, &UStatsDataFilter::egress_in,         &UStatsDataFilter::egress_in_buffer,
    &UStatsDataFilter::egress_out,         &UStatsDataFilter::egress_out_buffer,
};
// With kWide, these list all 16 counters of UStatsDataFilter; a counter added to the class must go
// into one of the two tables and into getMemberMap, or += and -= will skip it.
UDataUINT32 UStatsDataFilter::*const kNarrow[] = {
    &UStatsDataFilter::ingress_in_count,    &UStatsDataFilter::ingress_in_packets, &UStatsDataFilter::ingress_out_count,
    &UStatsDataFilter::ingress_out_packets, &UStatsDataFilter::egress_in_count,    &UStatsDataFilter::egress_in_packets,
    &UStatsDataFilter::egress_out_count,    &UStatsDataFilter::egress_out_packets,
};

// The record a protocol reference may be changed through: a new zero record when there is
// none, a private copy when others share it.
UStatsTWyne& writable(UAutoRefPtr<UStatsTWyne>& held) {
  // A missing record becomes a new zero record, and a record shared with another holder (count
  // above 1) is replaced by a private copy, so the other holders keep their values; a sole holder
  // is changed in place.
  if (!held) {
    held = check_new(new (std::nothrow) UStatsTWyne());
  } else if (held->getRefCount() > 1) {
    held = check_new(new (std::nothrow) UStatsTWyne(*held));
  }
  return *held;
}

// Step 3 of combining channels and summaries: nothing to do when the other has no protocol
// statistics.
void addProtocol(UAutoRefPtr<UStatsTWyne>& mine, const UAutoRefPtr<UStatsTWyne>& other) {
  if (!other) return;
  // Keep the other alive in case it is the very record a private copy replaces.
  const UAutoRefPtr<UStatsTWyne> rhs(other);
  // If a was copied from b, both share one record at count 2; a += c then gives a a private copy
  // before adding, and b's counters stay as they were.
  writable(mine) += *rhs;
}

// When mine has none, a zero record is made and the other's counters are subtracted from it, so
// they wrap: 0 minus 5 in a 64-bit counter gives 2^64 minus 5.
void subtractProtocol(UAutoRefPtr<UStatsTWyne>& mine, const UAutoRefPtr<UStatsTWyne>& other) {
  if (!other) return;
  const UAutoRefPtr<UStatsTWyne> rhs(other);
  writable(mine) -= *rhs;
}

}  // namespace

// ---- UStatsDataFilter

UStatsDataFilter::UStatsDataFilter() : UDataSequence(kRecord, kRecord, u"UStatsDataFilter") {}

// Unsigned arithmetic on each m_value wraps: a 32-bit count of 3 minus 5 gives 4294967294.
UStatsDataFilter& UStatsDataFilter::operator-=(const UStatsDataFilter& other) {
  for (auto member : kWide) (this->*member).m_value -= (other.*member).m_value;
  for (auto member : kNarrow) (this->*member).m_value -= (other.*member).m_value;
  return *this;
}

// Addition wraps the same way: a 32-bit count of 4294967295 plus 1 gives 0.
UStatsDataFilter& UStatsDataFilter::operator+=(const UStatsDataFilter& other) {
  for (auto member : kWide) (this->*member).m_value += (other.*member).m_value;
  for (auto member : kNarrow) (this->*member).m_value += (other.*member).m_value;
  return *this;
}

// Tags 1 to 16 follow declaration order, each byte total followed by its count, buffer and
// packets. The statics are built on the first call, so every record of this type shares one map.
const UDataMemberMap& UStatsDataFilter::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsDataFilter::ingress_in>(u"ingress_in", 1),
      UDataMandatory<&UStatsDataFilter::ingress_in_count>(u"ingress_in_count", 2),
      UDataMandatory<&UStatsDataFilter::ingress_in_buffer>(u"ingress_in_buffer", 3),
      UDataMandatory<&UStatsDataFilter::ingress_in_packets>(u"ingress_in_packets", 4),
      UDataMandatory<&UStatsDataFilter::ingress_out>(u"ingress_out", 5),
      UDataMandatory<&UStatsDataFilter::ingress_out_count>(u"ingress_out_count", 6),
      UDataMandatory<&UStatsDataFilter::ingress_out_buffer>(u"ingress_out_buffer", 7),
      UDataMandatory<&UStatsDataFilter::ingress_out_packets>(u"ingress_out_packets", 8),
      UDataMandatory<&UStatsDataFilter::egress_in>(u"egress_in", 9),
      UDataMandatory<&UStatsDataFilter::egress_in_count>(u"egress_in_count", 10),
      UDataMandatory<&UStatsDataFilter::egress_in_buffer>(u"egress_in_buffer", 11),
      UDataMandatory<&UStatsDataFilter::egress_in_packets>(u"egress_in_packets", 12),
      UDataMandatory<&UStatsDataFilter::egress_out>(u"egress_out", 13),
      UDataMandatory<&UStatsDataFilter::egress_out_count>(u"egress_out_count", 14),
      UDataMandatory<&UStatsDataFilter::egress_out_buffer>(u"egress_out_buffer", 15),
      UDataMandatory<&UStatsDataFilter::egress_out_packets>(u"egress_out_packets", 16),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- UStatsTWyne

UStatsTWyne::UStatsTWyne() : UDataSequence(kRecord, kRecord, u"UStatsTWyne") {}

// Each codec's filter in turn, with the wrapping arithmetic of UStatsDataFilter.
UStatsTWyne& UStatsTWyne::operator-=(const UStatsTWyne& other) {
  NULLCodec -= other.NULLCodec;
  DeflateCodec -= other.DeflateCodec;
  LZOCodec -= other.LZOCodec;
  BZIP2Codec -= other.BZIP2Codec;
  return *this;
}

UStatsTWyne& UStatsTWyne::operator+=(const UStatsTWyne& other) {
  NULLCodec += other.NULLCodec;
  DeflateCodec += other.DeflateCodec;
  LZOCodec += other.LZOCodec;
  BZIP2Codec += other.BZIP2Codec;
  return *this;
}

// As members, these filters take tags 8 to 11 and the names below rather than their own record
// number.
const UDataMemberMap& UStatsTWyne::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsTWyne::NULLCodec>(u"NULLCodec", 8),
      UDataMandatory<&UStatsTWyne::DeflateCodec>(u"DeflateCodec", 9),
      UDataMandatory<&UStatsTWyne::LZOCodec>(u"LZOCodec", 10),
      UDataMandatory<&UStatsTWyne::BZIP2Codec>(u"BZIP2Codec", 11),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- UStatsChannel

UStatsChannel::UStatsChannel() : UDataSequence(kRecord, kRecord, u"UStatsChannel") {}

// The filter counters first, then the protocol record, which is touched only when other has one.
UStatsChannel& UStatsChannel::operator-=(const UStatsChannel& other) {
  stats -= other.stats;
  subtractProtocol(twyne, other.twyne);
  return *this;
}

UStatsChannel& UStatsChannel::operator+=(const UStatsChannel& other) {
  stats += other.stats;
  addProtocol(twyne, other.twyne);
  return *this;
}

// twyne is optional, so a record without protocol statistics carries only id and stats.
const UDataMemberMap& UStatsChannel::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsChannel::id>(u"id", 1),
      UDataMandatory<&UStatsChannel::stats>(u"stats", 2),
      UDataOptional<&UStatsChannel::twyne>(u"twyne", 3),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- UStatsChannelChain

UStatsChannelChain::UStatsChannelChain() : UDataSetImpl<UStatsChannel>(kRecord, u"UStatsChannelChain") {
  // Sets the type code to the record number, 4, the rule every record here follows.
  setType(kRecord);
}

// ---- UStatsTieSummary

UStatsTieSummary::UStatsTieSummary() : UDataSequence(kRecord, kRecord, u"UStatsTieSummary") {}

// Both filters first, then each protocol reference on its own, so one side may gain a record while
// the other stays absent.
UStatsTieSummary& UStatsTieSummary::operator-=(const UStatsTieSummary& other) {
  server -= other.server;
  tunnel -= other.tunnel;
  subtractProtocol(server_twyne, other.server_twyne);
  subtractProtocol(tunnel_twyne, other.tunnel_twyne);
  return *this;
}

UStatsTieSummary& UStatsTieSummary::operator+=(const UStatsTieSummary& other) {
  server += other.server;
  tunnel += other.tunnel;
  addProtocol(server_twyne, other.server_twyne);
  addProtocol(tunnel_twyne, other.tunnel_twyne);
  return *this;
}

// Both protocol references are optional members, tags 3 and 4, present only when set.
const UDataMemberMap& UStatsTieSummary::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsTieSummary::server>(u"server", 1),
      UDataMandatory<&UStatsTieSummary::tunnel>(u"tunnel", 2),
      UDataOptional<&UStatsTieSummary::server_twyne>(u"server_twyne", 3),
      UDataOptional<&UStatsTieSummary::tunnel_twyne>(u"tunnel_twyne", 4),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- UStatsTie

UStatsTie::UStatsTie() : UDataSequence(kRecord, kRecord, u"UStatsTie") {}

// A tie carries its summary and both channel chains, the local side before the gateway side.
const UDataMemberMap& UStatsTie::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsTie::id>(u"id", 1),
      UDataMandatory<&UStatsTie::summary>(u"summary", 2),
      UDataMandatory<&UStatsTie::serverChain>(u"serverChain", 3),
      UDataMandatory<&UStatsTie::tunnelChain>(u"tunnelChain", 4),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- UStatsVServer

UStatsVServer::UStatsVServer() : UDataSequence(kRecord, kRecord, u"UStatsVServerTie") {}

// The listener's counts precede its cumulative totals and the set of its active ties, tags 7 and
// 8.
const UDataMemberMap& UStatsVServer::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsVServer::address>(u"address", 1),
      UDataMandatory<&UStatsVServer::target>(u"target", 2),
      UDataMandatory<&UStatsVServer::type>(u"type", 3),
      UDataMandatory<&UStatsVServer::tunnelCountActive>(u"tunnelCountActive", 4),
      UDataMandatory<&UStatsVServer::tunnelCountMax>(u"tunnelCountMax", 5),
      UDataMandatory<&UStatsVServer::tunnelCountTotal>(u"tunnelCountTotal", 6),
      UDataMandatory<&UStatsVServer::cumulative>(u"cumulative", 7),
      UDataMandatory<&UStatsVServer::activeTunnels>(u"activeTunnels", 8),
  };
  static const UDataMemberMap map(members);
  return map;
}

// ---- tie pools

UStatsTiePool::UStatsTiePool() : UDataSequence(kRecord, kRecord, u"UStatsTiePool") {}

const UDataMemberMap& UStatsTiePool::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsTiePool::codecs_set>(u"codecs_set", 1),
      UDataMandatory<&UStatsTiePool::total>(u"total", 2),
      UDataMandatory<&UStatsTiePool::available>(u"available", 3),
  };
  static const UDataMemberMap map(members);
  return map;
}

UStatsTiePoolManager::UStatsTiePoolManager() : UDataSequence(kRecord, kRecord, u"UStatsTiePoolManager") {}

// The manager's only member is the set of pools, each keyed by its codec set.
const UDataMemberMap& UStatsTiePoolManager::getMemberMap() const {
  static const UDataMember members[] = {
      UDataMandatory<&UStatsTiePoolManager::pools>(u"pools", 1),
  };
  static const UDataMemberMap map(members);
  return map;
}
