// The client's ingress: a server hello, then arbitrary bytes as the server would send them,
// read from a scripted transport in cuts the first input byte picks. Decoding, the state
// machine, the sink and the pending set run on the worker; the snapshot builders read what
// was made current. The worker must end with a close code, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "channel/channel_test_util.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "ctrlchannel/ctrl_channel_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ULithweaveClient;
  if (size < 1) return 0;
  UScriptedChannel channel;
  channel.RecordWrites();
  channel.Read(ctrl_test::bytes(ctrl_test::serverHello()));
  if (size > 1) channel.Read(std::string(reinterpret_cast<const char*>(data + 1), size - 1)).Short(1 + data[0] % 64);
  channel.Shutdown();
  ctrl_test::HostEvents events;
  {
    CtrlChannelSettings settings;
    settings.loopSleepMs = 0;  // no pause between passes: the script ends the channel
    UAutoRefPtr<CtrlChannelClient> client(new CtrlChannelClient(settings));
    client->setTransport(&channel);
    client->setEventHandler(&events);
    client->connect(INFINITE);
    if (events.waitClose(60000) == 0) std::abort();  // the worker never ended
    client->close(INFINITE);
    client->makeApplicationAccessMsgAt(0);
    client->makeNetworkAccessMsg(u"");
    client->makeRouteInfoMsg();
    client->makeFecTunnelMsg();
    client->setTransport(nullptr);
  }
  return 0;
}
