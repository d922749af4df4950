// Tests only: a private dbus-daemon standing for the system bus. While the object lives,
// DBUS_SYSTEM_BUS_ADDRESS names it (children inherit it, so python3-dbus stand-ins of host
// services such as resolve1 or login1 own their names on it) and the layer's connection is
// opened on it afresh; afterwards the variable is as before and the layer's connection dropped.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dbus.h"
#include "platform/testing/test_child.h"

namespace vemto_platform {

class TestPrivateBus {
 public:
  // The daemon's socket and configuration go into `dir` (a folder of the test's own).
  explicit TestPrivateBus(const std::string& dir) {
    const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    const std::string conf = dir + "/bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>system</type><listen>unix:path="
                        << dir << "/bus.sock</listen><auth>EXTERNAL</auth>"
                        << "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    if (!daemon_.Start({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf, "--print-address=1"}))
      throw std::runtime_error("dbus-daemon did not start");
    const std::string line = daemon_.ReadLine();
    address_ = line.substr(0, line.find(','));  // the address without its guid
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    dbus::ResetSystemBusForTest();
  }
  ~TestPrivateBus() {
    if (hadOld_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    dbus::ResetSystemBusForTest();
    daemon_.Kill(SIGTERM);
    daemon_.Wait();
  }
  TestPrivateBus(const TestPrivateBus&) = delete;
  TestPrivateBus& operator=(const TestPrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts a python3 stand-in script on this bus with its arguments and waits for its first line
  // (a stand-in prints "ready" once it owns its name); true when that line is "ready".
  bool StartStandIn(TestChild* child, const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-u", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return child->Start(argv) && child->ReadLine() == "ready";
  }

 private:
  TestChild daemon_;
  std::string address_;
  std::string old_;
  bool hadOld_ = false;
};

}  // namespace vemto_platform
