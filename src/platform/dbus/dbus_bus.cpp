// The layer's system-bus connection (platform/dbus.h): one sd-bus connection behind one lock, and
// one thread that reads the signals and hands them to their subscribers outside the lock.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/dbus.h"
#include "platform/dbus/dbus_internal.h"
#include "platform/errors.h"
#include "platform/kernel/syserror.h"

namespace vemto_platform {
namespace dbus {

namespace {

// One subscription. slot is its match on the current connection and is null until installed; the
// id travels to OnSignal as the userdata.
struct Subscription {
  uint64_t id = 0;
  SignalMatch match;
  SignalHandler handler;
  sd_bus_slot* slot = nullptr;
};

// All bus access goes through m_lock; the signal thread polls without it and delivers signals
// outside it.
class SystemBusConnection final : public Bus {
 public:
  // A non-blocking eventfd that Wake writes to, so Run's poll returns when there is new work.
  SystemBusConnection() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  bool Connected() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return EnsureConnectedLocked();
  }

  // The call runs under the lock, so calls from different threads are serialised.
  Reply Call(const MethodCall& call) override {
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      CallLocked(call, &reply);
    }
    // Wake is called after the lock is released, so Run can take the lock and process what the
    // call queued.
    Wake();  // the call may have read signals into the connection's queue
    return reply;
  }

  bool HasOwner(const std::string& name) override {
    MethodCall call{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    {Value::String(name)}};
    Reply r = Call(call);
    // True only for a successful answer with exactly one boolean argument that is true.
    return r.status == ERROR_SUCCESS && r.args.size() == 1 && r.args[0].type == 'b' && r.args[0].u != 0;
  }

  std::string UniqueName() override {
    std::lock_guard<std::mutex> lock(m_lock);
    const char* name = nullptr;
    if (!EnsureConnectedLocked() || sd_bus_get_unique_name(m_bus, &name) < 0 || !name) return std::string();
    return name;
  }

  uint64_t Subscribe(const SignalMatch& match, SignalHandler handler) override {
    std::lock_guard<std::mutex> lock(m_lock);
    auto sub = std::make_unique<Subscription>();
    // Ids start at 1 because m_lastId begins at 0; 0 therefore means "no delivery" in
    // m_delivering.
    sub->id = ++m_lastId;
    sub->match = match;
    sub->handler = std::move(handler);
    Subscription* raw = sub.get();
    m_subs[raw->id] = std::move(sub);
    // The signal thread is started once, by the first subscription, and never joined.
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
    // A connection opened by EnsureConnectedLocked installs every match itself; AddMatchLocked
    // then returns early because the slot is set.
    if (EnsureConnectedLocked()) AddMatchLocked(raw);  // a fresh connection added it already
    // Wakes Run if it is waiting for a bus to appear.
    m_changed.notify_all();
    return raw->id;
  }

  void Unsubscribe(uint64_t id) override {
    std::unique_lock<std::mutex> lock(m_lock);
    auto it = m_subs.find(id);
    if (it == m_subs.end()) return;
    // Releasing the slot stops further matches for this subscription; its already queued signals
    // are dropped next.
    if (it->second->slot) sd_bus_slot_unref(it->second->slot);
    m_subs.erase(it);
    for (auto p = m_pending.begin(); p != m_pending.end();) p = p->first == id ? m_pending.erase(p) : p + 1;
    // Called from a handler on the signal thread, waiting would deadlock because m_delivering is
    // this id, so it returns at once.
    if (std::this_thread::get_id() == m_thread.get_id()) return;
    // Waits until the handler for this id is no longer running.
    m_changed.wait(lock, [&] { return m_delivering != id; });
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Subscriptions stay in m_subs without slots and are installed again on the next connection.
    DropLocked();
    m_pending.clear();
  }

 private:
  bool EnsureConnectedLocked() {
    if (m_bus && sd_bus_is_open(m_bus) > 0) return true;
    // Clears the stale slots, so the loop below installs every match on the new connection.
    DropLocked();
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    const char* unique = nullptr;
    // The name comes with the bus's answer to Hello: a bus that does not answer is no bus.
    if (sd_bus_get_unique_name(bus, &unique) < 0) {
      sd_bus_flush_close_unref(bus);
      return false;
    }
    m_bus = bus;
    for (auto& s : m_subs) AddMatchLocked(s.second.get());
    // Wakes Run both when it waits on m_changed and when it is blocked in poll.
    m_changed.notify_all();
    Wake();
    return true;
  }

  void DropLocked() {
    for (auto& s : m_subs) {
      if (s.second->slot) sd_bus_slot_unref(s.second->slot);
      s.second->slot = nullptr;
    }
    if (m_bus) sd_bus_flush_close_unref(m_bus);
    m_bus = nullptr;
  }

  // An empty string becomes null, which sd-bus treats as "any" in a match and as no interface in a
  // call.
  static const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

  void AddMatchLocked(Subscription* s) {
    // Already installed on this connection.
    if (s->slot) return;
    const SignalMatch& m = s->match;
    // Installed asynchronously: the bus's answer is read by the signal thread.
    sd_bus_match_signal_async(m_bus, &s->slot, OrNull(m.sender), OrNull(m.path), OrNull(m.interface),
                              OrNull(m.member), &SystemBusConnection::OnSignal, nullptr,
                              reinterpret_cast<void*>(static_cast<uintptr_t>(s->id)));
  }

  // Runs inside sd_bus_process on the signal thread with m_lock held, so it only queues the
  // signal; handlers run later in DeliverLocked. It returns 0 so other matches still see the
  // message.
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(userdata));
    Signal sig;
    const char* p = nullptr;
    if ((p = sd_bus_message_get_sender(m))) sig.sender = p;
    if ((p = sd_bus_message_get_path(m))) sig.path = p;
    if ((p = sd_bus_message_get_interface(m))) sig.interface = p;
    if ((p = sd_bus_message_get_member(m))) sig.member = p;
    if (ReadValues(m, &sig.args) < 0) return 0;  // a signal we cannot read is passed over
    // Reached through Instance because the userdata carries only the id.
    Instance().m_pending.emplace_back(id, std::move(sig));
    return 0;
  }

  void CallLocked(const MethodCall& call, Reply* reply) {
    if (!EnsureConnectedLocked()) {
      reply->status = ERROR_NOT_CONNECTED;
      return;
    }
    sd_bus_message* msg = nullptr;
    int r = sd_bus_message_new_method_call(m_bus, &msg, call.destination.c_str(), call.path.c_str(),
                                           OrNull(call.interface), call.member.c_str());
    // Stops appending at the first argument that fails.
    for (size_t i = 0; r >= 0 && i < call.args.size(); ++i) r = AppendValue(msg, call.args[i]);
    if (r < 0) {
      sd_bus_message_unref(msg);
      reply->status = ERROR_INVALID_PARAMETER;
      return;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    // Milliseconds to microseconds: the default of 5000 ms becomes 5,000,000 µs.
    r = sd_bus_call(m_bus, msg, static_cast<uint64_t>(call.timeoutMs) * 1000, &error, &answer);
    sd_bus_message_unref(msg);
    if (r < 0) {
      // An error answer from the bus keeps its name and message and maps its errno to a Windows
      // error.
      if (sd_bus_error_is_set(&error) && r != -ETIMEDOUT) {
        reply->errorName = error.name ? error.name : "";
        reply->errorMessage = error.message ? error.message : "";
        reply->status = Win32ErrorFromErrno(-r);
      } else if (r == -ETIMEDOUT) {
        reply->status = ERROR_TIMEOUT;
      } else {
        reply->status = ERROR_NOT_CONNECTED;
        // A transport failure drops a closed connection so the next use reconnects.
        if (sd_bus_is_open(m_bus) <= 0) DropLocked();
      }
      sd_bus_error_free(&error);
      return;
    }
    sd_bus_error_free(&error);
    r = ReadValues(answer, &reply->args);
    sd_bus_message_unref(answer);
    if (r < 0) {
      // An answer that cannot be read returns no partial arguments.
      reply->args.clear();
      reply->status = ERROR_INVALID_DATA;
    }
  }

  void Wake() {
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter.
    if (write(m_wake.get(), &one, sizeof one) < 0) {
      // the counter is full, so the thread is woken anyway
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
      DeliverLocked(lock);
      if (!m_bus) {
        // With no bus, sleeps until a connection exists or signals are queued.
        m_changed.wait(lock, [&] { return m_bus != nullptr || !m_pending.empty(); });
        continue;
      }
      // The reference keeps the connection's descriptor open even if another thread drops m_bus
      // during the poll.
      sd_bus* bus = sd_bus_ref(m_bus);  // keeps its descriptor open while we poll it
      struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                              {m_wake.get(), POLLIN, 0}};
      uint64_t usec = UINT64_MAX;
      // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, or UINT64_MAX for none.
      sd_bus_get_timeout(bus, &usec);
      int timeoutMs = -1;
      if (usec != UINT64_MAX) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        // Rounds up to whole milliseconds, so a 1,500 µs wait becomes 2 ms, and caps the wait at
        // 60,000 ms.
        timeoutMs = usec <= nowUsec ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUsec + 999) / 1000, 60000));
      }
      // The lock is released during poll so calls and subscriptions can proceed.
      lock.unlock();
      poll(fds, 2, timeoutMs);
      uint64_t drained = 0;
      // Resets the eventfd counter to 0; because the descriptor is non-blocking, the read just
      // fails when nothing was written.
      if (read(m_wake.get(), &drained, sizeof drained) < 0) {
        // nothing to drain
      }
      lock.lock();
      // Processes only if the connection was not dropped or replaced during the poll.
      if (bus == m_bus) {
        int r;
        // Dispatches every queued message; OnSignal fills m_pending, which the next turn of the
        // loop delivers.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) DropLocked();  // lost: opened again at the next use
      }
      sd_bus_unref(bus);
    }
  }

  // Delivers the queued signals in order, skipping those whose subscription is gone.
  void DeliverLocked(std::unique_lock<std::mutex>& lock) {
    while (!m_pending.empty()) {
      std::pair<uint64_t, Signal> next = std::move(m_pending.front());
      m_pending.pop_front();
      auto it = m_subs.find(next.first);
      if (it == m_subs.end()) continue;
      // A copy of the handler, so an Unsubscribe that erases the Subscription cannot destroy the
      // function while it runs.
      SignalHandler handler = it->second->handler;
      m_delivering = next.first;
      lock.unlock();
      handler(next.second);
      lock.lock();
      m_delivering = 0;
      m_changed.notify_all();
    }
  }

 public:
  static SystemBusConnection& Instance() {
    // Never deleted, so the detached-by-design signal thread never outlives it.
    static auto* bus = new SystemBusConnection;  // lives as long as the process, as its thread does
    return *bus;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  sd_bus* m_bus = nullptr;
  std::map<uint64_t, std::unique_ptr<Subscription>> m_subs;
  // Signals read by OnSignal and not yet delivered, each paired with its subscription id.
  std::deque<std::pair<uint64_t, Signal>> m_pending;
  uint64_t m_lastId = 0;
  // The id whose handler is running now, or 0; Unsubscribe waits on it.
  uint64_t m_delivering = 0;
  ScopedFd m_wake;
  std::thread m_thread;
};

}  // namespace

Bus& SystemBus() { return SystemBusConnection::Instance(); }

// Drops the connection and the queued signals; the subscriptions are kept.
void ResetSystemBusForTest() { SystemBusConnection::Instance().Reset(); }

}  // namespace dbus
}  // namespace vemto_platform
