#pragma once
// Runs one of the project's programs for real (no shell) and collects what it said.

#include <map>
#include <string>
#include <vector>

namespace freshen::testing {

struct ProgramResult {
  int exitCode = -1;  // -1: it could not be started or did not exit normally
  std::string out;
  std::string err;
};

// `environment` entries are added to (or replace those of) this process's environment.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment = {});

}  // namespace freshen::testing
