// A small server for the HTTP platform's program tests: a folder on a file router, the
// metrics pages, an echo route with a body cap, and a route that throws. Prints "port N",
// then one "finished ..." line per request (from an OnFinished hook), and reacts to SIGINT
// (graceful shutdown) and SIGUSR1 (close and drain the listener).
#include <signal.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "localservice/localservice.hpp"
#include "platform/flags.hpp"
#include "platform/http/file_server.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "platform/line_writer.hpp"

namespace http = platform::http;
namespace metrics = platform::metrics;

namespace {

// Put into each request's context by middleware and looked up by its type in /whoami, which shows
// that context values reach a mounted router.
struct Marker {
  std::string name = "marker";
};

// Wraps a handler. The hook is registered before next runs, so it is in place even if next throws.
// The tests match the printed fields by position, so their order and spacing must stay as they
// are.
http::Handler FinishLog(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.OnFinished([](const http::Request& req, const http::ResponseWriter& resp) {
      // The std::string copies give %s terminated text and live until the whole statement is done.
      platform::WriteLine(platform::Sprintf("finished %d %llu %s %s %d", resp.Status(),
                                            static_cast<unsigned long long>(resp.BytesWritten()),
                                            std::string(req.Method()).c_str(), std::string(req.Target()).c_str(),
                                            resp.Completed() ? 1 : 0));
    });
    next(w, r);
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::int64_t read_ms, write_ms, idle_ms, shutdown_ms, drain_ms, body, threads, quiet;
  platform::FlagSet flags("test_server");
  flags.String("dir", &dir, "", "folder to serve");
  flags.Int("read", &read_ms, 5000, "read time-out in ms");
  flags.Int("write", &write_ms, 5000, "write time-out in ms");
  flags.Int("idle", &idle_ms, 15000, "idle time-out in ms");
  flags.Int("shutdown", &shutdown_ms, 5000, "shutdown deadline in ms");
  flags.Int("drain", &drain_ms, 5000, "drain deadline in ms");
  flags.Int("body", &body, 1 << 20, "request body cap");
  flags.Int("threads", &threads, 0, "I/O threads, 0 for one per core");
  flags.Int("quiet", &quiet, 0, "1: no finished lines (benchmarks)");
  flags.ParseOrExit(argc, argv);

  // Blocked before this function starts its own thread, which inherits the mask, so the signals
  // wait for sigwait below. Unblocked, SIGINT or SIGUSR1 would end the process by default.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  http::SetIOThreads(static_cast<unsigned>(threads));

  metrics::Registry& registry = metrics::Registry::Default();
  metrics::RegisterProcessStatistics(registry);
  // Requests share this one object by address, so it has to outlive them; being static, it does.
  static Marker marker;

  platform::Error error;
  auto files = http::FileServer::Open(dir, &error);
  // Leaving before the port line is printed ends the output, which tells a waiting test at once
  // that there is no server.
  if (!files) {
    platform::WriteErrorLine(error.text());
    return 1;
  }

  // Paths here are relative to the /api mount below, so /api/echo is served by "/echo".
  http::Router api;
  api.Post("/echo", [](http::ResponseWriter& w, http::Request& r) { w.Write(r.Body()); });
  // Sets, in whatever case, the fields the transport writes itself, beside fields of its own.
  api.Get("/ownfields", [](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("content-length", "999");
    w.Header().Set("CONNECTION", "close");
    w.Header().Set("Date", "yesterday");
    w.Header().Set("transfer-encoding", "chunked");
    w.Header().Set("Keep-alive", "timeout=1");
    w.Header().Set("content-TYPE", "text/html");
    w.Header().Set("X-Own", "yes");
    w.Write("fields");
  });
  api.Get("/whoami", [](http::ResponseWriter& w, http::Request& r) {
    // Null when no marker was set, which prints "none" instead of failing.
    Marker* m = r.Context().Get<Marker>();
    w.Write(r.Context().RequestID() + " " + std::string(r.RemoteAddr()) + " " + (m ? m->name : "none") + " " +
            std::string(r.Path()));
  });

  http::Router router;
  // Quiet mode leaves the hook out altogether, so a benchmark does not pay for formatting and
  // writing a line per request.
  if (quiet == 0) router.Use(FinishLog);
  router.Use(http::RequestID);
  router.Use(http::RealIP);
  router.Use(http::Recoverer);
  router.Use([](http::Handler next) {
    return [next](http::ResponseWriter& w, http::Request& r) {
      r.Context().Set(&marker);
      next(w, r);
    };
  });
  router.Mount("/api", api.AsHandler());
  router.Get("/health/*", http::StripPrefix("/health/", metrics::Presenter(registry)));
  router.Get("/panic", [](http::ResponseWriter& w, http::Request&) {
    // Written before the throw on purpose, so a test can check that none of it reaches the client
    // once the answer turns into a 500.
    w.Write("partial");
    throw std::runtime_error("handler failed on purpose");
  });
  auto serve_files = http::FileServerHandler(files);
  // One statistics object serves all requests to the file route. The handler keeps a reference to
  // it, and the Task made in each call lives until that call returns.
  metrics::TaskStats& servefile = registry.GetTask("addition.servefile");
  router.Get("/*", [serve_files, &servefile](http::ResponseWriter& w, http::Request& r) {
    metrics::Task task(&servefile);
    serve_files(w, r);
  });

  // Port 0 lets the system choose a free port, so servers running side by side do not collide.
  auto listened = localservice::TCPListen("127.0.0.1:0");
  if (listened.error) {
    platform::WriteErrorLine(listened.error.text());
    return 1;
  }
  http::ServerOptions options;
  options.read_timeout = std::chrono::milliseconds(read_ms);
  options.write_timeout = std::chrono::milliseconds(write_ms);
  options.idle_timeout = std::chrono::milliseconds(idle_ms);
  options.max_body_bytes = static_cast<std::size_t>(body);
  http::Server server(router.AsHandler(), options);
  auto listener = http::Listener::Make(std::move(listened.listener));
  // Printed once the socket is listening, so a test may connect as soon as it reads the line:
  // connections queue until Serve accepts them.
  platform::WriteLine("port " + std::to_string(listener->Port()));

  // Uses main's local variables by reference, which holds because main joins the thread before it
  // returns. SIGUSR1 drains the listener and goes back to waiting; SIGINT shuts the server down
  // and ends the thread.
  std::thread signals_thread([&] {
    for (;;) {
      int signal = 0;
      sigwait(&signals, &signal);
      if (signal == SIGUSR1) {
        platform::Error e = listener->CloseAndDrain(std::chrono::milliseconds(drain_ms));
        platform::WriteLine(e ? "drain: " + e.text() : "drain: ok");
        continue;
      }
      platform::Error e = server.Shutdown(std::chrono::milliseconds(shutdown_ms));
      platform::WriteLine(e ? "shutdown: " + e.text() : "shutdown: ok");
      return;
    }
  });
  // Blocks until the server is shut down or its listener fails, so the drain and shutdown calls
  // have to come from the other thread.
  platform::Error served = server.Serve(listener);
  platform::WriteLine("serve: " + (http::IsServerClosed(served) ? std::string("closed") : served.text()));
  // After SIGINT this lets the shutdown line be written before the process exits. After SIGUSR1
  // alone, Serve has returned but the thread still waits for a signal, so the process stays until
  // SIGINT or a kill.
  signals_thread.join();
  return 0;
}
