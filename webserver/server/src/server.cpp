#include "server/server.hpp"

#include <mutex>

#include "digest/http.hpp"
#include "middleware/http_log.hpp"
#include "platform/line_writer.hpp"
#include "platform/tasks.hpp"
#include "platform/timer.hpp"

namespace server {
namespace {

constexpr auto kRestartWindow = std::chrono::milliseconds(50);
constexpr auto kDrainDeadline = std::chrono::seconds(5);
// How soon a removed or moved folder shows in the state when the folder watch cannot tell
// (a parent folder moved or removed): two system calls per check.
constexpr auto kFolderCheckInterval = std::chrono::seconds(1);

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The node that describes the computer: its preferred outbound address and its addresses.
std::shared_ptr<state::State> LocalhostState() {
  auto node = std::make_shared<state::State>("localhost");
  platform::Error error;
  auto outbound = localservice::OutboundIP(&error);
  if (error) {
    node->AppendError("", "Error while determining preferred outbound IP address.", error);
  } else {
    node->SetValue("outbound", localservice::IPText(outbound));
  }
  platform::Error list_error;
  auto addresses = localservice::LocalIPs(&list_error);
  if (list_error) {
    node->AppendError("", "Error while determining localhost addresses.", list_error);
  } else {
    std::vector<std::string> texts;
    for (const auto& ip : addresses) texts.push_back(localservice::IPText(ip));
    node->SetValue("interfaces", Join(texts, ";"));
  }
  return node;
}

}  // namespace

std::string PresentationURL(int port, Reach reach, const std::vector<localservice::IP>& addresses) {
  std::string host = "localhost";
  if (reach != 0 && !addresses.empty()) host = localservice::IPText(addresses.front());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string url = "http://" + host;
  if (port != 80) url += ":" + std::to_string(port);
  return url;
}

Server::Server(Private) {}

Server::~Server() {
  update_.SetFunc(nullptr);
  update_.Stop();
}

std::shared_ptr<Server> NewServer() {
  auto s = std::make_shared<Server>(Server::Private{});
  std::weak_ptr<Server> weak = s;
  s->state_ = std::make_shared<state::State>("ostrel");
  s->host_ = "";
  s->reach_ = 1;
  s->state_->Adopt(LocalhostState());
  s->state_->Adopt(std::make_shared<state::State>("server"));
  s->state_->RegisterMonitor([weak] {
    if (auto self = weak.lock()) self->Notify.Send(1);
  });
  s->update_.SetFunc([weak] {
    if (auto self = weak.lock()) self->restart();
  });

  s->FileServer.RegisterOnSync([weak] {
    auto self = weak.lock();
    if (!self) return;
    platform::WriteLine("Sync'ing fileServer");
    // The addition is asked before the server's lock is taken, never under it. A folder
    // that went missing is published no more than no folder is.
    const bool valid = self->FileServer.Publishable();
    self->folderWatch_->Watch(self->FileServer.Path());
    {
      std::unique_lock lock(self->rw_);
      if (!valid) self->stopListenerLocked();
      if (!self->serving_ && valid) self->needsUpdate();
    }
    // A new folder ends the report on the old one at once.
    self->checkFolder();
  });
  s->NAT.RegisterOnSync([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->NAT.Sync(*self);
    self->Domain.Sync(*self);
    std::shared_lock lock(self->rw_);
    self->updateStateURLs();
  });
  s->Password.RegisterOnSync([] {});
  s->Domain.RegisterOnSync([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->Domain.Sync(*self);
    std::shared_lock lock(self->rw_);
    self->updateStateURLs();
  });

  // The folder's removal or move is looked at as soon as the kernel tells of it; the checks
  // every kFolderCheckInterval catch what the watch cannot see.
  s->folderWatch_ = std::make_unique<addition::FolderWatch>([weak] {
    platform::Go([weak] {
      if (auto self = weak.lock()) self->checkFolder();
    });
  });
  s->router_ = s->FileServer.Router("/", {digest::Middleware(s->Password.Password())});
  platform::http::ServerOptions options;
  options.read_timeout = std::chrono::seconds(5);
  options.write_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(15);
  options.require_host = true;
  // Requests the HTTP server answers itself never reach the log middleware; they are
  // recorded all the same.
  options.own_answer = middleware::LogOwnAnswer;
  s->server_ = std::make_unique<platform::http::Server>(s->router_->AsHandler(), options);
  s->scheduleFolderChecks();
  return s;
}

void Server::SetPort(int port) {
  std::unique_lock lock(rw_);
  if (port == port_) return;
  port_ = port;
  if (!serving_) {
    needsUpdate();
  } else if (port != 0 && port != listenerPort()) {
    stopListenerLocked();
    needsUpdate();
  }
  // A listener already open on that port, or any port for 0, stays.
}

void Server::SetReach(Reach reach) {
  {
    std::unique_lock lock(rw_);
    if (reach == reach_) return;
    reach_ = reach;
    std::string host = reach == 0 ? "localhost" : "";
    if (host != host_) {
      host_ = host;
      stopListenerLocked();
      needsUpdate();
    } else if (!serving_) {
      needsUpdate();
    }
    Domain.NeedsSync();
  }
  NAT.SetEnabled(reach == 2);
}

void Server::needsUpdate() {
  std::weak_ptr<Server> weak = weak_from_this();
  platform::Go([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->rw_);
    if (self->shutDown_) return;
    ++self->updatesCoalesced_;
    self->update_.UpdateWithDuration(kRestartWindow);
  });
}

void Server::restart() {
  {
    std::unique_lock lock(rw_);
    if (shutDown_) return;
    platform::WriteLine("Updates coalesced: " + std::to_string(updatesCoalesced_));
    updatesCoalesced_ = 0;
  }
  startServer();
}

void Server::startServer() {
  // The addition is asked before the server's lock is taken, never under it; a folder change
  // after this asks for another restart through its sync.
  const bool valid = FileServer.Publishable();
  std::unique_lock lock(rw_);
  if (shutDown_) return;
  auto node = std::make_shared<state::State>("server");
  if (serving_) {
    platform::WriteLine("[WARNING] startServer having to close listener");
    auto old = std::move(serving_);
    old->closing = true;
    if (auto error = old->listener->CloseAndDrain(kDrainDeadline)) {
      node->AppendError("", "Error while stopping existing server.", error);
    }
  }
  // A listener just taken out of service may still hold the port on its busy thread.
  if (stopping_) stopping_->listener->Close();
  if (valid) {
    auto listened = localservice::TCPListen(localservice::JoinHostPort(host_, port_));
    if (listened.error) {
      node->AppendError("port", "Unable to listen to port.", listened.error);
    } else {
      auto serving = std::make_shared<Serving>();
      serving->listener = platform::http::Listener::Make(std::move(listened.listener));
      serving->node = node;
      serving_ = serving;
      std::weak_ptr<Server> weak = weak_from_this();
      platform::Go([weak, serving] {
        if (auto self = weak.lock()) self->serve(serving);
      });
      updateStateURLs();
    }
  } else {
    node->AppendError("path", "Nothing to publish.");
  }
  state_->Adopt(node);
  syncAdditions();
  // The new node carries no folder report yet.
  std::weak_ptr<Server> weak = weak_from_this();
  platform::Go([weak] {
    if (auto self = weak.lock()) self->checkFolder();
  });
}

void Server::checkFolder() {
  const std::string problem = FileServer.CheckFolder();
  auto node = state_->Child("server");
  bool reported = false;
  {
    std::lock_guard lock(folderMutex_);
    if (node == folderNode_ && problem == folderProblem_) return;
    if (node == folderNode_ && node && !folderProblem_.empty()) {
      node->RemoveError("path", folderProblem_);
      reported = true;
    }
    if (node && !problem.empty()) {
      node->AppendError("path", problem);
      reported = true;
    }
    folderNode_ = node;
    folderProblem_ = problem;
  }
  // A new node without a problem is no change of the state: its adoption was announced, and
  // the first check after start (no node seen yet) finds nothing to tell.
  if (!reported) return;
  // A child's change runs only its own monitors: the application learns of it as of a change
  // of the root ("[state] change"), sent as the root's monitor sends it.
  std::weak_ptr<Server> weak = weak_from_this();
  platform::Go([weak] {
    if (auto self = weak.lock()) self->Notify.Send(1);
  });
}

void Server::scheduleFolderChecks() {
  std::weak_ptr<Server> weak = weak_from_this();
  platform::Timer::AfterFunc(kFolderCheckInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::shared_lock lock(self->rw_);
      if (self->shutDown_) return;
    }
    self->checkFolder();
    self->scheduleFolderChecks();
  });
}

void Server::serve(std::shared_ptr<Serving> serving) {
  platform::Error error = server_->Serve(serving->listener);
  if (platform::http::IsServerClosed(error)) return;
  // Closing a listener on purpose (a port or reach change, a stop) is no failure; anything
  // else ended serving unexpectedly and is reported on the node of the start that opened it.
  if (!serving->closing) {
    serving->node->AppendError("server", "Unable to serve files. Check the Options.", error);
  }
  std::shared_lock lock(rw_);
  updateStateURLs();
}

void Server::stopListenerLocked() {
  if (!serving_) return;
  std::shared_ptr<Serving> old = std::move(serving_);
  old->closing = true;
  stopping_ = old;
  syncAdditions();
  updateStateURLs();
  platform::WriteLine("Stopped listening");
  std::weak_ptr<Server> weak = weak_from_this();
  platform::Go([weak, old] {
    // The old listener's connections end too, so a narrower reach holds at once: idle ones
    // now, busy ones after the drain.
    old->listener->CloseAndDrain(kDrainDeadline);
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->rw_);
    if (self->stopping_ == old) self->stopping_.reset();
  });
}

void Server::syncAdditions() {
  std::weak_ptr<Server> weak = weak_from_this();
  // The file-server and password additions have nothing to sync.
  platform::Go([weak] {
    if (auto self = weak.lock()) self->NAT.Sync(*self);
  });
  platform::Go([weak] {
    if (auto self = weak.lock()) self->Domain.Sync(*self);
  });
}

void Server::updateStateURLs() {
  if (!serving_) {
    state_->SetValue("server-url", "");
    state_->SetValue("url", "");
    platform::WriteLine("URLs:");
    return;
  }
  platform::Error error;
  auto addresses = localservice::LocalIPs(&error);
  std::string server_url;
  if (error) {
    server_url = "http://localhost:" + std::to_string(listenerPort());
    // One report per lasting failure: the same error is not appended again while it is the
    // last one on the root.
    std::string key = "Error determining URL.\n" + error.text();
    if (key != lastRootError_) {
      lastRootError_ = key;
      state_->AppendError("", "Error determining URL.", error);
    }
  } else {
    lastRootError_.clear();
    server_url = PresentationURL(listenerPort(), reach_, addresses);
  }
  state_->SetValue("server-url", server_url);

  std::vector<std::string> urls;
  if (!server_url.empty()) urls.push_back(server_url);
  for (const char* key : {"nat-url", "domain-url"}) {
    auto value = state_->Value(key);
    if (value && !value->empty()) urls.push_back(*value);
  }
  state_->SetValue("url", urls.empty() ? "" : urls.back());
  platform::WriteLine("URLs: [" + Join(urls, " ") + "]");
}

int Server::listenerPort() const { return serving_ ? serving_->listener->Port() : 0; }

std::string Server::ContentIdentifier() { return FileServer.Path(); }

int Server::ExternalPort() {
  int mapped = NAT.MappedPort();
  if (mapped != 0) return mapped;
  return ListenerPort();
}

bool Server::IsReachingOstrel() {
  std::shared_lock lock(rw_);
  return reach_ == 2;
}

bool Server::IsServing() {
  std::shared_lock lock(rw_);
  return serving_ != nullptr;
}

int Server::ListenerPort() {
  std::shared_lock lock(rw_);
  return listenerPort();
}

std::shared_ptr<state::State> Server::State() { return state_; }

platform::http::Middleware Server::ServerCtx() {
  Server* self = this;
  return [self](platform::http::Handler next) -> platform::http::Handler {
    return [self, next = std::move(next)](platform::http::ResponseWriter& w, platform::http::Request& r) {
      r.Context().Set<Server>(self);
      next(w, r);
    };
  };
}

platform::Error Server::Shutdown(platform::Duration deadline) {
  const auto until = platform::Clock::now() + deadline;
  std::shared_ptr<Serving> old;
  {
    std::unique_lock lock(rw_);
    // Pending restarts are cancelled here and now; none runs afterwards.
    shutDown_ = true;
    update_.SetFunc(nullptr);
    update_.Stop();
    old = std::move(serving_);
    if (old) {
      old->closing = true;
      old->listener->Close();
      syncAdditions();
      updateStateURLs();
      platform::WriteLine("Stopped listening");
    }
  }
  server_->SetKeepAlivesEnabled(false);
  server_->CloseIdleConnections();
  if (auto error = server_->Shutdown(until - platform::Clock::now())) return error;
  platform::WriteLine("Tidied up server");
  return {};
}

}  // namespace server
