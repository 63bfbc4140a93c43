// ostrel-assess: says whether an update package may be installed, and who signed it.
//
//   ostrel-assess --assess [--verbose]... [--raw] --type install <package>
//
// <package> is a path, or /dev/fd/N for a package the caller passes open as descriptor N.
// The package must verify against a key pinned in this tree's share/ostrel/update-keys/;
// the originator reported is that key's name, never text from the package. Standard output
// gets one JSON object: "assessment:verdict" (true or false), "assessment:originator" when
// accepted, "assessment:refusal" and "assessment:reason" when not.
//
// Exit status: 0 accepted, 3 refused, 1 when the pinned keys cannot be read, 2 for a bad
// command line.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "process/unique_fd.hpp"
#include "updatepackage/package.hpp"
#include "updatepackage/pinned_keys.hpp"

namespace {

constexpr int kAccepted = 0;
constexpr int kKeysUnreadable = 1;
constexpr int kUsage = 2;
constexpr int kRefused = 3;

int Usage(const std::string& why) {
  std::fprintf(stderr, "ostrel-assess: %s\nusage: ostrel-assess --assess [--verbose]... [--raw] --type install <package | /dev/fd/N>\n",
               why.c_str());
  return kUsage;
}

// Prints the verdict object and returns the exit status that goes with it.
int Report(const updatepackage::Verification& verification, int refusedStatus) {
  boost::json::object out;
  out["assessment:verdict"] = verification.accepted();
  if (verification.accepted()) {
    out["assessment:originator"] = verification.signer;
  } else {
    out["assessment:refusal"] = std::string(updatepackage::RefusalName(verification.refusal));
    out["assessment:reason"] = verification.reason;
    std::fprintf(stderr, "ostrel-assess: refused: %s\n", verification.reason.c_str());
  }
  std::string text = boost::json::serialize(out) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return verification.accepted() ? kAccepted : refusedStatus;
}

// The descriptor named by "/dev/fd/N", or -1 when `operand` is not of that form.
int DescriptorOperand(std::string_view operand) {
  constexpr std::string_view kPrefix = "/dev/fd/";
  if (!operand.starts_with(kPrefix)) return -1;
  operand.remove_prefix(kPrefix.size());
  int fd = -1;
  auto [end, status] = std::from_chars(operand.data(), operand.data() + operand.size(), fd);
  if (status != std::errc() || end != operand.data() + operand.size() || operand.empty()) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  bool assess = false;
  std::string type;
  std::string operand;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--assess") {
      assess = true;
    } else if (argument == "--verbose" || argument == "--raw") {
      // The output is always the full JSON object.
    } else if (argument == "--type") {
      if (++i == argc) return Usage("--type needs a value");
      type = argv[i];
    } else if (argument.starts_with("-") && argument != "-") {
      return Usage("unknown option " + std::string(argument));
    } else if (!operand.empty()) {
      return Usage("one package at a time");
    } else {
      operand = argument;
    }
  }
  if (!assess) return Usage("only --assess is offered");
  if (type != "install") return Usage("only --type install is offered");
  if (operand.empty()) return Usage("no package named");

  updatepackage::Verification refusal;
  refusal.refusal = updatepackage::Refusal::kUnreadable;
  std::vector<updatepackage::PinnedKey> keys;
  std::string keysError;
  if (!updatepackage::LoadPinnedKeys(updatepackage::PinnedKeysDirectoryOfThisTree(), &keys, &keysError)) {
    refusal.reason = keysError;
    return Report(refusal, kKeysUnreadable);
  }

  process::UniqueFd package;
  if (int fd = DescriptorOperand(operand); fd >= 0) {
    // The caller's descriptor is used as it is, never opened again by a path.
    package.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  } else {
    package.reset(::open(operand.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  }
  if (!package) {
    refusal.reason = "cannot open the package: " + platform::ErrnoText(errno);
    return Report(refusal, kRefused);
  }
  return Report(updatepackage::VerifyPackage(package.get(), keys), kRefused);
}
