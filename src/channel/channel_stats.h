// The statistics records of the tunnel stack: traffic counters of a filter or codec, of the
// session protocol's codecs, of a channel and a channel chain, of a tie, of a loopback
// listener and of the tie pools. They are records of the control-message data model, so its
// visitors walk them and its XER encoder renders them (members in tag order, by the names
// below).
//
// A record's type code and default tag are its record number (1 to 9); as a member of another
// record it takes the member's tag and name. Counters wrap: nothing saturates.
//
// Protocol statistics (UStatsTWyne) are held by reference: the copy constructors and
// assignments share them, while assigning through the member map (the data model's accept)
// copies them. Adding into or subtracting from a record whose protocol statistics are shared
// first gives it a private copy, so a record made by copying never changes the one it was
// copied from.
//
// No locks: the owner of a record guards it.
#pragma once

#include "lithweave/data_complex.h"
#include "lithweave/data_types.h"

class UStatsDataFilter : public UDataSequence {
 public:
  static constexpr WORD kRecord = 1;

  UStatsDataFilter();
  // Copy header and all 16 members (type, tag, name and value).
  UStatsDataFilter(const UStatsDataFilter& other) = default;
  UStatsDataFilter& operator=(const UStatsDataFilter& other) = default;

  // Each counter with its namesake, modulo 2^64 or 2^32.
  virtual UStatsDataFilter& operator-=(const UStatsDataFilter& other);
  virtual UStatsDataFilter& operator+=(const UStatsDataFilter& other);

  // Per direction (ingress, egress) and side (in, out): a byte total, the number of units
  // that carried it, and a second pair (_buffer, _packets) that each filler defines.
  UDataUINT64 ingress_in;
  UDataUINT32 ingress_in_count;
  UDataUINT64 ingress_in_buffer;
  UDataUINT32 ingress_in_packets;
  UDataUINT64 ingress_out;
  UDataUINT32 ingress_out_count;
  UDataUINT64 ingress_out_buffer;
  UDataUINT32 ingress_out_packets;
  UDataUINT64 egress_in;
  UDataUINT32 egress_in_count;
  UDataUINT64 egress_in_buffer;
  UDataUINT32 egress_in_packets;
  UDataUINT64 egress_out;
  UDataUINT32 egress_out_count;
  UDataUINT64 egress_out_buffer;
  UDataUINT32 egress_out_packets;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

// The session protocol's counters per codec; the members are tagged 8 to 11.
class UStatsTWyne : public UDataSequence {
 public:
  static constexpr WORD kRecord = 2;

  UStatsTWyne();
  UStatsTWyne(const UStatsTWyne& other) = default;
  UStatsTWyne& operator=(const UStatsTWyne& other) = default;

  virtual UStatsTWyne& operator-=(const UStatsTWyne& other);
  virtual UStatsTWyne& operator+=(const UStatsTWyne& other);

  UStatsDataFilter NULLCodec;
  UStatsDataFilter DeflateCodec;
  UStatsDataFilter LZOCodec;
  UStatsDataFilter BZIP2Codec;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UStatsChannel : public UDataSequence {
 public:
  static constexpr WORD kRecord = 3;

  UStatsChannel();
  // Copies the id and the counters; shares the protocol statistics.
  UStatsChannel(const UStatsChannel& other) = default;
  UStatsChannel& operator=(const UStatsChannel& other) = default;

  // The counters with the other's; then, when the other has protocol statistics, this
  // record's (created at zero when missing) with the other's.
  virtual UStatsChannel& operator-=(const UStatsChannel& other);
  virtual UStatsChannel& operator+=(const UStatsChannel& other);

  UDataUTF8String id;  // the channel's type text
  UStatsDataFilter stats;
  UAutoRefPtr<UStatsTWyne> twyne;  // only in records of the session protocol's channel

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

// One UStatsChannel per channel of a chain, from the top channel down; tagged by position.
class UStatsChannelChain : public UDataSetImpl<UStatsChannel> {
 public:
  static constexpr WORD kRecord = 4;

  UStatsChannelChain();
};

// The two sides of a tie.
class UStatsTieSummary : public UDataSequence {
 public:
  static constexpr WORD kRecord = 5;

  UStatsTieSummary();
  // Copy both filters; share both protocol references.
  UStatsTieSummary(const UStatsTieSummary& other) = default;
  UStatsTieSummary& operator=(const UStatsTieSummary& other) = default;

  // "server" with "server", "tunnel" with "tunnel", and each protocol reference as in
  // UStatsChannel.
  UStatsTieSummary& operator-=(const UStatsTieSummary& other);
  UStatsTieSummary& operator+=(const UStatsTieSummary& other);

  UStatsDataFilter server;  // the local connection's side
  UStatsDataFilter tunnel;  // the gateway side
  UAutoRefPtr<UStatsTWyne> server_twyne;
  UAutoRefPtr<UStatsTWyne> tunnel_twyne;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UStatsTie : public UDataSequence {
 public:
  static constexpr WORD kRecord = 6;

  UStatsTie();

  UDataUTF8String id;  // the tie's name
  UStatsTieSummary summary;
  UStatsChannelChain serverChain;
  UStatsChannelChain tunnelChain;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

// One loopback listener.
class UStatsVServer : public UDataSequence {
 public:
  static constexpr WORD kRecord = 7;

  UStatsVServer();

  UDataUTF8String address;  // bind address and port, "%1:%2"
  UDataUTF8String target;   // RemoteHost and RemotePort, "%1:%2"
  UDataUINT32 type;         // tunnel type
  UDataUINT32 tunnelCountActive;
  UDataUINT32 tunnelCountMax;
  UDataUINT32 tunnelCountTotal;
  UStatsTieSummary cumulative;
  UDataSetImpl<UStatsTie> activeTunnels;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UStatsTiePool : public UDataSequence {
 public:
  static constexpr WORD kRecord = 9;

  UStatsTiePool();

  UDataUINT32 codecs_set;  // the codec set that keys the pool
  UDataUINT32 total;
  UDataUINT32 available;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};

class UStatsTiePoolManager : public UDataSequence {
 public:
  static constexpr WORD kRecord = 8;

  UStatsTiePoolManager();

  UDataSetImpl<UStatsTiePool> pools;

 protected:
  const UDataMemberMap& getMemberMap() const override;
};
