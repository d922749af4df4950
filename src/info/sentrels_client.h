// The tool's client of the service's two RPC interfaces: the service's operations as plain
// methods, each bound, connected and guarded by the base client.
#pragma once

#include "base/cstring.h"
#include "info/base_client.h"
#include "sentrel/sentrels_rpc.h"
#include "sentrel/sentrels_service.h"

class SentrelsClient : public ISentrelsService, public vemto::RPC::BaseClient {
 public:
  // The service's name (for the service manager's state) and the account it runs under (the
  // binding's principal; LocalSystem when empty).
  SentrelsClient(const CString& serviceName, const CString& account);
  ~SentrelsClient() override;

  // SENTRELS_SERVICE_SUCCESS with the service's version text; SENTRELS_SERVICE_NO_DATA when it
  // sent none; SENTRELS_SERVICE_NOT_RUNNING; or the service's or the runtime's code.
  LONG getVersion(CString& version) override;
  // The texts as they are: the connection is encrypted.
  LONG setCredentials(const CString& userName, const CString& password) override;
  // SENTRELS_SERVICE_SUCCESS with the configuration filled; raises a UException otherwise. A
  // gateway address that does not validate is left out and logged.
  LONG getConfig(Sentrels::Configuration& config) override;
  LONG pauseVPN(bool noWait) override;
  LONG resumeVPN(bool noWait) override;

 private:
  // SENTRELS_SERVICE_SUCCESS for 0, SENTRELS_SERVICE_NOT_RUNNING for the base's not-running.
  static LONG MapResult(LONG result);
};
