#include "servicehost/service_module.h"

void PrintAndLog(const char* sourcePath, int line, LPCWSTR function, const CString& text) {
  _putws(text);
  ULogWrite(U_LOG_ALWAYS, sourcePath, line, function, text);
}

ServiceWithoutRPCServer* ServiceWithoutRPCServer::GetInstance() {
  static ServiceWithoutRPCServer instance;
  return &instance;
}

bool ServiceWithoutRPCServer::StartAsync() {
  U_LOG(U_LOG_ERROR, u"ServiceWithoutRPCServer::StartAsync",
        u"This build has no local RPC runtime: the service runs without its RPC interfaces");
  return false;
}
