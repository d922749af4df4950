// A bare rtnetlink route dump for the routing benchmark, in a file of its own because it speaks
// Linux's socket headers, which the platform's winsock.h stands in for elsewhere.
#pragma once

#include <cstddef>

// A NETLINK_ROUTE socket of the calling thread's namespace, or -1.
int OpenRouteNetlink();
void CloseRouteNetlink(int fd);
// Dumps the IPv4 and then the IPv6 routes of every table and only walks the answers: the number
// of route messages, or -1.
int DumpRoutesOfBothFamilies(int fd, unsigned* seq, char* buffer, size_t size);
