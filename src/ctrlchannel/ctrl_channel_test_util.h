// Helpers of the control-channel tests: a host event handler that records the two events of
// the client (from the worker thread), server frames written byte by byte, and the messages
// the client wrote, decoded.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "channel/event_handler.h"
#include "lithweave/lithweave_test_util.h"
#include "lithweave/messages.h"
#include "lithweave/tlv_decoder.h"
#include "platform/registry.h"

namespace ctrl_test {

using lithweave_test::Bytes;
using lithweave_test::cat;
using lithweave_test::str;
using lithweave_test::tlv;
using lithweave_test::u16;
using lithweave_test::u32;

// The closed and new-configuration events, as the worker reports them.
class HostEvents : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void*, void*, LPCWSTR) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (type == EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED) closes.push_back(number);
      if (type == EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_NEW_CONFIG) ++newConfigurations;
      m_changed.notify_all();
    }
    if (type == EVENT_TYPE_LITHWEAVE_CTRL_CHANNEL_CLOSED && afterClose) afterClose();
    return 0;
  }
  // Runs on the worker after the closed event is recorded (the worker has not ended yet).
  std::function<void()> afterClose;
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

  // Waits (real time) for the closed event; its code, or 0 when none came.
  DWORD waitClose(int ms = 10000) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !closes.empty(); });
    return closes.empty() ? 0 : closes.back();
  }
  std::vector<DWORD> closeCodes() {
    std::lock_guard<std::mutex> guard(m_lock);
    return closes;
  }
  int configurations() {
    std::lock_guard<std::mutex> guard(m_lock);
    return newConfigurations;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<DWORD> closes;
  int newConfigurations = 0;
};

// "EnableOptimizedTunnelCompression" 0 in the machine's hive of the test's registry.
inline void disableOptimizedCompressionForMachine() {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vemto Networks\\RemoteAccess", 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                                           nullptr));
  const DWORD zero = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, u"EnableOptimizedTunnelCompression", 0, REG_DWORD,
                                          reinterpret_cast<const BYTE*>(&zero), sizeof zero));
  RegCloseKey(key);
}

inline std::string bytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Server frames, written from the wire tables.
inline Bytes serverHello(DWORD version = 1) { return tlv(0x0003, tlv(1, u32(version))); }
inline Bytes ping(DWORD value) { return tlv(0x0005, u32(value)); }
inline Bytes closeMsg(const std::string& description) {
  return tlv(0x0004, cat({tlv(1, u32(0)), tlv(2, str(description))}));
}
inline Bytes confBegin() { return tlv(0x0100, {}); }
inline Bytes confEnd() { return tlv(0x0101, {}); }
inline Bytes scope(const std::string& dns, const std::string& tcp) {
  return cat({tlv(1, str(dns)), tlv(2, str(tcp)), tlv(3, tlv(2, {}))});
}
inline Bytes routeInfo(std::vector<Bytes> scopes) {
  Bytes body;
  for (size_t i = 0; i < scopes.size(); ++i) body = cat({body, tlv(static_cast<WORD>(i + 1), scopes[i])});
  return tlv(0x0103, body);
}
inline Bytes appTunnel(const std::string& host, const std::string& port) {
  return cat({tlv(2, str(host)), tlv(3, str(port)), tlv(4, u32(443)), tlv(5, tlv(2, {}))});
}
inline Bytes applicationAccess(const std::string& id, std::vector<Bytes> tunnels) {
  Bytes list;
  for (size_t i = 0; i < tunnels.size(); ++i) list = cat({list, tlv(static_cast<WORD>(i + 1), tunnels[i])});
  return tlv(0x0106, cat({tlv(1, str(id)), tlv(2, list)}));
}
inline Bytes networkAccess(const std::string& id, std::vector<Bytes> scopes) {
  Bytes list;
  for (size_t i = 0; i < scopes.size(); ++i) list = cat({list, tlv(static_cast<WORD>(i + 1), scopes[i])});
  return tlv(0x0107, cat({tlv(1, str(id)), tlv(2, list)}));
}
inline Bytes fecTunnel(BYTE source) {
  return tlv(0x0108, cat({tlv(1, {source}), tlv(2, {1}), tlv(3, u16(3)), tlv(5, u16(5)), tlv(6, u16(6)),
                          tlv(9, u32(9)), tlv(10, u16(10))}));
}
inline Bytes dnsReply(const std::string& name, DWORD type, DWORD code, const std::string& address) {
  return tlv(0x0204, cat({tlv(1, u32(code)), tlv(2, str(name)), tlv(3, u32(type)), tlv(5, tlv(1, str(address)))}));
}

// The messages in bytes the client wrote, decoded in order.
inline std::vector<UAutoRefPtr<UDataBase>> decodeAll(const std::string& written) {
  UDataTLVDecoder decoder;
  ULithweaveMsg context;
  UAutoRefPtr<UXBuf> buf(UXBuf::create());
  if (!written.empty()) buf->copyBufToTail(written.data(), static_cast<LONG>(written.size()));
  decoder._processUXBuf(buf, &context);
  std::vector<UAutoRefPtr<UDataBase>> out;
  for (int i = 0; i < decoder.getElements().GetSize(); ++i) out.push_back(decoder.getElements()[i]);
  return out;
}

inline std::vector<WORD> tagsOf(const std::vector<UAutoRefPtr<UDataBase>>& messages) {
  std::vector<WORD> tags;
  for (const auto& m : messages) tags.push_back(m->getTag());
  return tags;
}

}  // namespace ctrl_test
