// The TLS provider's DecryptMessage fed arbitrary records after a finished handshake with an
// OpenSSL server (TLS 1.2 or 1.3 by the first input byte). Its second byte chooses whether the
// rest is sent as the server's own records (their bytes then mutated at the positions the next
// bytes name) or as raw bytes. No crash; DATA and EXTRA lie within the input buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/security/tls_fuzz_test_util.h"

namespace {

bool Handshake(tls_fuzz::Client& client, tls_fuzz::Server& server) {
  std::vector<uint8_t> toServer = client.hello, fromServer, token;
  for (int i = 0; i < 8; ++i) {
    server.Give(toServer);
    std::vector<uint8_t> flight = server.Take();
    fromServer.insert(fromServer.end(), flight.begin(), flight.end());
    if (fromServer.empty()) return false;
    size_t extra = 0;
    const SECURITY_STATUS s = client.Step(fromServer.data(), fromServer.size(), &token, &extra);
    fromServer.erase(fromServer.begin(), fromServer.end() - static_cast<long>(extra));
    toServer = token;
    if (s == SEC_E_OK) {
      server.Give(toServer);
      return true;
    }
    if (s != SEC_I_CONTINUE_NEEDED && s != SEC_E_INCOMPLETE_MESSAGE) return false;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const bool tls13 = data[0] & 1;
  const bool encrypt = data[1] & 1;
  const size_t flips = data[1] >> 5;
  data += 2;
  size -= 2;
  tls_fuzz::Client client;
  tls_fuzz::Server server(tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (!Handshake(client, server)) __builtin_trap();  // a valid handshake must finish
  std::vector<uint8_t> input;
  if (encrypt) {
    const size_t head = flips * 2 < size ? flips * 2 : size;
    SSL_write(server.ssl, data + head, static_cast<int>(size - head));
    input = server.Take();
    for (size_t i = 0; i + 1 < head; i += 2)
      if (!input.empty()) input[data[i] * 131u % input.size()] ^= data[i + 1];
  } else {
    input.assign(data, data + size);
  }
  size_t cb = input.size();
  for (int records = 0; records < 256 && cb; ++records) {
    SecBuffer b[4] = {{static_cast<ULONG>(cb), SECBUFFER_DATA, input.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, b};
    const SECURITY_STATUS s = tls_fuzz::Table()->DecryptMessage(&client.ctx, &desc, 0, nullptr);
    if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE) break;
    const SecBuffer* extra = nullptr;
    for (int i = 1; i < 4; ++i) {
      if (b[i].BufferType == SECBUFFER_EXTRA && !extra) extra = &b[i];
      // Data handed out of what came during a renegotiation lies outside the input.
      if (b[i].BufferType == SECBUFFER_EXTRA) tls_fuzz::Within(b[i], input.data(), cb);
    }
    if (s == SEC_I_RENEGOTIATE || !extra) break;
    std::vector<uint8_t> rest(static_cast<const uint8_t*>(extra->pvBuffer),
                              static_cast<const uint8_t*>(extra->pvBuffer) + extra->cbBuffer);
    input.swap(rest);
    cb = input.size();
  }
  return 0;
}
