/*
 * Implements the tool's client of the service. Each public method wraps one generated RPC call in
 * the base client's CheckAndCall, which supplies the binding, and converts the result through
 * MapResult. Texts and records that the stub allocates are held in scope guards, so they are
 * released on every return and on a raise. getVersion and getConfig copy received data into the
 * caller's objects only after a success. getConfig raises a UException on failure instead of
 * returning a code, and it skips gateway addresses that fail validation.
 */
#include "info/sentrels_client.h"

#include "base/exception.h"
#include "base/message_format.h"
#include "base/scope_log.h"
#include "base/system_texts.h"
#include "sentrel/sentrels_rpc_client.h"

namespace {

// Plain functions with the signature the base client takes for connecting and closing; each
// forwards to the generated client stub.
LONG ConnectStub(handle_t binding, void** context) {
  return SentrelsRpcClient::ConnectToSentrelService(binding, context);
}
LONG DisconnectStub(handle_t binding, void** context) {
  return SentrelsRpcClient::CloseSentrelService(binding, context);
}

// A text the stub allocated, released when the scope ends.
struct RpcText {
  WCHAR* text = nullptr;
  ~RpcText() {
    if (text) midl_user_free(text);
  }
};

// A record the stub allocated, released with its texts when the scope ends.
struct RpcRecord {
  ExtendedConfigRecord* record = nullptr;
  ~RpcRecord() { FreeSentrelsRecord(record); }
};

// A null text from the record becomes an empty string.
CString TextOf(const WCHAR* text) { return CString(text ? text : u""); }

}  // namespace

SentrelsClient::SentrelsClient(const CString& serviceName, const CString& account)
    : vemto::RPC::BaseClient(serviceName, account, &ConnectStub, &DisconnectStub,
                             &vemto::RPC::BaseClient::ReportCallFailure) {}

SentrelsClient::~SentrelsClient() = default;

// 0 maps to SENTRELS_SERVICE_SUCCESS; every other code, including a runtime error, passes through
// unchanged.
LONG SentrelsClient::MapResult(LONG result) {
  if (result == 0) return SENTRELS_SERVICE_SUCCESS;
  if (result == RPC_CLIENT_SERVICE_NOT_RUNNING) return SENTRELS_SERVICE_NOT_RUNNING;
  return result;
}

LONG SentrelsClient::getVersion(CString& version) {
  static const WCHAR kMethod[] = u"SentrelsClient::getVersion";
  U_SCOPE_LOG(U_LOG_INFO, kMethod);
  RpcText text;
  const LONG result = CheckAndCall(kMethod, [&](handle_t binding) {
    return SentrelsRpcClient::getVersion(binding, &text.text);
  });
  // Only after a success is the text read, so on failure the caller's version keeps its old
  // contents.
  if (result != 0 && result != SENTRELS_SERVICE_SUCCESS) return MapResult(result);
  // A success without text also leaves version untouched.
  if (!text.text) return SENTRELS_SERVICE_NO_DATA;
  version = CString(text.text);
  return SENTRELS_SERVICE_SUCCESS;
}

LONG SentrelsClient::setCredentials(const CString& userName, const CString& password) {
  static const WCHAR kMethod[] = u"SentrelsClient::setCredentials";
  U_SCOPE_LOG(U_LOG_INFO, kMethod);
  return MapResult(CheckAndCall(kMethod, [&](handle_t binding) {
    return SentrelsRpcClient::setCredentials(binding, userName, password);
  }));
}

LONG SentrelsClient::pauseVPN(bool noWait) {
  static const WCHAR kMethod[] = u"SentrelsClient::pauseVPN";
  U_SCOPE_LOG(U_LOG_INFO, kMethod);
  return MapResult(CheckAndCall(kMethod, [&](handle_t binding) {
    return SentrelsRpcClient::pauseVPN(binding, noWait ? 1 : 0);
  }));
}

LONG SentrelsClient::resumeVPN(bool noWait) {
  static const WCHAR kMethod[] = u"SentrelsClient::resumeVPN";
  U_SCOPE_LOG(U_LOG_INFO, kMethod);
  return MapResult(CheckAndCall(kMethod, [&](handle_t binding) {
    return SentrelsRpcClient::resumeVPN(binding, noWait ? 1 : 0);
  }));
}

LONG SentrelsClient::getConfig(Sentrels::Configuration& config) {
  static const WCHAR kMethod[] = u"SentrelsClient::getConfig";
  U_SCOPE_LOG(U_LOG_INFO, kMethod);
  RpcRecord received;
  LONG result = CheckAndCall(kMethod, [&](handle_t binding) {
    return SentrelsRpcClient::getExtendedConfig(binding, &received.record);
  });
  // The code is mapped before its text is looked up, so a service that is not running raises with
  // the not-running code's text.
  if (result != 0 && result != SENTRELS_SERVICE_SUCCESS) {
    result = MapResult(result);
    U_THROW(kMethod, u"EXCEPTION - %s, %s", u"getExtendedConfig() failed",
            static_cast<LPCWSTR>(SGetErrorMessage(static_cast<DWORD>(result))));
  }
  const ExtendedConfigRecord* record = received.record;
  if (!record)
    U_THROW(kMethod, u"EXCEPTION - %s, %s", u"configuration object was not received",
            static_cast<LPCWSTR>(SGetErrorMessage(static_cast<DWORD>(SENTRELS_SERVICE_SUCCESS))));
  // The service always sends the texts; a missing one reads as empty.
  config.userName = TextOf(record->userName);
  // The service sends the password protected; the tool only tells whether one is set.
  config.password = TextOf(record->password);
  // Casting to unsigned first means a value with the top bit set becomes a large positive number
  // rather than a negative one.
  config.logonAttemptsInterval = static_cast<LONGLONG>(static_cast<ULONG>(record->logonAttemptsInterval));
  // Only exactly 1 counts as true.
  config.ignoreSSLErrors = record->ignoreSSLErrors == 1;
  config.clientCertStoreLocation = static_cast<DWORD>(record->clientCertStoreLocation);
  config.clientCertStoreName = TextOf(record->clientCertStoreName);
  // The list is rebuilt on every call, so servers from an earlier call on the same configuration
  // do not remain.
  config.servers.clear();
  for (ULONG i = 0; i < record->serverCount; ++i) {
    const CString server = TextOf(record->servers[i]);
    // A UException is logged as caught, and any other std::exception is logged as an error with
    // its text; in both cases the address is skipped and the loop goes on.
    try {
      config.servers.push_back(Sentrels::URLParam(server).value());
    } catch (const UException&) {
      ULogCaught(__FILE__, __LINE__, kMethod, formatMessage(u"Failed to validate server %1, skipping", server).str());
    } catch (const std::exception& e) {
      U_LOG(U_LOG_ERROR, kMethod,
            formatMessage(u"%1, %2", formatMessage(u"Failed to validate server %1, skipping", server), e.what()));
    }
  }
  return SENTRELS_SERVICE_SUCCESS;
}
