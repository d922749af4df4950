// The passive-FTP channel's reply rewrite against its model, in a caller's buffer of exactly the
// size given (so a write past it is caught), and the open command's answer parse.
// Input: byte 0 picks the case (bits 0-1: PASV, EPSV or answer parse; bit 2: the manager
// refuses; bits 3-5: the local host answered), byte 1 the buffer size, bytes 2-3 the local port
// answered; the rest is the server's reply (or the answer text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "channel/channel_test_util.h"
#include "channel/passive_ftp_channel.h"
#include "channel/passive_ftp_model.h"

namespace {

class ModelManagerChannel : public UPassiveFTPChannel {
 public:
  using UPassiveFTPChannel::UPassiveFTPChannel;
  passive_ftp_model::Answer answer;
  passive_ftp_model::Asked asked;

 protected:
  bool _openNewTunnel(const CString& dataHost, USHORT dataPort, CString& localHost, USHORT& localPort) override {
    asked = {true, std::string(), dataPort};
    for (int i = 0; i < dataHost.GetLength(); ++i) asked.host += static_cast<char>(static_cast<LPCWSTR>(dataHost)[i]);
    if (localPort != dataPort) abort();  // the data port is offered as the local port
    if (!answer.ok) return false;
    localHost = CString(answer.localHost.c_str());
    localPort = static_cast<USHORT>(answer.localPort);
    return true;
  }
};

const char* const kLocalHosts[] = {
    "127.0.0.5", "127.0.0.1", "", "localhost", "::1", "127.10.20.30", "a-rather-long-local-host-name.example.internal",
    "1"};

void rewrite(bool pasv, const passive_ftp_model::Answer& answer, size_t capacity, const std::string& reply) {
  UScriptedChannel below;
  below.RecordWrites();
  below.Read(reply);
  ModelManagerChannel ftp(&below);
  ftp.answer = answer;
  UPropertyList list;
  list.setProperty(u"RemoteHost", u"ftp.example");
  list.setProperty(u"LocalHost", u"127.0.0.5");
  ftp.setProperties(&list);
  ftp.Write(reinterpret_cast<const BYTE*>(pasv ? "PASV\r\n" : "EPSV\r\n"), 0, 6);

  std::unique_ptr<BYTE[]> buffer(new BYTE[capacity]);
  const int n = ftp.Read(buffer.get(), static_cast<int>(capacity));
  const size_t asked = capacity >= 64 ? capacity - 32 : capacity;
  const std::string got = reply.substr(0, asked);
  passive_ftp_model::Asked model;
  const std::string expected = pasv ? passive_ftp_model::Pasv(got, capacity, "ftp.example", "127.0.0.5", answer, model)
                                    : passive_ftp_model::Epsv(got, capacity, "ftp.example", answer, model);
  if (got.empty()) {
    if (n > 0) abort();
    return;
  }
  if (n < 0 || static_cast<size_t>(n) > capacity) abort();
  if (std::string(reinterpret_cast<const char*>(buffer.get()), static_cast<size_t>(n)) != expected) abort();
  if (model.asked != ftp.asked.asked) abort();
  if (model.asked && (model.host != ftp.asked.host || model.port != ftp.asked.port)) abort();
  if (ftp.pendingRequest() != UPassiveFTPChannel::kNone) abort();
}

void parseAnswer(const std::string& text, const passive_ftp_model::Answer& answer) {
  CString wide;
  for (char c : text) wide += static_cast<WCHAR>(static_cast<unsigned char>(c));
  CString host(u"unchanged");
  USHORT port = 1;
  const bool ok = UPassiveFTPChannel::parseOpenAnswer(wide, host, port);
  if (!ok && (host != CString(u"unchanged") || port != 1)) abort();

  // A well-formed answer built from the input reads back as built.
  std::string clean;
  for (char c : answer.localHost)
    if (c != '&' && c != '=' && c > ' ' && c < 0x7F) clean += c;
  const std::string built = "result=0&local_host=" + clean + "&local_port=" + std::to_string(answer.localPort) + "\r\n";
  if (!UPassiveFTPChannel::parseOpenAnswer(CString(built.c_str()), host, port)) abort();
  if (host != CString(clean.c_str()) || port != answer.localPort) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  passive_ftp_model::Answer answer;
  answer.ok = (data[0] & 4) == 0;
  answer.localHost = kLocalHosts[(data[0] >> 3) & 7];
  answer.localPort = static_cast<unsigned>(data[2]) << 8 | data[3];
  const size_t capacity = static_cast<size_t>(data[1]) + 1;
  const std::string rest(reinterpret_cast<const char*>(data + 4), size - 4);
  switch (data[0] & 3) {
    case 0:
      rewrite(true, answer, capacity, rest);
      break;
    case 1:
      rewrite(false, answer, capacity, rest);
      break;
    default:
      answer.localHost = rest.substr(0, 40);
      parseAnswer(rest, answer);
      break;
  }
  return 0;
}
