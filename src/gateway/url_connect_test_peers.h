// Tests only: the real peers of the HTTP fetch tests, kept in a translation unit of their own
// (url_connect_peers_test.cpp) because their Linux socket headers and the layer's winsock.h
// cannot meet in one.
#pragma once

#include <map>
#include <string>

namespace url_connect_testing {

// nginx with the sites "valid", "expired", "selfsigned" (TLS, identities of the test PKI) and
// "plain"; empty when it runs, else why it cannot.
std::string StartWeb();
void StopWeb();
int WebPort(const std::string& site);
std::string WebDir();
void WebWrite(const std::string& name, const std::string& bytes);
// Requests the web server logged with `text`, once `expected` of them are there (or 5 s passed).
int WebCount(const std::string& text, int expected);
// Installs the test PKI's root as a machine "Root" anchor of the current test root.
void TrustTestRoot(const std::string& rootPath);

// Squid with Basic accounts; empty when it runs. Its port and access log.
std::string StartSquid(const std::map<std::string, std::string>& accounts);
void StopSquid();
int SquidPort();
std::string SquidLog();

// A loopback port nobody listens on.
int ClosedPort();
// A peer that accepts and answers nothing, except a head with a body it never sends to
// requests for "/stall". Its port.
int StartSilentPeer();
void StopSilentPeer();

}  // namespace url_connect_testing
