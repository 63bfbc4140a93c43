// ostrel-self-test: the check a newly installed tree passes before it becomes current. The
// installer runs it as an unprivileged user with a time limit; it exits 0 when the tree's
// pinned keys load and its helper programs are there and executable, 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "updatepackage/pinned_keys.hpp"

int main() {
  std::error_code code;
  std::filesystem::path helpers = std::filesystem::read_symlink("/proc/self/exe", code).parent_path();
  if (code) return 1;
  std::vector<updatepackage::PinnedKey> keys;
  std::string error;
  if (!updatepackage::LoadPinnedKeys(updatepackage::PinnedKeysDirectoryOfThisTree(), &keys, &error)) {
    std::fprintf(stderr, "ostrel-self-test: %s\n", error.c_str());
    return 1;
  }
  for (const char* program : {"ostrel-assess", "ostrel-install", "vesk.ostrel.installer"}) {
    if (::access((helpers / program).c_str(), X_OK) != 0) {
      std::fprintf(stderr, "ostrel-self-test: %s is missing\n", program);
      return 1;
    }
  }
  return 0;
}
