// Fuzzes the client core's answers built from the control channel's configuration: any bytes
// decoded as the control channel decodes them, every message taken as a configuration between
// its begin and end, announced, then the network-access, application and FEC answers for the
// ids the messages name and one of the input's own. Each answer must be one the caller expects
// and fill its lists only as described: an application answer of 0 names every tunnel's host.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error_log.h"
#include "client/zeph_client_core.h"
#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "platform/testing/test_root.h"
#include "platform/utf.h"

namespace {

using vemto::clientAPI::client_params_t;
using vemto::clientAPI::ZephClientCore;

// Takes records at the configuration's level and keeps none: the XER texts are built and dropped.
class DroppingLog : public IUErrorLog {
 public:
  DroppingLog() { m_level = 48; }
  int Open(LPCWSTR, LPCWSTR) override { return ERROR_NOT_SUPPORTED; }
  int Close() override { return 0; }
  int WriteLogData(LPCWSTR, const BYTE*, DWORD) override { return -1; }
  int WriteLogByte(const BYTE*, DWORD) override { return -1; }
  int WriteLogLine(LPCWSTR record) override { return record ? 1 : -1; }
  CString GetFileName() override { return CString(); }
};

vemto_platform::TestRoot* g_root = nullptr;  // for the client's id in the registry
ZephClientCore* g_core = nullptr;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The messages of the bytes, as far as they decode.
std::vector<UAutoRefPtr<UDataBase>> Decode(const std::string& bytes) {
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  UAutoRefPtr<UXBuf> buffer(UXBuf::create());
  if (!bytes.empty()) buffer->copyBufToTail(bytes.data(), static_cast<LONG>(bytes.size()));
  try {
    decoder._processUXBuf(buffer, &context);
  } catch (const UException&) {
    // What decoded before the bad frame is kept, as the channel keeps it.
  }
  std::vector<UAutoRefPtr<UDataBase>> out;
  for (int i = 0; i < decoder.getElements().GetSize(); ++i) out.push_back(decoder.getElements()[i]);
  return out;
}

void CheckApplication(int answer, const UPropertyList& list) {
  Check(answer == 0 || answer == -1);
  if (answer != 0) return;
  const int count = list.getProperty(u"tunnel_count", -1);
  Check(count >= 0);
  for (int i = 0; i < count; ++i) {
    CString key;
    key.Format(u"remote_host%d", i);
    Check(list.getProperty(key).GetLength() > 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new vemto_platform::TestRoot();
  g_errorLog = new DroppingLog();
  g_core = new ZephClientCore(client_params_t(), [] {});
  g_core->addRef();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::u16string ownId = vemto_platform::Utf8ToUtf16(in.ConsumeRandomLengthString(16).c_str());
  const std::vector<UAutoRefPtr<UDataBase>> messages = Decode(in.ConsumeRemainingBytesAsString());

  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> client(new ULithweaveClient::CtrlChannelClient());
  std::vector<CString> ids = {CString(), CString(ownId.c_str())};
  client->OnConfigBeginMsg();
  for (const UAutoRefPtr<UDataBase>& m : messages) {
    if (auto* routes = dynamic_cast<URouteInfoMsg*>(m.get())) client->OnRouteInfoMsg(routes);
    if (auto* acl = dynamic_cast<UACLInfoMsg*>(m.get())) client->OnACLInfoMsg(acl);
    if (auto* fec = dynamic_cast<UFecTunnelMsg*>(m.get())) client->OnFecTunnelMsg(fec);
    if (auto* app = dynamic_cast<UApplicationAccessMsg*>(m.get())) {
      client->OnApplicationAccessMsg(app);
      ids.push_back(app->id.m_value);
    }
    if (auto* na = dynamic_cast<UNetworkAccessMsg*>(m.get())) {
      client->OnNetworkAccessMsg(na);
      ids.push_back(na->id.m_value);
    }
  }
  client->OnConfigEndMsg();

  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> installed = client;
  UAutoRefPtr<UChannelChain> none;
  g_core->exchangeCtrlChannel(installed, none);
  Check(g_core->HandleEvent(EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG, 0, nullptr, nullptr, nullptr) == 0);
  for (const CString& id : ids) {
    UPropertyList layer4, dns;
    Check(g_core->HandleEvent(EVENT_TYPE_LITHWEAVE_NA_RESOURCE_CONF_GET, 0, &layer4, &dns, id) == 0);
    for (int i = 0; i < layer4.getCount(); ++i) Check(layer4.getItem(i)->m_key.GetLength() > 0);
    for (int i = 0; i < dns.getCount(); ++i) Check(dns.getItem(i)->m_key.GetLength() > 0);
    UPropertyList app;
    CheckApplication(g_core->HandleEvent(EVENT_TYPE_LITHWEAVE_APP_RESOURCE_CONF_GET, 0, &app, nullptr, id), app);
  }
  UPropertyList fec;
  Check(g_core->HandleEvent(EVENT_TYPE_FEC_CONF_GET, 0, &fec, nullptr, nullptr) == 0);
  Check(fec.getCount() == 0 || fec.getCount() == 5);

  // Out again, as a stop takes it.
  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> out;
  g_core->exchangeCtrlChannel(out, none);
  return 0;
}
