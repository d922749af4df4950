// The objects behind HINTERNET values, shared by the family's sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/handle_table.h"
#include "platform/wininet.h"
#include "platform/wininet/http_headers.h"
#include "platform/wininet/internet_proxy.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace vemto_platform {
namespace wininet {

enum class Kind { Session, Connection, Request };

void WipeText(std::u16string& text);

// Values a handle takes from its parent when it is opened and may change on its own afterwards.
struct Settings {
  DWORD connectTimeout = 60000;
  DWORD receiveTimeout = 60000;
  DWORD sendTimeout = 60000;
  DWORD errorMask = 0;
  DWORD securityFlags = 0;
  std::u16string proxyUser;
  std::u16string proxyPassword;  // wiped when replaced or when the handle goes
  INTERNET_STATUS_CALLBACK callback = nullptr;
  Settings() = default;
  Settings(const Settings&) = default;
  Settings& operator=(const Settings&) = default;
  ~Settings() { WipeText(proxyPassword); }
};

class InternetObject {
 public:
  InternetObject(Kind kind, std::shared_ptr<InternetObject> parent, DWORD_PTR context);
  virtual ~InternetObject();
  InternetObject(const InternetObject&) = delete;
  InternetObject& operator=(const InternetObject&) = delete;

  const Kind kind;
  const std::shared_ptr<InternetObject> parent;  // kept alive while a child lives
  const DWORD_PTR context;
  HINTERNET handle = nullptr;  // its value in the table, set once when added

  Settings GetSettings() const {
    std::lock_guard<std::mutex> guard(lock);
    return settings;
  }
  // Calls the status callback (if any) on the calling thread.
  void Notify(DWORD status, LPVOID info, DWORD infoLength) const;
  // Ends a call running on the object (a request's transfer); closing marks it first.
  virtual void Cancel() {}

  mutable std::mutex lock;  // guards settings and children
  Settings settings;
  std::vector<HINTERNET> children;
  std::atomic<bool> closed{false};
};

class Session : public InternetObject {
 public:
  Session(std::u16string agentText, ProxySettings proxySettings, bool preconfiguredProxy)
      : InternetObject(Kind::Session, nullptr, 0),
        agent(std::move(agentText)),
        preconfigured(preconfiguredProxy),
        proxy_(std::move(proxySettings)) {}
  const std::u16string agent;
  // The proxy came from the registry's connection settings and follows them on a refresh.
  const bool preconfigured;

  ProxySettings GetProxy() const {
    std::lock_guard<std::mutex> guard(proxyLock_);
    return proxy_;
  }
  // Reads the registry's connection settings again (INTERNET_OPTION_REFRESH); only for a
  // session opened with them.
  void RefreshProxy() {
    if (!preconfigured) return;
    ProxySettings fresh = ReadPreconfiguredProxy();
    std::lock_guard<std::mutex> guard(proxyLock_);
    proxy_ = std::move(fresh);
  }

 private:
  mutable std::mutex proxyLock_;
  ProxySettings proxy_;
};

class Connection : public InternetObject {
 public:
  Connection(std::shared_ptr<InternetObject> session, std::string hostName, INTERNET_PORT portNumber,
             std::u16string userName, std::u16string password, DWORD_PTR ctx)
      : InternetObject(Kind::Connection, std::move(session), ctx),
        host(std::move(hostName)),
        port(portNumber),
        user(std::move(userName)),
        pass(std::move(password)) {}
  ~Connection() override { WipeText(pass); }
  const Session& session() const { return static_cast<const Session&>(*parent); }
  const std::string host;  // UTF-8
  const INTERNET_PORT port;
  const std::u16string user;
  std::u16string pass;
  // Set before the connection's first request (InternetSetConnectAddress): a numeric address the
  // requests connect to while naming `host`; empty, the host's own addresses.
  std::string connectAddress;
};

class Request : public InternetObject {
 public:
  Request(std::shared_ptr<InternetObject> connection, DWORD_PTR ctx);
  ~Request() override;
  const Connection& connection() const { return static_cast<const Connection&>(*parent); }
  void Cancel() override;

  // Fixed at HttpOpenRequestW.
  std::string verb;
  std::string path;
  bool http10 = false;
  DWORD flags = 0;
  std::atomic<bool> secure{false};

  // Everything below belongs to the call that holds `drive` (one call at a time drives the
  // transfer; a close from another thread only sets `cancelled` and wakes it).
  std::mutex drive;
  std::atomic<bool> cancelled{false};
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* connectTo = nullptr;
  std::string bodyToSend;
  std::string url;
  bool sent = false;        // a send has been started
  bool headersDone = false;  // the final answer's header block is in `head`
  bool finished = false;     // libcurl has ended the transfer (finishResult)
  int finishResult = 0;      // CURLcode
  DWORD failure = 0;         // an error a callback decided (certificate class, redirect refused)
  bool paused = false;       // the body writer asked libcurl to pause
  bool sentNotified = false;
  int64_t lastActivityNs = 0;
  HeaderBlockParser parser;
  ResponseHead head;
  std::vector<char> body;  // bytes received and not read yet, from bodyPos
  size_t bodyPos = 0;
  size_t Buffered() const { return body.size() - bodyPos; }
};

using InternetTable = HandleTable<InternetObject, HINTERNET>;
InternetTable& InternetHandles();

// Looks up a handle of the given kinds; sets ERROR_INVALID_HANDLE (no such handle) or
// ERROR_INTERNET_INCORRECT_HANDLE_TYPE and returns null.
std::shared_ptr<InternetObject> FindHandle(HINTERNET handle, bool session, bool connection, bool request);

}  // namespace wininet
}  // namespace vemto_platform
