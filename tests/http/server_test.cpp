// The HTTP platform as a program: http_test_server serves a fixture folder on 127.0.0.1
// and these tests talk to it with curl and raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_connect.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The fixture folder, made once: files, a folder with an index, one without, a file outside
// the folder, and a symbolic link that points out.
class Fixture {
 public:
  // The function-local static is built on the first call and lives until the test program exits
  // normally, so all tests share one folder. A test that adds a file to it has to take it out
  // again.
  static Fixture& Get() {
    static Fixture fixture;
    return fixture;
  }
  // The error_code overload reports failure without throwing, which matters in a destructor.
  // remove_all deletes a symbolic link itself and does not follow it.
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  fs::path base;
  fs::path site;
  // Sits beside site and not under it, so its text in a response means the server left its folder.
  fs::path outside;
  // 8u << 20 is 8388608 bytes. The download tests compare their byte counts with this value to
  // tell a whole answer from one that was cut off.
  std::uint64_t big_size = 8u << 20;

 private:
  Fixture() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/ostrel-http-XXXXXX";
    base = ::mkdtemp(pattern);
    site = base / "site";
    outside = base / "secret.txt";
    fs::create_directories(site / "sub");
    fs::create_directories(site / "list" / "inner dir");
    Write(outside, "top secret\n");
    Write(site / "index.html", "<h1>home</h1>\n");
    Write(site / "sub" / "index.html", "<h1>sub</h1>\n");
    Write(site / "hello.txt", "hello world\n");
    Write(site / "data.json", "{}\n");
    // The name holds characters that need percent-encoding in a link and HTML escaping in text, so
    // the listing test can check both forms.
    Write(site / "list" / "b&<i>.txt", "x");
    Write(site / "list" / "a file.txt", "y");
    std::string big(big_size, 'b');
    // Puts a different letter at the start of neighbouring 4096-byte blocks: offset 0 gets 'a',
    // 4096 gets 'b', and after 26 blocks, at 106496, it is 'a' again.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    Write(site / "big.bin", big);
    // The target is an absolute path outside site, so following this link would expose the outside
    // file. The next link has a relative target, which resolves against the link's own folder and
    // stays inside.
    fs::create_symlink(outside, site / "escape.txt");
    fs::create_symlink("hello.txt", site / "inside-link.txt");
    // A fixed modification time, so dates in requests can be written down.
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((site / "hello.txt").c_str(), times);
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file. The modification time set on hello.txt afterwards is therefore not overwritten by a late
  // write.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
};

// Without the environment variable the path is relative, so the tests then have to run from the
// folder that holds "build".
std::string BinDir() {
  const char* build = std::getenv("OSTREL_BUILD_DIR");
  return std::string(build ? build : "build") + "/tests/";
}

// One running http_test_server with its standard output collected line by line.
class ServerProcess {
 public:
  // Returns once the child has printed its port, has ended its output, or 5 seconds have passed.
  // In the last two cases port() is 0, which is why the tests check it before they connect.
  explicit ServerProcess(std::vector<std::string> extra = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // The strings are built before the fork and stay alive in the child until execv. Extra flags
    // come after the defaults, so a test's own "-threads 1" follows the "-threads 2" given here.
    std::vector<std::string> args = {BinDir() + "http_test_server", "-dir", Fixture::Get().site.string(),
                                     "-threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    EXPECT_GE(pid_, 0);
    // The child makes the pipe its standard output and becomes the server. If execv fails it
    // leaves through _exit, which runs no static destructors; a plain exit would delete the
    // fixture folder the parent is still using.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // execv wants an array of char pointers that ends with a null one. The pointers refer to the
      // strings in args and hold no copies.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // By now the parent has closed its own copy of the write end, so read reports the end of the
    // output once the child is gone. With that copy still open the thread would never finish and
    // the destructor's join would hang.
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t nl;
        // One read can bring several lines or part of one. An unfinished line stays in pending
        // until its newline comes: "port 41" and then "23\n" are stored as the single line "port
        // 4123".
        while ((nl = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, nl));
          pending.erase(0, nl + 1);
          changed_.notify_all();
        }
      }
      ::close(fd);
      // Marking the end under the lock wakes waiters at once, so a server that dies early does not
      // cost the full time-out.
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::string line = WaitLine("port ", 5s);
    // "port " is five characters, so the number starts at index 5.
    port_ = line.empty() ? 0 : std::stoi(line.substr(5));
  }
  // The kill has to come before the join: the reader thread ends when the child's side of the pipe
  // closes. After Wait() pid_ is -1, and just the join is left to do.
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Blocks until the child ends and reaps it. The result is the exit code, or -1 if a signal ended
  // the child.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The system may give a reaped process id to another process, so it is forgotten here and
    // neither Signal nor the destructor can hit a stranger.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The first line (from `from` on) that starts with `prefix`; empty after the time-out.
  std::string WaitLine(const std::string& prefix, std::chrono::milliseconds timeout, std::size_t* from = nullptr) {
    std::unique_lock lock(mutex_);
    // Without `from` the search covers the lines that came before the call too, so a line printed
    // early is not missed. With it, repeated calls step through the matches, since it is moved to
    // just past the line found.
    std::size_t start = from ? *from : 0;
    std::string found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = start; i < lines_.size(); ++i) {
        // rfind with position 0 can match at the very start alone, which makes it a starts-with
        // test.
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = lines_[i];
          if (from) *from = i + 1;
          return true;
        }
      }
      // Once the output has ended no new line can come, so the wait stops and `found` stays empty.
      return ended_;
    });
    return found;
  }
  // Takes a snapshot and does not wait. A caller that counts lines should first wait for a later
  // line, so that the ones in question have already arrived.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  // Started in the constructor's body, when the members it uses already exist, and joined in the
  // destructor before they are destroyed.
  std::thread reader_;
  // Guards lines_ and ended_, which the reader thread writes and the test thread reads. pid_ and
  // port_ are not used by the reader and need no lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

struct CurlResult {
  // Stays 0 if curl printed nothing or got no response, so it cannot be mistaken for a real HTTP
  // status.
  int status = 0;
  std::string headers;
  std::string body;
};

// Runs curl with the arguments (already quoted for the shell) and the URL.
CurlResult Curl(const std::string& args, const std::string& url) {
  // mkstemp fills in the name and creates the file. curl writes the response headers there, which
  // keeps them apart from the body on standard output.
  char header_file[] = "/tmp/ostrel-curl-XXXXXX";
  int fd = ::mkstemp(header_file);
  ::close(fd);
  // The -w format adds a newline and the status code after the body. The single quotes round the
  // URL keep the shell from acting on characters such as '?' and '&', so the URL itself must not
  // contain a single quote.
  std::string command = "curl -s -S --max-time 5 -D " + std::string(header_file) + " -w '\\n%{http_code}' " + args +
                        " '" + url + "' 2>/dev/null";
  CurlResult result;
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  // The last newline is the one added by -w, even when the body ends with its own. For hello.txt
  // the output is "hello world\n\n200": the last newline is at index 12, so the body keeps its 12
  // bytes and the status is 200.
  std::size_t last = output.rfind('\n');
  if (last != std::string::npos) {
    result.status = std::atoi(output.c_str() + last + 1);
    result.body = output.substr(0, last);
  }
  // Read after pclose, which waits for curl to end, so the headers are complete.
  std::ifstream in(header_file);
  result.headers.assign(std::istreambuf_iterator<char>(in), {});
  ::unlink(header_file);
  return result;
}

// Finds the first field with this name in any case and returns its value as it was sent, or an
// empty string if there is none. An absent field and an empty one therefore look the same to the
// caller.
std::string HeaderValue(const std::string& headers, const std::string& name) {
  std::string lower = headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\n";
  for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  key += ": ";
  // The newline in front of both strings ties the match to the start of a line, so a name cannot
  // match inside a longer one.
  std::size_t at = ("\n" + lower).find(key);
  if (at == std::string::npos) return {};
  // The position was found in a string one character longer, hence the minus 1. For "Date: x\r\n"
  // the key "\ndate: " has 7 characters and matches at 0, so the value starts at index 6, the 'x'.
  std::size_t start = at + key.size() - 1;
  std::size_t end = headers.find('\r', start);
  return headers.substr(start, end - start);
}

// A fatal assertion needs a function that returns void. It leaves this helper alone, and the
// calling test carries on.
void SendText(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), 0), (ssize_t)text.size()); }

// Reads until the peer closes or `timeout` passes; *closed tells which.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string data;
  // One deadline covers the whole call, so a peer that keeps sending small pieces cannot stretch
  // the wait.
  auto until = std::chrono::steady_clock::now() + timeout;
  *closed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return data;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check above, which decides
    // whether to stop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An orderly close gives 0 and a reset gives an error. Both count as closed, since the tests
    // ask just whether the server ended the connection.
    if (n <= 0) {
      *closed = true;
      return data;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads one response whose body length is given by Content-Length.
std::string ReadResponse(int fd, std::string* pending) {
  for (;;) {
    std::size_t end = pending->find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending->substr(0, end + 4);
      // A missing Content-Length gives an empty string, which atol turns into 0, and the response
      // is then the header alone.
      std::size_t length = static_cast<std::size_t>(std::atol(HeaderValue(head, "Content-Length").c_str()));
      if (pending->size() >= end + 4 + length) {
        std::string response = pending->substr(0, end + 4 + length);
        pending->erase(0, end + 4 + length);
        return response;
      }
    }
    char buffer[65536];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    pending->append(buffer, static_cast<std::size_t>(n));
  }
}

// Downloads `path` reading `chunk` bytes per pause; returns the body bytes received. With
// `stall_after`, the reader stops reading for one second at that point, then reads on.
std::uint64_t SlowDownload(int port, const std::string& path, std::size_t chunk, std::chrono::milliseconds pause,
                           std::chrono::milliseconds stall_after = std::chrono::hours(1)) {
  int fd = ConnectLoopback(port, 32 * 1024);
  if (fd < 0) return 0;
  // Connection: close asks the server to hang up after the body, which ends the loop below at
  // once. On a connection kept open, the loop would end through the 5-second poll.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), 0);
  std::uint64_t total = 0;
  bool header_done = false;
  std::string head;
  auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer(chunk);
  for (;;) {
    // The stall happens once: afterwards the limit is an hour away and the pause is zero, so what
    // remains is read at full speed. With a stall_after of 0ms the sleep comes at the start,
    // practically before anything is read.
    if (std::chrono::steady_clock::now() - started > stall_after) {
      std::this_thread::sleep_for(1s);
      stall_after = std::chrono::hours(1);
      pause = 0ms;
    }
    pollfd p{fd, POLLIN, 0};
    // Five silent seconds, a close or an error all end the download. The caller learns of a cut
    // from a total that is too small.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (!header_done) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      header_done = true;
      // The read that completes the header usually brings body bytes too, and the count starts
      // with those. With a 200-byte header and 32768 bytes gathered, end is 196 and total becomes
      // 32768 - 196 - 4 = 32568.
      total = head.size() - end - 4;
    } else {
      total += static_cast<std::uint64_t>(n);
    }
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
  return total;
}

}  // namespace

TEST(HttpServer, FilesListingsRedirectsAndConditions) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);

  auto index = Curl("", server.url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>home</h1>\n");
  EXPECT_EQ(HeaderValue(index.headers, "Content-Type"), "text/html; charset=utf-8");

  auto sub = Curl("", server.url("/sub/"));
  EXPECT_EQ(sub.body, "<h1>sub</h1>\n");

  // curl does not follow redirects unless told to, so the 301 itself is seen. The relative
  // Location resolves against /sub to /sub/?x=1, which keeps the query.
  auto redirect = Curl("", server.url("/sub?x=1"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(HeaderValue(redirect.headers, "Location"), "sub/?x=1");

  auto listing = Curl("", server.url("/list/"));
  EXPECT_EQ(listing.status, 200);
  // The same name is escaped in two ways: for a URL in href, where '&' is %26, and for HTML in the
  // text, where it is &amp;. A folder gets a trailing slash in both.
  std::size_t a = listing.body.find("<a href=\"a%20file.txt\">a file.txt</a>");
  std::size_t b = listing.body.find("<a href=\"b%26%3Ci%3E.txt\">b&amp;&lt;i&gt;.txt</a>");
  std::size_t c = listing.body.find("<a href=\"inner%20dir/\">inner dir/</a>");
  EXPECT_NE(a, std::string::npos) << listing.body;
  EXPECT_NE(b, std::string::npos) << listing.body;
  EXPECT_NE(c, std::string::npos) << listing.body;
  // Checks the order by name. The separate checks for npos are needed, because a missing last
  // entry would still satisfy b < c.
  EXPECT_TRUE(a < b && b < c);

  auto file = Curl("", server.url("/hello.txt"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello world\n");
  // The date is the fixture's fixed time, 1700000000. It goes back to the server in the
  // conditional requests below.
  std::string modified = HeaderValue(file.headers, "Last-Modified");
  EXPECT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(HeaderValue(file.headers, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderValue(Curl("", server.url("/data.json")).headers, "Content-Type"), "application/json");
  EXPECT_EQ(Curl("", server.url("/inside-link.txt")).body, "hello world\n");

  // hello.txt has 12 bytes, at offsets 0 to 11. Range ends are inclusive, so 6-10 is the five
  // bytes "world" and -6 is the last six, 6 to 11; 12- starts one past the end and gives 416.
  // If-Modified-Since with the exact file time gives 304, and one second earlier gives the file.
  struct Case {
    std::string args, path;
    int status;
    // An empty content_range means the field must be absent.
    std::string body, content_range;
  } cases[] = {
      {"-H 'If-Modified-Since: " + modified + "'", "/hello.txt", 304, "", ""},
      {"-H 'If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT'", "/hello.txt", 200, "hello world\n", ""},
      {"-H 'If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT'", "/hello.txt", 412, "", ""},
      {"-H 'If-Unmodified-Since: " + modified + "'", "/hello.txt", 200, "hello world\n", ""},
      {"-H 'Range: bytes=6-10'", "/hello.txt", 206, "world", "bytes 6-10/12"},
      {"-H 'Range: bytes=-6'", "/hello.txt", 206, "world\n", "bytes 6-11/12"},
      {"-H 'Range: bytes=12-'", "/hello.txt", 416, "416 Requested Range Not Satisfiable\n", "bytes */12"},
      {"-X POST", "/hello.txt", 405, "405 method not allowed\n", ""},
      {"-I -o /dev/null", "/hello.txt", 405, "", ""},
      {"", "/missing.txt", 404, "404 page not found\n", ""},
  };
  // With -I curl prints the headers as its output, so that case sends them to /dev/null and just
  // the status added by -w is left to parse.
  for (const Case& k : cases) {
    auto r = Curl(k.args, server.url(k.path));
    EXPECT_EQ(r.status, k.status) << k.args << " " << k.path;
    EXPECT_EQ(r.body, k.body) << k.args << " " << k.path;
    EXPECT_EQ(HeaderValue(r.headers, "Content-Range"), k.content_range) << k.args;
  }
}

TEST(HttpServer, PathsThatLeaveTheFolderAre404AndNulIs400) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);
  // Without --path-as-is curl would resolve the dot segments itself and the server would not see
  // them. The encoded forms check that ".." is caught after decoding too, and escape.txt leaves
  // the folder through a link instead of through its path.
  for (const char* path : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2fsecret.txt",
                           "/escape.txt", "/..", "/list/../../secret.txt"}) {
    auto r = Curl("--path-as-is", server.url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    // An error text must not give away where the folder lies on disk.
    EXPECT_EQ(r.body.find("/tmp"), std::string::npos) << path;
  }
  // ".." that stays inside the folder is an ordinary path.
  EXPECT_EQ(Curl("--path-as-is", server.url("/sub/../hello.txt")).status, 200);
  // %00 decodes to a NUL byte and %zz is not valid hexadecimal. Both are bad requests, unlike the
  // well-formed paths above, which are answered with 404.
  EXPECT_EQ(Curl("", server.url("/hello%00.txt")).status, 400);
  EXPECT_EQ(Curl("", server.url("/bad%zzescape")).status, 400);
}

TEST(HttpServer, ThrowingHandlerGives500AndTheServerGoesOn) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);
  auto failed = Curl("", server.url("/panic"));
  EXPECT_EQ(failed.status, 500);
  // The handler writes "partial" before it throws, so the empty body shows that this text is
  // dropped and not sent with the 500.
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(Curl("", server.url("/hello.txt")).status, 200);
  // The finish hook ran exactly once for the failed request, with the final figures.
  std::size_t from = 0;
  // The fields are status, body bytes, method, target and whether the answer was completed.
  EXPECT_EQ(server.WaitLine("finished 500 0 GET /panic 1", 2s, &from), "finished 500 0 GET /panic 1");
  EXPECT_EQ(server.WaitLine("finished 200 12 GET /hello.txt 1", 2s), "finished 200 12 GET /hello.txt 1");
  // Lines does not wait, but the line of the later request has arrived by now, so a second line
  // for the failed request would normally be here to count.
  EXPECT_EQ(server.Lines("finished 500").size(), 1u);
}

TEST(HttpServer, ApiBodiesContextAndMetricsPages) {
  ServerProcess server({"-body", "1000"});
  ASSERT_NE(server.port(), 0);
  auto echo = Curl("-H 'Content-Type: application/json' --data-binary '{\"a\":1}'", server.url("/api/echo"));
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, "{\"a\":1}");
  // One byte over the 1000-byte cap set by the flag above.
  std::string large(1001, 'x');
  EXPECT_EQ(Curl("--data-binary " + large, server.url("/api/echo")).status, 413);
  EXPECT_EQ(Curl("", server.url("/api/echo")).status, 405);
  EXPECT_EQ(Curl("", server.url("/api/none")).status, 404);

  auto who = Curl("-H 'X-Request-Id: abc' -H 'X-Forwarded-For: 203.0.113.9, 10.0.0.1'", server.url("/api/whoami"));
  // The pieces are the request id from the header, the first of the two forwarded addresses, the
  // marker that middleware put in the context, and the path without the /api mount prefix.
  EXPECT_EQ(who.body, "abc 203.0.113.9 marker /whoami");

  // Served first, so the file route has run before its statistics are looked up.
  Curl("", server.url("/hello.txt"));
  auto stats = Curl("", server.url("/health/funcs"));
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find("addition.servefile count="), std::string::npos) << stats.body;
  auto ps = Curl("", server.url("/health/ps/json"));
  EXPECT_EQ(HeaderValue(ps.headers, "Content-Type"), "application/json");
  EXPECT_NE(ps.body.find("\"pid\":"), std::string::npos) << ps.body;
  EXPECT_EQ(Curl("", server.url("/health/stats?prefix=addition")).status, 200);
  EXPECT_EQ(Curl("", server.url("/health/stats/json?top=8")).status, 200);
  EXPECT_EQ(Curl("", server.url("/health/stats/json?top=many")).status, 400);
  EXPECT_EQ(Curl("-X POST", server.url("/health/stats")).status, 405);
  EXPECT_EQ(Curl("", server.url("/health/nothing")).status, 404);
}

// The framing fields are the transport's alone: a handler's own, in any case, are left out,
// and its content type stands in for the default one.
TEST(HttpServer, AHandlersFramingFieldsAreLeftOutAndItsOwnGoOut) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);
  auto answer = Curl("", server.url("/api/ownfields"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "fields");
  std::string lower = answer.headers;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto count = [&](const std::string& name) {
    std::size_t n = 0;
    // The newline and the colon make this count whole field names at the start of a line.
    // Searching on from at + 1 moves past the match just counted.
    for (std::size_t at = lower.find("\n" + name + ":"); at != std::string::npos; at = lower.find("\n" + name + ":", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("content-length"), 1u) << answer.headers;
  // "fields" has 6 bytes; the handler had set 999.
  EXPECT_EQ(HeaderValue(answer.headers, "Content-Length"), "6");
  EXPECT_EQ(count("date"), 1u) << answer.headers;
  EXPECT_NE(HeaderValue(answer.headers, "Date"), "yesterday");
  EXPECT_EQ(count("connection"), 0u) << answer.headers;
  EXPECT_EQ(count("transfer-encoding"), 0u) << answer.headers;
  EXPECT_EQ(count("keep-alive"), 0u) << answer.headers;
  EXPECT_EQ(count("content-type"), 1u) << answer.headers;
  EXPECT_EQ(HeaderValue(answer.headers, "Content-Type"), "text/html");
  EXPECT_EQ(HeaderValue(answer.headers, "X-Own"), "yes");
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  // All three requests go out before anything is read. The second body is followed directly by the
  // next request, so the server has to use the length of 5 to find where that one starts.
  SendText(fd,
           "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n"
           "POST /api/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nfirst"
           "GET /api/whoami HTTP/1.1\r\nHost: t\r\nX-Request-Id: third\r\n\r\n");
  // One recv may hold the end of one answer and the start of the next, so the three calls share
  // this buffer.
  std::string pending;
  std::string one = ReadResponse(fd, &pending);
  std::string two = ReadResponse(fd, &pending);
  std::string three = ReadResponse(fd, &pending);
  EXPECT_EQ(one.substr(one.size() - 12), "hello world\n");
  EXPECT_EQ(two.substr(two.size() - 5), "first");
  EXPECT_NE(three.find("\r\n\r\nthird "), std::string::npos) << three;
  // HTTP/1.0 without keep-alive is closed after its answer.
  SendText(fd, "GET /hello.txt HTTP/1.0\r\n\r\n");
  bool closed = false;
  std::string last = ReadUntilClosed(fd, 2s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_NE(last.find("Connection: close"), std::string::npos);
  ::close(fd);
}

// Large answers to a fast reader go out in turns: a visitor who asks for a small file while
// another takes a large one on the same I/O thread is answered long before the large file is
// done, and every answer sent in turns holds its bytes whole and in order.
TEST(HttpServer, ALargeAnswerLetsOthersInAndStaysWhole) {
  // A prime-length pattern: a piece sent twice, skipped or from the wrong offset shows.
  constexpr std::size_t kHuge = 48u << 20;
  fs::path huge = Fixture::Get().site / "huge.bin";
  std::string content(kHuge, '\0');
  // Offset 0 holds 0 and offset 4096 holds 4096 % 251 = 80, so a piece shifted by 4096 bytes
  // differs from its first byte on. Shifts by a power of two are never a multiple of 251.
  for (std::size_t i = 0; i < kHuge; ++i) content[i] = static_cast<char>(i % 251);
  std::ofstream(huge, std::ios::binary) << content;
  // Removes the file from the shared fixture even when a failed assertion leaves the test early.
  // It is declared before the server and so destroyed after it, when the server process is already
  // gone.
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove{huge};

  // With a single I/O thread both connections have to share it, which is the case under test.
  ServerProcess server({"-threads", "1"});
  ASSERT_NE(server.port(), 0);
  int large = ConnectLoopback(server.port());
  int small = ConnectLoopback(server.port());
  ASSERT_GE(large, 0);
  ASSERT_GE(small, 0);
  constexpr std::uint64_t kRangeStart = 1000, kRangeEnd = 3'000'000;
  SendText(large, "GET /huge.bin HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /huge.bin HTTP/1.1\r\nHost: t\r\nRange: bytes=" + std::to_string(kRangeStart) + "-" +
                      std::to_string(kRangeEnd) + "\r\n\r\n");
  // Reads both answers as fast as it can, checking each byte where it arrives.
  std::atomic<std::uint64_t> body_read{0};
  // Like bodies, this is a plain variable written by the reader thread, so the test looks at it
  // after the join. body_read is atomic because the test polls it while the thread runs.
  std::string mismatch;
  std::uint64_t bodies[2] = {0, 0};
  std::thread reader([&] {
    std::string pending;
    for (int answer = 0; answer < 2 && mismatch.empty(); ++answer) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buffer[4096];
        ssize_t n = ::recv(large, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = pending.substr(0, end + 4);
      // The leading "0" turns a missing field into 0, where stoull would throw on an empty string.
      // It does not change a real decimal length.
      std::uint64_t length = std::stoull("0" + HeaderValue(head, "Content-Length"));
      std::uint64_t first = answer == 0 ? 0 : kRangeStart;
      std::string body = pending.substr(end + 4);
      pending.clear();
      std::vector<char> buffer(1 << 20);
      std::uint64_t got = 0;
      while (got < length && mismatch.empty()) {
        if (body.empty()) {
          // Asks for no more than what is left of this body, so this read cannot swallow the start
          // of the next answer.
          ssize_t n = ::recv(large, buffer.data(), std::min<std::uint64_t>(buffer.size(), length - got), 0);
          if (n <= 0) return;
          body.assign(buffer.data(), static_cast<std::size_t>(n));
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), length - got));
        // The bounds check comes first, so memcmp never reads past the end of content when the
        // server sends a wrong length.
        if (first + got + take > kHuge || std::memcmp(body.data(), content.data() + first + got, take) != 0) {
          mismatch = "answer " + std::to_string(answer) + " from byte " + std::to_string(got);
        }
        got += take;
        body_read += take;
        // Bytes beyond this body can just have come in with the header read, and they belong to
        // the next answer's header. While the body is unfinished, take is all of it and this is
        // empty.
        pending = body.substr(take);
        body.clear();
      }
      // Reached after the body loop alone. If the connection ends early the entry stays 0 and the
      // size checks below fail.
      bodies[answer] = got;
    }
  });
  // Once the large answer is on its way, the other visitor asks for a small file.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (body_read < (1u << 20) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // By now 1 MiB of the 48 MiB has been checked, or 5 seconds have passed, so the large answer
  // still has most of its bytes to go.
  SendText(small, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string pending;
  EXPECT_NE(ReadResponse(small, &pending).find("hello world\n"), std::string::npos);
  reader.join();
  EXPECT_EQ(mismatch, "");
  EXPECT_EQ(bodies[0], kHuge);
  // Both ends of the range are included: 3000000 - 1000 + 1 = 2999001 bytes.
  EXPECT_EQ(bodies[1], kRangeEnd - kRangeStart + 1);
  // The small answer was finished while the large one was still going out.
  std::size_t from = 0;
  // The prefix fits both 200 and 206, so this is the first of the three answers to finish,
  // whichever it was.
  std::string first = server.WaitLine("finished 20", 2s, &from);
  EXPECT_NE(first.find("GET /hello.txt"), std::string::npos) << first;
  ::close(large);
  ::close(small);
}

TEST(HttpServer, ReadAndIdleTimeOutsEndConnections) {
  ServerProcess server({"-read", "300", "-idle", "400"});
  ASSERT_NE(server.port(), 0);
  // Half a header: cut off after the read time-out.
  int half = ConnectLoopback(server.port());
  // The blank line that ends a header is missing, so the request never becomes complete.
  SendText(half, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  ReadUntilClosed(half, 3s, &closed);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  // The clock starts after the send, when the server's 300 ms may already be running, so the lower
  // bound leaves some room. The upper bound is well below the default of 5000 ms and shows that
  // the flag took effect.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);
  ::close(half);

  // A keep-alive connection after one answer: closed after the idle time-out.
  int idle = ConnectLoopback(server.port());
  SendText(idle, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string pending;
  EXPECT_NE(ReadResponse(idle, &pending).find("200 OK"), std::string::npos);
  // Measured from the end of the answer, since the idle time-out counts the time between requests.
  start = std::chrono::steady_clock::now();
  ReadUntilClosed(idle, 3s, &closed);
  waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed);
  EXPECT_GE(waited, 350ms);
  EXPECT_LT(waited, 2s);
  ::close(idle);
}

TEST(HttpServer, SlowReaderKeepsGoingAndStalledReaderIsCutOff) {
  // Generous against a busy machine, yet well below the reader's one-second stall.
  ServerProcess server({"-write", "600"});
  ASSERT_NE(server.port(), 0);
  // Progress every 5 ms, far below the write time-out, for well over the time-out in total.
  auto start = std::chrono::steady_clock::now();
  // 8 MiB in reads of at most 32 KiB takes at least 256 reads, and with 5 ms after each that is
  // about 1.3 seconds, more than twice the write time-out.
  std::uint64_t got = SlowDownload(server.port(), "/big.bin", 32 * 1024, 5ms);
  EXPECT_EQ(got, Fixture::Get().big_size);
  EXPECT_GT(std::chrono::steady_clock::now() - start, 500ms);
  // A reader that took megabytes at once and then pauses for longer than the write time-out
  // (as a client limiting its own rate does) is far ahead of the slowest reading: it keeps
  // its answer.
  got = SlowDownload(server.port(), "/big.bin", 32 * 1024, 1ms, 100ms);
  EXPECT_EQ(got, Fixture::Get().big_size);
  // A reader that takes nothing once its buffers are full loses the connection.
  got = SlowDownload(server.port(), "/big.bin", 32 * 1024, 1ms, 0ms);
  EXPECT_LT(got, Fixture::Get().big_size);
  std::size_t from = 0;
  // The shared `from` steps through the three downloads in the order they ended, so the third line
  // belongs to the reader that was cut off.
  EXPECT_NE(server.WaitLine("finished 200 ", 2s, &from), "");
  EXPECT_NE(server.WaitLine("finished 200 ", 2s, &from), "");
  std::string cut = server.WaitLine("finished 200 ", 2s, &from);
  EXPECT_NE(cut.find(" 0"), std::string::npos) << cut;  // Completed() is false
}

TEST(HttpServer, GracefulShutdownLetsADownloadFinish) {
  ServerProcess server({"-shutdown", "5000"});
  ASSERT_NE(server.port(), 0);
  int idle = ConnectLoopback(server.port());  // an idle connection must not hold the shutdown up
  std::uint64_t got = 0;
  std::thread download([&] { got = SlowDownload(server.port(), "/big.bin", 32 * 1024, 2ms); });
  // The download needs at least 256 pauses of 2 ms, over half a second, so the signal arrives in
  // the middle of it.
  std::this_thread::sleep_for(200ms);
  server.Signal(SIGINT);
  download.join();
  EXPECT_EQ(got, Fixture::Get().big_size);
  // The shutdown and serve lines come from different threads in the server. Both searches start at
  // the first line, so either order will do.
  EXPECT_EQ(server.WaitLine("shutdown: ", 3s), "shutdown: ok");
  EXPECT_EQ(server.WaitLine("serve: ", 3s), "serve: closed");
  EXPECT_EQ(server.Wait(), 0);
  ::close(idle);
}

TEST(HttpServer, ShutdownReportsThePassedDeadline) {
  ServerProcess server({"-shutdown", "200"});
  ASSERT_NE(server.port(), 0);
  // The reader stalls from about 50 ms to 1050 ms. The signal comes at about 150 ms and the 200 ms
  // deadline passes at about 350 ms, while the download is still stuck.
  std::thread download([&] { SlowDownload(server.port(), "/big.bin", 32 * 1024, 1ms, 50ms); });
  std::this_thread::sleep_for(150ms);
  server.Signal(SIGINT);
  EXPECT_EQ(server.WaitLine("shutdown: ", 3s), "shutdown: context deadline exceeded");
  download.join();
}

TEST(HttpServer, DrainClosesIdleAtOnceAndForcesBusyAfterTheDeadline) {
  ServerProcess server({"-drain", "300"});
  ASSERT_NE(server.port(), 0);
  int idle = ConnectLoopback(server.port());
  SendText(idle, "GET /hello.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string pending;
  // Reading the whole answer leaves this connection between requests, so the server can treat it
  // as idle and not as busy.
  ReadResponse(idle, &pending);
  std::thread download([&] { SlowDownload(server.port(), "/big.bin", 32 * 1024, 1ms, 50ms); });
  std::this_thread::sleep_for(150ms);
  server.Signal(SIGUSR1);
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  ReadUntilClosed(idle, 2s, &closed);
  EXPECT_TRUE(closed);
  // Below the 300 ms drain deadline, so the close cannot have come from the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  // The count is 1 because the stalled download is the one busy connection left. Comparing the
  // prefix leaves the rest of the message free.
  EXPECT_EQ(server.WaitLine("drain: ", 3s).rfind("drain: http: 1 connection(s) still busy", 0), 0u);
  // Closing the listener under the running server ends Serve with an accept error, unlike a
  // shutdown, which reports "closed".
  EXPECT_NE(server.WaitLine("serve: accept tcp 127.0.0.1:", 1s), "");
  EXPECT_LT(ConnectLoopback(server.port()), 0);  // the listener is gone
  download.join();
  ::close(idle);
}
