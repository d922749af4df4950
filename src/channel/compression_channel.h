// UCompressionChannel: a pass-through layer above the tunnel-open HTTP channel. It transforms
// no data (the session protocol owns the codecs); its Open opens the stack below and logs the
// properties that stack reports, and its Close puts the transport link back to the channel it
// was built on.
#pragma once

#include "channel/channel.h"

class UCompressionChannel : public IUChannelImpl {
 public:
  // The transport must outlive the channel.
  explicit UCompressionChannel(IUChannel* transport);
  ~UCompressionChannel() override;

  ChannelType::Type getType() override { return ChannelType::CompressionChannel; }
  int Open() override;
  int Close() override;

 private:
  IUChannel* m_initialTransport;
};
