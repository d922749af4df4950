#include "sentrel/sentrels_rpc.h"

namespace {

template <class Record>
void FreeServers(Record* record) {
  // serverCount came from the peer's record only after the stub checked it against the array.
  for (ULONG i = 0; i < record->serverCount; ++i) midl_user_free(record->servers[i]);
}

}  // namespace

void FreeSentrelsRecord(ConfigRecord* record) {
  if (!record) return;
  midl_user_free(record->userName);
  midl_user_free(record->password);
  FreeServers(record);
  midl_user_free(record);
}

void FreeSentrelsRecord(ExtendedConfigRecord* record) {
  if (!record) return;
  midl_user_free(record->userName);
  midl_user_free(record->password);
  midl_user_free(record->clientCertStoreName);
  FreeServers(record);
  midl_user_free(record);
}
