// Tests only: the stock web server that serves the proxy-script tests their scripts
// (pac_script_peers_test.cpp).
#pragma once

#include <string>

namespace pac_script_peers {

// nginx with the sites "tls" (the test PKI's server identity) and "plain", each answering
// /hop1 with a 302 to /hop2 and that with a 302 to /proxy.pac. With port80 the plain site also
// listens on 127.0.0.1:80 (for a network namespace of the test's own). Empty when it runs, else
// why it cannot.
std::string StartWeb(bool port80 = false);
void StopWeb();
int WebPort(const std::string& site);
void WebWrite(const std::string& name, const std::string& bytes);
// Requests logged with `text`, once `expected` of them are there (or 5 s passed).
int WebCount(const std::string& text, int expected);

}  // namespace pac_script_peers
