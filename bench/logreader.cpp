// Reads the web-server service's standard output the way the application does and keeps count.
//
// Every "[log]" line is base64 text of a protobuf LogEntry: it is decoded and counted by status,
// and its body bytes are added up; a line that does not decode counts as malformed. Every other
// line is passed through unchanged. At most every 100 ms, and once more at end of input, a line
//   [count] entries=N malformed=M bytes=B statuses=200:N,401:M
// reports the totals so far (only when they changed). bench/run reads these lines.
//
// With `--pause-ms N` the reader, after it has emptied the pipe, waits N milliseconds before it
// looks again, so the service's writes find nobody to wake most of the time. The pipe is made
// as large as the system allows, so that such a pause never makes a writer wait.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "server.pb.h"

namespace {

constexpr std::string_view kLogTag = "[log]";

// Standard alphabet with padding; anything else (including a length that is not a multiple of
// four) is refused, as the application's decoder refuses it.
bool DecodeBase64(std::string_view in, std::string& out) {
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out.clear();
  if (in.size() % 4 != 0) return false;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || table[c] < 0) return false;
      v[k] = table[c];
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

void WriteAll(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody reads any more; keep counting anyway
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

class Counter {
 public:
  void Line(std::string_view line) {
    if (line.substr(0, kLogTag.size()) != kLogTag) {
      std::string copy(line);
      copy.push_back('\n');
      WriteAll(copy);
      return;
    }
    changed_ = true;
    if (!DecodeBase64(line.substr(kLogTag.size()), raw_) ||
        !entry_.ParseFromArray(raw_.data(), static_cast<int>(raw_.size()))) {
      ++malformed_;
      return;
    }
    ++entries_;
    bytes_ += entry_.bytes();
    ++statuses_[entry_.status()];
  }

  void Report(bool final) {
    if (!changed_ && !final) return;
    changed_ = false;
    std::string s = "[count] entries=" + std::to_string(entries_) +
                    " malformed=" + std::to_string(malformed_) +
                    " bytes=" + std::to_string(bytes_) + " statuses=";
    bool first = true;
    for (auto& [status, n] : statuses_) {
      if (!first) s += ',';
      first = false;
      s += std::to_string(status) + ':' + std::to_string(n);
    }
    if (final) s += " final";
    s += '\n';
    WriteAll(s);
  }

 private:
  protobuf::LogEntry entry_;
  std::string raw_;
  uint64_t entries_ = 0;
  uint64_t malformed_ = 0;
  int64_t bytes_ = 0;
  std::map<int32_t, uint64_t> statuses_;
  bool changed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  int pause_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--pause-ms" && i + 1 < argc) {
      pause_ms = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--pause-ms N] < service-output\n", argv[0]);
      return 2;
    }
  }
  if (pause_ms > 0) {
    // Best effort: /proc/sys/fs/pipe-max-size bounds it for unprivileged readers.
    for (int size : {16 << 20, 4 << 20, 1 << 20}) {
      if (::fcntl(STDIN_FILENO, F_SETPIPE_SZ, size) >= 0) break;
    }
  }
  Counter counter;
  std::string pending;
  std::array<char, 1 << 16> buf;
  auto next_report = Clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_report - Clock::now());
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        counter.Line(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      if (pause_ms > 0 && static_cast<size_t>(n) < buf.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      }
    }
    if (Clock::now() >= next_report) {
      counter.Report(false);
      next_report = Clock::now() + std::chrono::milliseconds(100);
    }
  }
  if (!pending.empty()) counter.Line(pending);
  counter.Report(true);
  return 0;
}
