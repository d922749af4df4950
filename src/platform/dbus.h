// The layer's D-Bus client: one connection to the system bus, owned by the layer and shared by the
// families that talk to the host's services (the DNS client settings to systemd-resolved, power
// and session events from logind). Over sd-bus; only the layer includes this.
//
// The bus is the one sd-bus opens for the system bus (DBUS_SYSTEM_BUS_ADDRESS when set, else the
// standard socket), connected at the first use. Without a bus every call fails with
// ERROR_NOT_CONNECTED and nothing else happens: no signal arrives, nothing retries in a loop. A lost
// connection is opened again at the next call or subscription, and the subscriptions are made
// again on it.
//
// Threads. Calls may come from any thread; they are serialised on the connection and block the
// caller up to their time-out (real time: the bus is outside the test clock). Signals are read by
// one layer thread, started with the first subscription, and handed to the subscribers on that
// thread outside the connection's lock, so a handler may make calls. A handler must not block for
// long: signals after it wait.
//
// Values. A message's arguments are a list of `Value`s, each with its D-Bus type code; containers
// carry the signature of their elements, so empty arrays keep their type:
//
//   // SetLinkDNS(i ifindex, a(iay) addresses)
//   Value addrs = Value::Array("(iay)", {Value::Struct({Value::Int32(2), Value::Bytes({10, 1, 1, 1})})});
//   Reply r = SystemBus().Call({"org.freedesktop.resolve1", "/org/freedesktop/resolve1",
//                               "org.freedesktop.resolve1.Manager", "SetLinkDNS",
//                               {Value::Int32(ifindex), addrs}});
//   if (r.status != ERROR_SUCCESS) log r.errorName, r.errorMessage;
//
// A descriptor in a reply ('h', as logind's Inhibit gives) is duplicated into the Value, which
// shares its ownership: the descriptor stays open until the last copy of the Value is gone, or
// until it is taken with TakeFd.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/scoped_fd.h"
#include "platform/types.h"

namespace vemto_platform {
namespace dbus {

struct Value {
  // A basic type ('y' byte, 'b' boolean, 'n' 'q' 'i' 'u' 'x' 't' integers, 'd' double, 's' string,
  // 'o' object path, 'g' signature, 'h' descriptor), or a container: 'a' array, 'r' struct,
  // 'e' dictionary entry, 'v' variant.
  char type = 0;
  uint64_t u = 0;   // unsigned integers and booleans, and the bits of a byte
  int64_t i = 0;    // signed integers
  double d = 0;
  std::string s;    // 's', 'o', 'g'
  std::string signature;  // 'a': the signature of one element; 'v': the contained value's
  std::vector<Value> items;  // the elements of a container ('v': exactly one)
  std::shared_ptr<ScopedFd> fd;  // 'h'

  static Value Byte(uint8_t v);
  static Value Bool(bool v);
  static Value Int32(int32_t v);
  static Value Uint32(uint32_t v);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value String(const std::string& v);
  static Value ObjectPath(const std::string& v);
  // 'a' of 'y'.
  static Value Bytes(const std::vector<uint8_t>& v);
  static Value Array(const std::string& elementSignature, std::vector<Value> elements);
  static Value Struct(std::vector<Value> fields);
  static Value DictEntry(Value key, Value value);
  static Value Variant(Value v);

  // This value's own D-Bus signature ("i", "(iay)", "a{sv}", ...).
  std::string Signature() const;
  // 'a' of 'y' as bytes (empty for any other value).
  std::vector<uint8_t> AsBytes() const;
  // Gives a descriptor value's descriptor up to the caller (-1 for any other value, or once taken).
  int TakeFd();
};

struct MethodCall {
  std::string destination;  // a bus name
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
  DWORD timeoutMs = 5000;
};

struct Reply {
  // ERROR_SUCCESS; ERROR_NOT_CONNECTED without a bus; ERROR_TIMEOUT when no answer came in time;
  // for an error answer, the Windows error of the errno sd-bus gives its name (see errorName).
  DWORD status = ERROR_SUCCESS;
  std::string errorName;     // the D-Bus error name of an error answer ("org.freedesktop.DBus.Error.ServiceUnknown")
  std::string errorMessage;  // its message text
  std::vector<Value> args;   // the answer's arguments
};

struct Signal {
  std::string sender;  // the sender's unique name
  std::string path;
  std::string interface;
  std::string member;
  std::vector<Value> args;
};

// What a subscription matches; an empty field matches anything.
struct SignalMatch {
  std::string sender;  // a well-known name is followed to its current owner by the bus
  std::string path;
  std::string interface;
  std::string member;
};

using SignalHandler = std::function<void(const Signal&)>;

class Bus {
 public:
  virtual ~Bus() = default;

  // True when the bus could be reached (connects when not yet connected).
  virtual bool Connected() = 0;
  virtual Reply Call(const MethodCall& call) = 0;
  // True when the well-known name has an owner on the bus (false without a bus).
  virtual bool HasOwner(const std::string& name) = 0;
  // The unique name this process has on the bus ("" without a bus).
  virtual std::string UniqueName() = 0;

  // Adds a subscription and returns its id (never 0). It holds across reconnections; without a bus
  // it is kept and takes effect once a call or `Connected` reaches the bus.
  virtual uint64_t Subscribe(const SignalMatch& match, SignalHandler handler) = 0;
  // Removes a subscription; when it returns, its handler is not running and will not run again
  // (unless called from that handler itself, which then returns first).
  virtual void Unsubscribe(uint64_t id) = 0;
};

// The layer's system-bus connection.
Bus& SystemBus();

// Tests: drops the connection (subscriptions are kept and made again on the next connection), so
// the next use opens the bus DBUS_SYSTEM_BUS_ADDRESS names now (a private dbus-daemon).
void ResetSystemBusForTest();

}  // namespace dbus
}  // namespace vemto_platform
