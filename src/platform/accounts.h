// Accounts: LocalSystem is uid 0 ("S-1-5-18"); every other user has a SID derived from its uid.
// A thread may run as another account (impersonation): its filesystem uid/gid change and the
// registry and data protection see that account.
#pragma once

#include <sys/types.h>

#include <string>

namespace vemto_platform {

// The account the calling thread acts as: the impersonated one, else the process's effective uid.
uid_t ThreadAccountUid();
gid_t ThreadAccountGid();
bool ThreadIsImpersonating();

// Makes the calling thread act as uid/gid (filesystem identity included); false on failure.
bool BeginThreadImpersonation(uid_t uid, gid_t gid);
// Returns the calling thread to the process's own account.
void EndThreadImpersonation();

std::string SidFromUid(uid_t uid);
// false when the text is not a SID this system issues.
bool UidFromSid(const std::string& sid, uid_t* uid);

}  // namespace vemto_platform
