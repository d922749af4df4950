// PROVISIONAL: replaced once the network primitives land.
#include "lithweave/messages.h"

bool UDataIPAddress::verify() const { return false; }
bool UDataDNSIncludeFilter::verify() const { return false; }
bool UDataLayer4IncludeFilter::verify() const { return false; }
bool UDataPortRange::verify() const { return false; }
