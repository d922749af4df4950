// The tunnel-open answer reader: fuzz bytes as the gateway's answer over a scripted transport,
// cut into reads at sizes the first byte picks. Whatever comes, Open ends with 0 or a failure,
// never takes more than the 2000-byte header (and a 1000-byte error page) from the transport,
// and a success offers trimmed addresses.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypted_string.h"
#include "channel/channel_test_util.h"
#include "channel/http_channel.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool ready = UCryptedString::Init() != 0;
  (void)ready;
  UHTTPChannel::resetPreconfigStateForTest(1);
  UScriptedChannel peer;
  peer.RecordWrites();
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  // An empty read step would never be ready: the reader would wait out its time-out.
  if (!answer.empty()) peer.Read(answer).Short(1 + data[0] % 7);
  peer.Shutdown();

  UHTTPChannel channel(&peer);
  UPropertyList list;
  CString session(u"S1D");
  UCryptedString::EncryptString(session);
  list.setProperty(u"TunnelTypeInt", data[0] & 0x80 ? 2 : 0);
  list.setProperty(u"SessionID", session);
  list.setProperty(u"RemoteHost", u"h");
  list.setProperty(u"RemotePort", 1);
  list.setProperty(u"NegotiateGZIPCompression", u"Negotiate");
  channel.setProperties(&list);
  const int result = channel.Open();
  ULONGLONG received = 0, sent = 0;
  channel.getTraffic(&received, &sent);
  Check(received <= 3000 && received <= answer.size());
  if (result == 0) {
    UPropertyList out;
    channel.getProperties(&out);
    for (LPCWSTR key : {u"X-VPN-client-IP", u"X-VPN-server-IP", u"X-VPN-client-IPv6", u"X-VPN-server-IPv6"}) {
      const CString v = out.getProperty(key);
      Check(v.GetLength() == 0 || (!IsWideSpace(static_cast<LPCWSTR>(v)[0]) && !IsWideSpace(static_cast<LPCWSTR>(v)[v.GetLength() - 1])));
    }
  }
  return 0;
}
