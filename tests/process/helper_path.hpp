#pragma once
// The path of the task helper program in the build tree.
#include <cstdlib>
#include <string>

inline std::string HelperPath() {
  const char* build = std::getenv("OSTREL_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/vesk-task-helper";
}
