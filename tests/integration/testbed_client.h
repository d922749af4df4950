// Starts the testbed gateway (testbed/gateway.py) as a child process for one test and talks to
// its JSON-lines control socket. It knows nothing of the product's protocols: tests configure the
// testbed, drive the product against its listeners, and read back what the testbed saw.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace testbed {

using json = nlohmann::json;
using std::chrono::milliseconds;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Testbed {
 public:
  // Starts the testbed with `config` (listeners, gateway behaviour, timeouts; see
  // testbed/README.md) in a fresh temporary folder and waits for its ready line. Throws Error
  // with the testbed's reason when it does not start. With `netns` it runs inside that network
  // namespace (one the test made; its addresses go into the config's "allow"); the control
  // socket is a file, so it stays reachable from the test.
  explicit Testbed(const json& config = json::object(), milliseconds ready_timeout = milliseconds(15000),
                   const std::string& netns = "");
  // Stops the process if it still runs (SIGTERM, SIGKILL after a grace period) and removes its folder.
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // The ready line: {"listeners": {name: {"role", "host", "port", "tls"}}, "pki": {...}, ...}.
  const json& ready() const { return ready_; }
  int port(const std::string& listener) const;
  // Path of a test PKI file: name is root, intermediate, server, client, expired, untrusted,
  // untrusted_root; what is cert, key (PKCS#8) or chain.
  std::string pki(const std::string& name, const std::string& what = "cert") const;
  const std::string& dir() const { return dir_; }
  // The end of what the testbed wrote to its standard error, for a failing test's message.
  std::string log() const;
  pid_t pid() const { return pid_; }

  // One control command; returns the reply, throws Error when the testbed refuses it.
  json call(const std::string& cmd, json args = json::object(), milliseconds timeout = milliseconds(10000));
  json records(const std::string& kind = "", const json& match = json::object(), long since = 0);
  // The first record of `kind` after `since` whose fields include `match`; throws on time-out.
  json wait(const std::string& kind, const json& match = json::object(),
            milliseconds timeout = milliseconds(5000), long since = 0);
  // Merges `values` into a configuration section ("gateway" or a listener's name).
  void configure(const std::string& section, const json& values);

  // Sends SIGTERM and waits; returns the exit status (128 + signal when killed), or -1 when
  // the process had to be killed after `grace`.
  int stop(milliseconds grace = milliseconds(3000));

 private:
  void cleanup();
  std::string read_line(int fd, milliseconds timeout, std::string& buffer);

  std::string dir_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int control_fd_ = -1;
  std::string stdout_buffer_;
  std::string control_buffer_;
  json ready_;
  long next_id_ = 0;
  int exit_status_ = -1;
};

}  // namespace testbed
