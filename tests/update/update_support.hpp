#pragma once
// Helpers for the update tests: scratch folders, minisign test keys, packages made the way
// make-update-package makes them (or deliberately otherwise), and programs run to the end.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "process/child.hpp"
#include "../test_paths.hpp"

namespace updatetest {

namespace fs = std::filesystem;

inline std::string BuildDirectory() { return std::getenv("OSTREL_BUILD_DIR"); }
inline std::string SourceDirectory() { return test_paths::kSourceDir; }

// A folder that goes with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "ostrel-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct ProgramRun {
  int status = -1;  // the exit status; 128 + signal after a signal
  std::string output;
};

// Runs `arguments` (the program first) with standard error inherited, to its end.
inline ProgramRun RunProgram(const std::vector<std::string>& arguments, std::vector<int> extraDescriptors = {}) {
  process::Options options;
  options.path = arguments.at(0);
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  options.stdio = {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kInherit};
  options.extraDescriptors = std::move(extraDescriptors);
  platform::Error error;
  auto child = process::Child::Start(options, &error);
  if (!child) throw std::runtime_error("cannot start " + options.path + ": " + error.text());
  ProgramRun run;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->standardOutput().get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  process::Termination end = child->Wait();
  run.status = end.reason == process::Termination::Reason::kExit ? end.status : 128 + end.status;
  return run;
}

// A minisign key pair without a password.
struct KeyPair {
  fs::path publicKey;
  fs::path secretKey;
};

inline KeyPair MakeKeyPair(const fs::path& folder, const std::string& name) {
  KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
  ProgramRun run = RunProgram({"/usr/bin/minisign", "-G", "-W", "-f", "-p", pair.publicKey.string(), "-s", pair.secretKey.string()});
  if (run.status != 0) throw std::runtime_error("minisign -G failed");
  return pair;
}

// Signs `payload` with minisign: prehashed unless `legacy`.
inline std::string Sign(const fs::path& folder, const KeyPair& key, const std::string& payload,
                        const std::string& trustedComment, bool legacy = false,
                        const std::string& untrustedComment = "update package") {
  fs::path message = folder / "message", signature = folder / "message.minisig";
  WriteFile(message, payload);
  std::vector<std::string> arguments{"/usr/bin/minisign", "-S", "-s", key.secretKey.string(), "-m", message.string(),
                                     "-x", signature.string(), "-t", trustedComment, "-c", untrustedComment};
  if (legacy) arguments.push_back("-l");
  if (RunProgram(arguments).status != 0) throw std::runtime_error("minisign -S failed");
  return ReadFile(signature);
}

inline std::string Assemble(const std::string& signature, const std::string& payload) {
  return "ostrel-update-package 1\n" + std::to_string(signature.size()) + "\n" + signature + payload;
}

inline std::string Comment(const std::string& version, std::size_t size, const std::string& rest = "msv=12 os=linux arch=x86_64 depends=") {
  return "version=" + version + " " + rest + " size=" + std::to_string(size);
}

// A package of `payload` (any bytes) whose comment says `version`.
inline std::string MakePackage(const fs::path& folder, const KeyPair& key, const std::string& payload,
                               const std::string& version = "2.0") {
  return Assemble(Sign(folder, key, payload, Comment(version, payload.size())), payload);
}

// A tree laid out like an installed one, holding a copy of the assessment tool and the
// given public keys under their names: <tree>/lib/ostrel/ostrel-assess and
// <tree>/share/ostrel/update-keys/<name>.pub.
inline fs::path MakeAssessTree(const fs::path& tree, const std::vector<std::pair<std::string, KeyPair>>& keys) {
  fs::create_directories(tree / "lib/ostrel");
  fs::create_directories(tree / "share/ostrel/update-keys");
  fs::copy_file(BuildDirectory() + "/lib/ostrel/ostrel-assess", tree / "lib/ostrel/ostrel-assess");
  for (const auto& [name, pair] : keys)
    fs::copy_file(pair.publicKey, tree / "share/ostrel/update-keys" / (name + ".pub"));
  return tree / "lib/ostrel/ostrel-assess";
}

}  // namespace updatetest
