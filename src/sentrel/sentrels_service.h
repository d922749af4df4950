// The service's operations as the RPC procedures reach them (implemented by the service module)
// and as the console tool calls them (implemented by its RPC client), and the forwarder through
// which the procedures reach the module one at a time.
#pragma once

#include "base/cstring.h"
#include "base/sync.h"
#include "platform/windows.h"
#include "sentrel/configuration.h"

class ISentrelsService {
 public:
  virtual ~ISentrelsService() = default;
  // Each returns a status: SENTRELS_SERVICE_SUCCESS, SENTRELS_SERVICE_FAILURE, or for pauseVPN
  // and resumeVPN the core's answer (0 taken, -1 the wait for the new state timed out).
  virtual LONG getVersion(CString& version) = 0;
  // Both texts in their persistent protected form.
  virtual LONG setCredentials(const CString& userName, const CString& password) = 0;
  virtual LONG getConfig(Sentrels::Configuration& config) = 0;
  virtual LONG pauseVPN(bool noWait) = 0;
  virtual LONG resumeVPN(bool noWait) = 0;
};

// Serialises the operations of the wrapped interface with one mutex, taken without a time limit
// (a pause or resume of the core holds it for as long as the core waits). `service` is not owned
// and must outlive the forwarder.
class ISentrelsServiceSynchronized : public ISentrelsService {
 public:
  explicit ISentrelsServiceSynchronized(ISentrelsService* service);
  ~ISentrelsServiceSynchronized() override;
  ISentrelsServiceSynchronized(const ISentrelsServiceSynchronized&) = delete;
  ISentrelsServiceSynchronized& operator=(const ISentrelsServiceSynchronized&) = delete;

  LONG getVersion(CString& version) override;
  LONG setCredentials(const CString& userName, const CString& password) override;
  LONG getConfig(Sentrels::Configuration& config) override;
  LONG pauseVPN(bool noWait) override;
  LONG resumeVPN(bool noWait) override;

 private:
  UMutex m_mutex;
  ISentrelsService* m_service;
};
