// The host event handler of the gateway tests against the testbed: it accepts the testbed's
// server certificate (by its bytes), names no proxy, and answers the credential question from
// its fields.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "channel/event_handler.h"

namespace gateway_test {

// The DER form of a PEM certificate file, by the openssl tool; empty when it cannot be read.
inline std::vector<BYTE> CertificateDer(const std::string& path) {
  std::vector<BYTE> der;
  FILE* p = popen(("openssl x509 -outform DER -in '" + path + "' 2>/dev/null").c_str(), "r");
  if (!p) return der;
  BYTE buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) der.insert(der.end(), buffer, buffer + n);
  pclose(p);
  return der;
}

// The signing key the testbed checks pre-logon messages with by default: bytes 0 to 63.
inline std::string DefaultKeyHex() {
  std::string hex;
  char two[3];
  for (int i = 0; i < 64; ++i) {
    std::snprintf(two, sizeof two, "%02x", i);
    hex += two;
  }
  return hex;
}

class Host : public IUEventHandler, public IUEventHandler2 {
 public:
  int HandleEvent(UEventType type, DWORD, void*, void* c2, LPCWSTR) override {
    if (type == EVENT_TYPE_FIND_PROXY_FOR_URL) return 0;
    if (type == EVENT_TYPE_VERIFY_SSL_CERT) {
      auto* certificate = static_cast<PCCERT_CONTEXT>(c2);
      const bool known = certificate && certificate->cbCertEncoded == server.size() &&
                         std::equal(server.begin(), server.end(), certificate->pbCertEncoded);
      return known ? 0 : static_cast<int>(TRUST_E_FAIL);
    }
    return 3;
  }
  IUEventHandler2* GetEventHandler2() override { return this; }
  int GetStringPair(CString& first, CString& second) override {
    ++questions;
    first = user;
    second = password;
    return answer;
  }
  int GetInfoRecord(UEventInfoRecord&) override { return 3; }

  std::vector<BYTE> server;  // the certificate accepted
  int questions = 0;
  int answer = 0;
  CString user = u"user", password = u"password";
};

}  // namespace gateway_test
