// A proxy's answers, whatever their bytes, through the proxy hop's Open over a transport that
// serves them (header reading, status handling, Location parsing, the body drain), and the
// scheme and realm choice over the same bytes parsed as a header. Open may only answer 0 or -1,
// and the realm is always a piece of a Proxy-Authenticate value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/byte_buffer.h"
#include "channel/proxy_channel.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// Serves the input bytes to reads; every write is taken; opens and closes always succeed.
class Served : public IUChannelImpl {
 public:
  Served(const uint8_t* data, size_t size) : IUChannelImpl(nullptr), m_data(data), m_size(size) {}
  using IUChannelImpl::Read;
  using IUChannelImpl::Write;
  ChannelType::Type getType() override { return ChannelType::UGenericType; }
  int Open() override { return ++m_opens > 64 ? -1 : 0; }  // ends a proxy that keeps refusing
  int Close() override { return 0; }
  int isAvailable(DWORD) override { return m_pos < m_size ? 1 : -1; }
  int Read(BYTE* buffer, int length) override {
    if (m_pos >= m_size) return -1;
    int n = 0;
    while (n < length && m_pos < m_size) buffer[n++] = m_data[m_pos++];
    return n;
  }
  int Write(const BYTE*, int, int length) override { return length; }
  int setProperties(UPropertyList*) override { return 0; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  int m_opens = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served transport(data, size);
  {
    UProxyChannel proxy(&transport);
    UPropertyList target;
    target.setProperty(u"TunnelHost", u"gw.example");
    target.setProperty(u"TunnelPort", 443);
    proxy.setProperties(&target);
    const int open = proxy.Open();
    Check(open == 0 || open == -1);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  UHTTPResponse answer;
  if (!answer.ParseHeaders(CByteBuffer(text.c_str()))) return 0;
  CString scheme, realm;
  UProxyChannel::GetAuthenticationScheme(answer, scheme, realm);
  Check(scheme.GetLength() == 0 || scheme == u"NTLM" || scheme == u"BASIC");
  if (scheme.GetLength() == 0) Check(realm.GetLength() == 0);
  return 0;
}
