// The program's argument list as the option parser reads it: the command
// line given at start, and what start-up appends to it. Kept in memory, as
// the process's own argv is not changed after start.
// Thread-safe: all functions take the list's lock.
#pragma once

#include <string>
#include <vector>

namespace ambry_vyx::config {

void SetProgramArgs(std::vector<std::string> args);
void AppendProgramArgs(const std::vector<std::string>& args);
std::vector<std::string> ProgramArgs();

}  // namespace ambry_vyx::config
