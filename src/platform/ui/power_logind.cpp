// logind behind the power calls: its delay inhibitors, and its PrepareForSleep and
// PrepareForShutdown signals turned into the windows' broadcasts on a thread of this file (the
// bus's signal thread only queues them, as a broadcast waits for every window's answer).
#include <errno.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/dbus.h"
#include "platform/ui/power_session.h"
#include "platform/utf.h"

namespace vemto_platform {

namespace {

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

struct Pending {
  bool sleep;   // PrepareForSleep, else PrepareForShutdown
  bool before;  // the signal's argument: true before the event, false after it (or when called off)
};

class SessionWatch {
 public:
  void Start() {
    std::call_once(started_, [this] {
      dbus::SystemBus().Subscribe({kLogin1, kLogin1Path, kManager, ""}, [this](const dbus::Signal& s) { Heard(s); });
    });
  }

 private:
  void Heard(const dbus::Signal& s) {
    if (s.member != "PrepareForSleep" && s.member != "PrepareForShutdown") return;
    if (s.args.size() != 1 || s.args[0].type != 'b') return;
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back({s.member == "PrepareForSleep", s.args[0].u != 0});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
  }

  void Run() {
    for (;;) {
      Pending next;
      {
        std::unique_lock<std::mutex> guard(lock_);
        cv_.wait(guard, [this] { return !queue_.empty(); });
        next = queue_.front();
        queue_.pop_front();
      }
      if (next.sleep)
        DeliverPowerEvent(next.before ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC);
      else
        DeliverEndSession(next.before);
    }
  }

  std::once_flag started_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
  std::thread thread_;  // lives as long as the process, as the bus's own thread does
};

SessionWatch& Watch() {
  static auto* watch = new SessionWatch;
  return *watch;
}

}  // namespace

Inhibitor TakeDelayInhibitor(const char* what, const std::u16string& why) {
  dbus::MethodCall call{kLogin1,
                        kLogin1Path,
                        kManager,
                        "Inhibit",
                        {dbus::Value::String(what), dbus::Value::String(program_invocation_short_name),
                         dbus::Value::String(Utf16ToUtf8(why.c_str())), dbus::Value::String("delay")}};
  dbus::Reply reply = dbus::SystemBus().Call(call);
  if (reply.status != ERROR_SUCCESS || reply.args.size() != 1 || reply.args[0].type != 'h') return Inhibitor();
  return Inhibitor(ScopedFd(reply.args[0].TakeFd()));
}

void StartSessionManagerWatch() { Watch().Start(); }

}  // namespace vemto_platform
