// The control channel's client on a configuration of 1000 application-access tunnels: from the
// first byte of the configuration to the new-configuration event, beside a bare decode of the
// same bytes; and the snapshot of that application's message, beside a bare deep copy.
//
// The client runs its own worker without a pause between passes; the in-memory channel that
// hands it the configuration's bytes holds an idle worker back until bytes come (for at most a
// millisecond), and the benchmark's thread waits for the event, so the hand-overs cost tens of
// microseconds against the milliseconds measured and neither thread spins.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "channel/event_handler.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "lithweave/tlv_encoder.h"
#include "page_faults.h"
#include "platform/testing/test_root.h"

namespace {

const int kTunnels = 1000;
const char16_t kResourceId[] = u"app-bench";

std::vector<BYTE> encode(UDataBase* message) {
  UDataTLVEncoder encoder;
  message->acceptVisitor(&encoder);
  return std::vector<BYTE>(encoder.getData(), encoder.getData() + encoder.getLength());
}

void append(std::vector<BYTE>& to, const std::vector<BYTE>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// ConfBegin, one application with 1000 tunnels (host, port range, protocol, codecs, path), ConfEnd.
std::vector<BYTE> configuration() {
  UAutoRefPtr<UApplicationAccessMsg> app(new UApplicationAccessMsg());
  app->id.m_value = kResourceId;
  for (int i = 0; i < kTunnels; ++i) {
    UAutoRefPtr<UApplicationAccessTunnel> t(new UApplicationAccessTunnel());
    CString host, path;
    host.Format(u"server%d.apps.corp.example", i);
    path.Format(u"/portal/%d/index.html", i);
    t->host = new UDataUTF8String();
    t->host->m_value = host;
    t->port.m_value = u"443,8443-8450";
    t->codecs.nullCodec = new UDataNULL();
    t->codecs.lzoCodec = new UDataNULL();
    t->path = new UDataUTF8String();
    t->path->m_value = path;
    app->tunnels.add(t);
  }
  UConfBeginMsg begin;
  UConfEndMsg end;
  std::vector<BYTE> bytes;
  append(bytes, encode(&begin));
  append(bytes, encode(app.get()));
  append(bytes, encode(&end));
  return bytes;
}

// The server's side of the channel: bytes the benchmark hands over, read in the client's reads.
class FeedChannel : public IUChannelImpl {
 public:
  FeedChannel() : IUChannelImpl(nullptr) {}
  void feed(const std::vector<BYTE>& bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    m_fed.notify_all();
  }
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override {
    m_bOpen = 1;
    return 0;
  }
  int Close() override {
    m_bOpen = 0;
    return 0;
  }
  int isAvailable(DWORD) override {
    std::unique_lock<std::mutex> lock(m_lock);
    m_fed.wait_for(lock, std::chrono::milliseconds(1), [&] { return m_pending.size() > m_at; });
    return static_cast<int>(m_pending.size() - m_at);
  }
  int Read(BYTE* buffer, int length) override {
    std::lock_guard<std::mutex> guard(m_lock);
    const size_t n = std::min(m_pending.size() - m_at, static_cast<size_t>(length));
    std::copy(m_pending.begin() + static_cast<long>(m_at), m_pending.begin() + static_cast<long>(m_at + n), buffer);
    m_at += n;
    if (m_at == m_pending.size()) m_pending.clear(), m_at = 0;
    return static_cast<int>(n);
  }
  int Write(const BYTE*, int, int length) override {  // the client's hello, codecs and keep-alives
    return length;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_fed;
  std::vector<BYTE> m_pending;
  size_t m_at = 0;
};

class ConfigurationEvents : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void*, LPCWSTR) override {
    if (type == EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG) {
      std::lock_guard<std::mutex> guard(m_lock);
      ++m_configurations;
      m_changed.notify_all();
    }
    return 0;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }
  int configurations() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_configurations;
  }
  void waitPast(int count) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_configurations > count; });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_configurations = 0;
};

// Out of line: inlined into a constructor, the client's own unwinding path makes GCC see a
// delete at an offset of the allocation.
[[gnu::noinline]] UAutoRefPtr<ULithweaveClient::CtrlChannelClient> newClient() {
  ULithweaveClient::CtrlChannelSettings settings;
  settings.loopSleepMs = 0;
  return UAutoRefPtr<ULithweaveClient::CtrlChannelClient>(new ULithweaveClient::CtrlChannelClient(settings));
}

// A connected client, for the length of the program.
struct Rig {
  vemto_platform::TestRoot root;
  FeedChannel channel;
  ConfigurationEvents events;
  UAutoRefPtr<ULithweaveClient::CtrlChannelClient> client;
  std::vector<BYTE> bytes = configuration();

  Rig() {
    client = newClient();
    client->setTransport(&channel);
    client->setEventHandler(&events);
    UServerHelloMsg hello;
    channel.feed(encode(&hello));
    client->connect(INFINITE);
    deliver();
  }
  // Hands the configuration over and waits until the client has made it current.
  void deliver() {
    const int before = events.configurations();
    channel.feed(bytes);
    events.waitPast(before);
  }
};

Rig& Shared() {
  static auto* rig = new Rig;
  return *rig;
}

void BM_ConfigurationThroughClient(benchmark::State& state) {
  Rig& rig = Shared();
  const long faults = minorFaults();
  for (auto _ : state) rig.deliver();
  reportFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rig.bytes.size()));
  state.counters["bytes"] = static_cast<double>(rig.bytes.size());
}
BENCHMARK(BM_ConfigurationThroughClient)->UseRealTime();

void BM_ConfigurationDecodeBaseline(benchmark::State& state) {
  const std::vector<BYTE>& bytes = Shared().bytes;
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  const long faults = minorFaults();
  for (auto _ : state) {
    UAutoRefPtr<UXBuf> input(new UXBuf(bytes.data(), static_cast<LONG>(bytes.size())));
    decoder._processUXBuf(input, &context);
    if (decoder.getElements().GetSize() != 3) state.SkipWithError("not decoded");
    decoder.getElements().RemoveAll();
  }
  reportFaults(state, faults);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ConfigurationDecodeBaseline)->UseRealTime();

void BM_SnapshotApplicationAccess(benchmark::State& state) {
  ULithweaveClient::CtrlChannelClient& client = *Shared().client;
  for (auto _ : state) {
    UAutoRefPtr<UApplicationAccessMsg> copy = client.makeApplicationAccessMsg(kResourceId);
    if (!copy || copy->tunnels.getElementCount() != kTunnels) state.SkipWithError("no snapshot");
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations() * kTunnels);
}
BENCHMARK(BM_SnapshotApplicationAccess);

void BM_DeepCopyBaseline(benchmark::State& state) {
  ULithweaveClient::CtrlChannelClient& client = *Shared().client;
  UAutoRefPtr<UApplicationAccessMsg> stored = client.makeApplicationAccessMsg(kResourceId);
  for (auto _ : state) {
    UAutoRefPtr<UApplicationAccessMsg> copy(new UApplicationAccessMsg());
    copy->accept(stored.get());
    benchmark::DoNotOptimize(copy.get());
  }
  state.SetItemsProcessed(state.iterations() * kTunnels);
}
BENCHMARK(BM_DeepCopyBaseline);

}  // namespace
