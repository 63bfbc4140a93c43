// vesk.ostrel.service.webserver: publishes a folder over HTTP and takes its options through
// a local administration API. Its standard output is a line protocol for the application:
// "[service] key:value" facts, "[admin] http://localhost:PORT", "[state] change" and "[log]"
// records; everything else there is for people.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "admin.hpp"
#include "api/api.hpp"
#include "bookmark/bookmark.hpp"
#include "due/due.hpp"
#include "localservice/localservice.hpp"
#include "middleware/http_log.hpp"
#include "platform/base64.hpp"
#include "platform/error.hpp"
#include "platform/flags.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/line_writer.hpp"
#include "platform/logger.hpp"
#include "platform/tasks.hpp"
#include "pmp/pmp.hpp"
#include "server/server.hpp"
#include "upnp/upnp.hpp"

extern char** environ;

namespace {

constexpr auto kShutdownDeadline = std::chrono::seconds(30);
constexpr auto kStateChangeWindow = std::chrono::milliseconds(100);

// The environment variable the task runner sets to the identity of the task it launched.
constexpr const char* kTaskIdentifierVariable = "vesk_framework_task_identifier";

void printServiceInfo(const std::string& key, const std::string& value) {
  platform::WriteLine("[service] " + key + ":" + value);
}

// Closed once, by the shutdown task; main waits for it.
class DoneSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // SIGINT is taken by a thread of our own with sigwait: block it before any thread starts,
  // so every thread inherits the mask. SIGTERM keeps its default and ends the process at once.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A peer that goes away mid-response is an error of that write, not the end of the process.
  signal(SIGPIPE, SIG_IGN);

  // 1. The command line.
  std::int64_t adminport = 0;
  std::string dashboard;
  std::string dashboardbookmark;
  platform::FlagSet flags(argc > 0 ? argv[0] : "vesk.ostrel.service.webserver");
  flags.Int("adminport", &adminport, 0, "Administration port");
  flags.String("dashboard", &dashboard, "../sites/dashboard", "Absolute path to administrator dashboard directory");
  flags.String("dashboardbookmark", &dashboardbookmark, "", "b64 bookmark to administrator dashboard directory");
  flags.ParseOrExit(argc, argv);

  // 2. The logger.
  const platform::Logger& logger = platform::ServiceLogger();

  // 3. The administration listener, loopback only.
  auto admin = localservice::TCPListen("localhost:" + std::to_string(adminport));
  if (admin.error) logger.Fatal("Could not create port to listen on: " + admin.error.text());
  const int port = admin.port;

  // 4. The facts the application reads its administration port from.
  printServiceInfo("port", std::to_string(port));
  printServiceInfo("pid", std::to_string(getpid()));
  printServiceInfo("uid", std::to_string(getuid()));
  printServiceInfo("gid", std::to_string(getgid()));
  printServiceInfo("euid", std::to_string(geteuid()));
  printServiceInfo("egid", std::to_string(getegid()));
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) printServiceInfo("env", *entry);

  // 5. Metrics.
  auto& metrics = platform::metrics::Registry::Default();
  platform::metrics::RegisterProcessStatistics(metrics);
  middleware::RecordMetricsInDefaultRegistry(middleware::DefaultLogger());

  // The router sources, before the first search can start.
  upnp::RegisterSource();
  pmp::RegisterSource();

  // 6. The server and its state tree.
  auto server = server::NewServer();

  // 7. "[state] change" at most once per window, the window opened by the first change.
  due::Due stateTimer;
  stateTimer.SetFunc([] { platform::WriteLine("[state] change"); });
  std::thread([&server, &stateTimer] {
    for (;;) {
      server->Notify.Receive();
      stateTimer.UpdateWithDuration(kStateChangeWindow);
    }
  }).detach();

  // 8. The administration router.
  platform::http::Router router;
  router.Use(platform::http::Recoverer);
  router.Use(server->ServerCtx());
  router.Use(admin::LoopbackHostOnly(port));
  const char* token = std::getenv(kTaskIdentifierVariable);
  router.Use(admin::BearerForChanges(token != nullptr ? token : ""));
  auto apiRoutes = api::Routes();
  router.Mount("/api", apiRoutes->AsHandler());
  router.Get("/health/*", platform::http::StripPrefix("/health/", platform::metrics::Presenter(metrics)));

  // 9. The dashboard.
  if (!dashboardbookmark.empty()) {
    std::string data, why;
    if (!platform::DecodeBase64(dashboardbookmark, &data, &why)) {
      logger.Fatal("Malformed dashboard bookmark encoding: " + why);
    }
    auto [path, error] = bookmark::PathFromBookmark(data);
    if (error) logger.Fatal("Unable to resolve dashboard bookmark: " + error.text());
    dashboard = path;
  }
  if (!dashboard.empty()) {
    struct stat info {};
    if (::stat(dashboard.c_str(), &info) != 0) {
      logger.Fatal("Dashboard path must be exist: stat " + dashboard + ": " + platform::ErrnoText(errno));
    }
    if (!S_ISDIR(info.st_mode)) logger.Fatal("Dashboard path must be a directory: " + dashboard);
    platform::Error error;
    auto files = platform::http::FileServer::Open(dashboard, &error);
    if (!files) logger.Fatal("Dashboard path must be exist: " + error.text());
    router.Get("/*", platform::http::FileServerHandler(files));
  }

  // 10. The administration HTTP server.
  platform::http::ServerOptions options;
  options.read_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(15);
  platform::http::Server adminServer(router.AsHandler(), options);

  // 11. The orderly shutdown on the first SIGINT; later ones are ignored.
  DoneSignal done;
  std::thread([&] {
    int received = 0;
    sigwait(&interrupt, &received);
    logger.Print("File server is shutting down...");
    if (auto error = server->Shutdown(kShutdownDeadline)) {
      logger.Fatal("Could not gracefully shutdown the file server: " + error.text());
    }
    logger.Print("File server stopped");
    logger.Print("Admin server is shutting down...");
    adminServer.SetKeepAlivesEnabled(false);
    adminServer.CloseIdleConnections();
    if (auto error = adminServer.Shutdown(kShutdownDeadline)) {
      logger.Fatal("Could not gracefully shutdown the admin server: " + error.text());
    }
    logger.Print("Admin server stopped");
    platform::WriteLine("[admin]");
    done.Close();
  }).detach();

  // 12 and 13. Serve the administration API until the shutdown ends it.
  platform::WriteLine("[admin] http://localhost:" + std::to_string(port));
  auto listener = platform::http::Listener::Make(std::move(admin.listener));
  platform::Error served = adminServer.Serve(listener);
  if (!platform::http::IsServerClosed(served)) logger.Fatal("Could not serve: " + served.text());

  // 14.
  done.Wait();
  logger.Print("Goodbye");
  // Worker threads may still hold process-wide objects: end without running destructors.
  std::_Exit(0);
}
