// The D-Bus family's own: moving values between `dbus::Value` and sd-bus messages.
#pragma once

#include <systemd/sd-bus.h>

#include <vector>

#include "platform/dbus.h"

namespace vemto_platform {
namespace dbus {

// Appends one value (and its contents) to a message being built; a negative errno on failure.
int AppendValue(sd_bus_message* m, const Value& v);
// Reads the values from the message's read position to the end of the message or of the
// container it is in; 0 or a negative errno.
int ReadValues(sd_bus_message* m, std::vector<Value>* out);

}  // namespace dbus
}  // namespace vemto_platform
