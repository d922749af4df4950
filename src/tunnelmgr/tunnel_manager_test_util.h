// Helpers of the tunnel manager's tests: a host event handler that records the events it is
// raised with and answers them from a table, and a manager that records late threads.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "channel/event_handler.h"
#include "tunnelmgr/tunnel_manager.h"

namespace tunnelmgr_test {

// A child of this process that waits to be killed, standing for a client process.
inline pid_t PausedChild() {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  return child;
}

struct RaisedEvent {
  UEventType type;
  DWORD number;
  std::u16string text;
};

class RecordingHost : public IUEventHandler {
 public:
  int HandleEvent(UEventType type, DWORD number, void* c1, void*, LPCWSTR text) override {
    std::lock_guard<std::mutex> lock(m_lock);
    events.push_back({type, number, text ? std::u16string(text) : std::u16string()});
    // The generation the settings are read for (event 37), when a test asks for it.
    if (type == EVENT_TYPE_LITHWEAVE_CONFIGURATION_GENERATION && c1 && generation) *static_cast<int*>(c1) = generation;
    auto answer = answers.find(type);
    return answer == answers.end() ? 3 : answer->second;
  }
  IUEventHandler2* GetEventHandler2() override { return nullptr; }

  std::vector<RaisedEvent> raised(UEventType type) {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<RaisedEvent> out;
    for (const RaisedEvent& e : events)
      if (e.type == type) out.push_back(e);
    return out;
  }
  // The types raised other than the callbacks' registrations, in order.
  std::vector<UEventType> order() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<UEventType> out;
    for (const RaisedEvent& e : events)
      if (e.type != EVENT_TYPE_SET_LOCK_CALLBACK && e.type != EVENT_TYPE_SET_UI_CALLBACK) out.push_back(e.type);
    return out;
  }

  std::map<UEventType, int> answers;
  int generation = 0;
  std::vector<RaisedEvent> events;

 private:
  std::mutex m_lock;
};

// Keeps the reports of threads the stop found late: which thread and what it was doing.
class ObservedManager : public UTunnelManager {
 public:
  std::vector<std::pair<std::u16string, std::u16string>> lateReports() {
    std::lock_guard<std::mutex> lock(m_reportLock);
    return m_reports;
  }

 protected:
  void reportLateThread(LPCWSTR which, DWORD threadId, LPCWSTR activity, DWORD waitedMs) override {
    {
      std::lock_guard<std::mutex> lock(m_reportLock);
      m_reports.emplace_back(which, activity);
    }
    UTunnelManager::reportLateThread(which, threadId, activity, waitedMs);
  }

 private:
  std::mutex m_reportLock;
  std::vector<std::pair<std::u16string, std::u16string>> m_reports;
};

}  // namespace tunnelmgr_test
