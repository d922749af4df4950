// Runs a helper program of the host with a fixed argument vector (never through a shell), with
// its standard streams on /dev/null and a minimal environment.
#pragma once

#include <string>
#include <vector>

namespace vemto_platform {

// The program's exit status (0..255), or -1 when it could not be run or ended by a signal.
int RunProgram(const std::vector<std::string>& argv);
// The same, with the program's standard output collected into *output (at most 64 KiB).
int RunProgramOutput(const std::vector<std::string>& argv, std::string* output);
// Starts the program and returns without waiting for it; the layer reaps it when it ends. False
// when it could not be started (no absolute path, no such program, no process).
bool StartProgram(const std::vector<std::string>& argv);

}  // namespace vemto_platform
