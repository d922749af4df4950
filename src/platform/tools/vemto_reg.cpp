// vemto-reg: reads and writes the registry as the platform's registry console tool does
// (reg_command.h), with the rights of the account that runs it.
#include <iostream>
#include <string>
#include <vector>

#include "platform/tools/reg/reg_command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vemto_reg::RunRegCommand(args, std::cin, std::cout, std::cerr);
}
