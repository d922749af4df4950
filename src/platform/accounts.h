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
// The account's name as the platform spells it: "NT AUTHORITY\SYSTEM" for LocalSystem, else the
// computer's name and the user's ("HOST\alice"; the SID text for a uid without a user name).
std::u16string AccountNameFromUid(uid_t uid);
// The uid behind an account name: LocalSystem's names ("NT AUTHORITY\SYSTEM", "SYSTEM",
// "LocalSystem", any case), or a user name alone or after "HOST\" or ".\" (this computer);
// false for a name that names no account here.
bool UidFromAccountName(const std::u16string& name, uid_t* uid);
// false when the text is not a SID this system issues.
bool UidFromSid(const std::string& sid, uid_t* uid);

// The id of the host's group of that name; false when there is none.
bool GroupIdFromName(const char* name, gid_t* gid);
// Makes a system group of that name unless one exists (groupadd --system); true when it exists
// afterwards. Only root can make one.
bool EnsureSystemGroup(const char* name);

}  // namespace vemto_platform
