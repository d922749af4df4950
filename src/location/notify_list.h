// CNotifyList: the subscribers of a notification source, guarded by one unnamed mutex. The
// list does not own them. The source takes a snapshot under the mutex and calls the
// subscribers outside it, so a subscriber may subscribe or unsubscribe from inside a call.
//
// The list's state lives apart from the object, so a thread the owner has given up on can
// still take its snapshot safely after the owner is gone.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "base/exception.h"
#include "base/message_format.h"
#include "base/sync.h"

template <class Handler>
class CNotifyList {
 public:
  static const DWORD kLockTimeoutMs = 5000;

  struct State {
    UMutex mutex{false};
    std::vector<Handler*> handlers;
  };

  CNotifyList() : m_list(std::make_shared<State>()) {}
  virtual ~CNotifyList() {
    try {
      UAutoSync lock(&m_list->mutex, kLockTimeoutMs);
      m_list->handlers.clear();
    } catch (...) {
      // The list goes with its last holder all the same.
    }
  }
  CNotifyList(const CNotifyList&) = delete;
  CNotifyList& operator=(const CNotifyList&) = delete;

  // False for a null handler or when the list's mutex is not had in time. A handler already
  // listed stays listed once: subscribing again (as every resume does) must not double its events.
  virtual bool Subscribe(Handler* handler) {
    if (!handler) return false;
    UException saved;
    try {
      UAutoSync lock(&m_list->mutex, kLockTimeoutMs);
      auto& h = m_list->handlers;
      if (std::find(h.begin(), h.end(), handler) == h.end()) h.push_back(handler);
      return true;
    }
    U_CATCH_BOUNDARY(u"CNotifyList::Subscribe", u"CNotifyList::Subscribe - exception", saved)
    return false;
  }

  // Removes the handler; nothing when it is not listed.
  virtual void Unsubscribe(Handler* handler) {
    UException saved;
    try {
      UAutoSync lock(&m_list->mutex, kLockTimeoutMs);
      auto& h = m_list->handlers;
      auto it = std::find(h.begin(), h.end(), handler);
      if (it != h.end()) h.erase(it);
    }
    U_CATCH_BOUNDARY(u"CNotifyList::Unsubscribe", u"CNotifyList::Unsubscribe - exception", saved)
  }

  // The handlers in list order; none (after a log line) when the mutex is not had in time.
  static std::vector<Handler*> Snapshot(State& state) {
    UException saved;
    try {
      UAutoSync lock(&state.mutex, kLockTimeoutMs);
      return state.handlers;
    }
    U_CATCH_BOUNDARY(u"CNotifyList::Snapshot", u"CNotifyList::Snapshot - exception", saved)
    return std::vector<Handler*>();
  }

 protected:
  std::shared_ptr<State> m_list;
};
