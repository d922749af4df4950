// Tests only: the command line of the tests' client of the service's interfaces
// (sentrels_rpc_test_client.cpp). Arguments "--uid N" first run it as that account, with that
// group and no others, through setpriv.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> SentrelsRpcClientCommand(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> command;
  if (args.size() >= 2 && args[0] == "--uid") {
    command = {"/usr/bin/setpriv", "--reuid", args[1], "--regid", args[1], "--clear-groups"};
    args.erase(args.begin(), args.begin() + 2);
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}
