/*
 * Forwards each operation to the wrapped service while holding one mutex, so that callers on
 * different threads reach that service one at a time; each status comes back unchanged.
 */
#include "sentrel/sentrels_service.h"

ISentrelsServiceSynchronized::ISentrelsServiceSynchronized(ISentrelsService* service)
    : m_mutex(false), m_service(service) {}

ISentrelsServiceSynchronized::~ISentrelsServiceSynchronized() = default;

LONG ISentrelsServiceSynchronized::getVersion(CString& version) {
  // The lock is released when `lock` leaves scope, after the wrapped call has returned, so a long
  // call blocks every other operation until it ends.
  UAutoSync lock(&m_mutex, INFINITE);
  return m_service->getVersion(version);
}

LONG ISentrelsServiceSynchronized::setCredentials(const CString& userName, const CString& password) {
  UAutoSync lock(&m_mutex, INFINITE);
  return m_service->setCredentials(userName, password);
}

LONG ISentrelsServiceSynchronized::getConfig(Sentrels::Configuration& config) {
  UAutoSync lock(&m_mutex, INFINITE);
  return m_service->getConfig(config);
}

LONG ISentrelsServiceSynchronized::pauseVPN(bool noWait) {
  UAutoSync lock(&m_mutex, INFINITE);
  return m_service->pauseVPN(noWait);
}

LONG ISentrelsServiceSynchronized::resumeVPN(bool noWait) {
  UAutoSync lock(&m_mutex, INFINITE);
  return m_service->resumeVPN(noWait);
}
