// Host names resolved through the server: callers queue a request and wait on its done
// event; the worker sends it, matches the server's answer and drops requests nobody answered.
#include <new>

#include "base/exception.h"
#include "base/message_format.h"
#include "ctrlchannel/ctrl_channel_client.h"
#include "platform/windows.h"

namespace ULithweaveClient {

// Blocks the calling thread until the worker hands over a matching reply or the resolve time-out
// passes. The return value and resultCode are always set to the same number. A null client fails
// at once with ERROR_INVALID_PARAMETER, and nothing is queued.
DWORD resolveDNSName(CtrlChannelClient* client, const CString& hostName, DWORD recordType, UDNSReplyMsg& answer,
                     DWORD& resultCode) {
  // The answer is preset to a failure, so every early return leaves a failure code in it.
  answer.code.setValue(UDataEnumResultCode::genericError);
  if (!client) return resultCode = ERROR_INVALID_PARAMETER;
  // The caller keeps its own reference to the request. The request therefore stays valid for the
  // wait even after the worker has dropped it from its active list.
  UAutoRefPtr<CtrlChannelClient::HostResolve> request(
      check_new(new (std::nothrow) CtrlChannelClient::HostResolve(hostName, recordType, GetTickCount())));
  {
    // This is the same lock processRequests takes while it moves m_newRequests into the active
    // list.
    UAutoSync guard(&client->m_configurationLock, INFINITE);
    client->m_newRequests.Add(request);
  }
  // The wait uses the same resolveTimeoutMs as the worker's expiry check. Any result other than
  // WAIT_OBJECT_0, failure included, is reported as WAIT_TIMEOUT.
  const DWORD waited = request->done.wait(client->m_settings.resolveTimeoutMs);
  if (waited != WAIT_OBJECT_0) {
    U_LOG(U_LOG_ERROR, u"ULithweaveClient::resolveDNSName()",
          formatMessage(u"%1, %2", u"WaitForSingleObject() failed", waited));
    answer.code.setValue(UDataEnumResultCode::genericError);
    return resultCode = WAIT_TIMEOUT;
  }
  // OnDNSReplyMsg filled request->answer before it set done, so the copy sees the full reply.
  answer.accept(&request->answer);
  switch (answer.code.getValue()) {
    case UDataEnumResultCode::ok: return resultCode = 0;
    case UDataEnumResultCode::invalidArgument: return resultCode = ERROR_BAD_ARGUMENTS;
    case UDataEnumResultCode::accessDenied: return resultCode = ERROR_ACCESS_DENIED;
    case UDataEnumResultCode::unknownMsg: return resultCode = ERROR_INVALID_FUNCTION;
    // genericError and every unlisted code end up as host-not-found.
    default: return resultCode = WSAHOST_NOT_FOUND;
  }
}

// Takes the queued requests under the lock, sends their messages after releasing it, then drops
// expired active requests. A request that sat in m_newRequests past its time-out is still sent
// once, then dropped in the same pass.
void CtrlChannelClient::processResolveRequests() {
  UAutoRefArray<UDataBase> requests;
  {
    UAutoSync guard(&m_configurationLock, INFINITE);
    for (int i = 0; i < m_newRequests.GetSize(); ++i) {
      HostResolve* request = m_newRequests[i].get();
      m_activeRequests.Add(m_newRequests[i]);
      requests.Add(UAutoRefPtr<UDataBase>(
          check_new(new (std::nothrow) UDNSRequestMsg(request->hostName, request->recordType))));
    }
    m_newRequests.RemoveAll();
  }
  // Sending happens outside the lock, so callers queuing new requests are not held up by the
  // transport.
  sendQueue(requests);
  const DWORD now = GetTickCount();
  int kept = 0;
  for (int i = 0; i < m_activeRequests.GetSize(); ++i) {
    HostResolve* request = m_activeRequests[i].get();
    // The subtraction is unsigned, so it stays right across the tick wrap. For example, queuedTick
    // 0xFFFFFF00 and now 0x100 give 0x200, which is 512 ms.
    const DWORD passed = now - request->queuedTick;
    // The test is strictly greater, so a request exactly at the time-out survives one more pass.
    if (passed > m_settings.resolveTimeoutMs) {
      // Its waiter is not signalled: it runs into its own time-out.
      U_LOG(U_LOG_WARNING, u"ULithweaveClient::CtrlChannelClient::processResolveRequests()",
            formatMessage(u"%1 (%2, %3, %4)", u"resolve request timed out (hostname, timeout ms, time passed ms)",
                          request->hostName, m_settings.resolveTimeoutMs, passed));
      continue;
    }
    // Compacts in place and keeps the order; the SetSize below cuts off the tail.
    if (kept != i) m_activeRequests[kept] = m_activeRequests[i];
    ++kept;
  }
  m_activeRequests.SetSize(kept);
}

// Every active request with the same record type and exact name takes this one reply and leaves
// the list, so duplicate requests are all answered together.
void CtrlChannelClient::OnDNSReplyMsg(UDNSReplyMsg* message) {
  const DWORD type = message->type.getValue();
  U_LOG(U_LOG_INFO, u"ULithweaveClient::CtrlChannelClient::OnDNSReplyMsg()",
        formatMessage(u"%1 (%2,%3, %4)", u"(name,type, code)", message->name.m_value,
                      type == UDNSRecordType::a ? u"A" : u"AAAA", message->code.getValue()));
  bool matched = false;
  int kept = 0;
  for (int i = 0; i < m_activeRequests.GetSize(); ++i) {
    HostResolve* request = m_activeRequests[i].get();
    // Exact names: a reply that differs in letter case answers nothing.
    if (request->recordType == type && request->hostName == message->name.m_value) {
      // The answer is stored before done is set, so the woken waiter reads a complete answer.
      request->answer.accept(message);
      request->done.set();
      matched = true;
      continue;
    }
    if (kept != i) m_activeRequests[kept] = m_activeRequests[i];
    ++kept;
  }
  m_activeRequests.SetSize(kept);
  // A reply that matches nothing, for example one for an already expired request, is only logged.
  if (!matched)
    U_LOG(U_LOG_ERROR, u"ULithweaveClient::getHostByName()",
          formatMessage(u"%1, %2", u"element was not found", message->name.m_value));
}

}  // namespace ULithweaveClient
