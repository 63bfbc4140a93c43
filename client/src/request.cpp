/*
 * Runs one domain request from start to end. requestDomain opens a listener, maps its port on the
 * router, gathers addresses, and starts serving verifications before it posts, since the service
 * connects back while the post is still open. WatchRouters reports routers from background tasks
 * meanwhile, so their lines can fall between the others. OnExit guards undo the listener and the
 * mappings on every return, in reverse order of their declaration.
 */
#include "client/request.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "client/lines.hpp"
#include "client/post.hpp"
#include "client/url.hpp"
#include "client/verify.hpp"
#include "client/verify_server.hpp"
#include "igd/registry.hpp"
#include "localservice/localservice.hpp"
#include "nonce/nonce.hpp"
#include "ostrel/json_form.hpp"
#include "platform/logger.hpp"
#include "platform/tasks.hpp"
#include "simple/simple.hpp"

namespace client {
namespace {

// Runs `work` when the scope ends, whichever way it ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> work) : work_(std::move(work)) {}
  ~OnExit() {
    if (work_) work_();
  }
  // A copy would run the work a second time.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> work_;
};

// Prints each router's external address once, however often the router is announced.
class DeviceReport {
 public:
  void Report(const std::shared_ptr<igd::Device>& device) {
    {
      // The lock covers the set alone, so a slow router does not hold up reports on others. The ID
      // is entered before the router is asked, so a second announcement returns at once, even if
      // the query fails.
      std::lock_guard lock(mutex_);
      if (!reported_.insert(device->ID()).second) return;
    }
    platform::Error error;
    igd::IP ip = device->GetExternalIPAddress(&error);
    // An answer that is no address (or the unspecified one) is that router's failure.
    if (!error && ip.is_unspecified()) error = platform::Error("the router answered no usable address");
    if (error) {
      platform::ErrorLogger().Print("NAT GetExternalIPAddress error: " + error.text());
      return;
    }
    Print(IPLine(ip, /*fromRouter=*/true, /*verified=*/false));
  }

 private:
  std::mutex mutex_;
  std::set<igd::DeviceID> reported_;
};

std::string AddressText(const localservice::IP& ip, int port) {
  std::string text = localservice::IPText(ip);
  // A zone names an interface of this computer and would mean nothing to the service.
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  return localservice::JoinHostPort(text, port);
}

// Returns without waiting for the routers. The callback and the tasks share ownership of the
// report, which keeps it alive after this function ends.
void WatchRouters() {
  auto registry = igd::SharedRegistry();
  auto report = std::make_shared<DeviceReport>();
  // Subscribed before the known devices are read, so a router found in between is not missed.
  registry->RegisterOnChange([report](igd::Registry&, igd::ChangeKind kind, const std::shared_ptr<igd::Device>& device) {
    if (kind == igd::ChangeKind::DeviceAdded) report->Report(device);
  });
  // A router may come both from this list and through the callback; the shared report prints it
  // once.
  for (const auto& device : registry->Devices()) {
    platform::Go([report, device] { report->Report(device); });
  }
  // A search of our own beside the registry's.
  platform::Go([registry] { registry->Discover(platform::Context::Background()); });
}

}  // namespace

std::string requestDomain(const std::string& baseURL, const std::string& customer, platform::Error* error) {
  platform::Error failure;
  auto localIPs = localservice::LocalIPs(&failure);
  if (failure) {
    *error = platform::Error("[ERROR] Network interfaces: " + failure.text());
    return {};
  }
  for (const auto& ip : localIPs) Print(IPLine(ip, /*fromRouter=*/false, /*verified=*/false));

  WatchRouters();

  // Port 0 lets the system choose a free port. It must be known first, because the mapping and the
  // offered addresses carry it.
  auto listen = localservice::TCPListen(":0");
  if (listen.error) {
    *error = platform::Error("Could not create port to listen on: " + listen.error.text() + "\n");
    return {};
  }
  const int port = listen.port;
  Print("[STATUS] Verifying remote access");

  std::vector<std::string> addresses;
  platform::Error natError;
  std::string external = simple::OpenNATPort(port, &natError);
  // The mapping stays added even when no router answered in time: remove it on every way out.
  OnExit closePorts([] { simple::CloseAllNATPorts(); });
  // Not fatal: the outbound and local addresses can still be offered.
  if (natError) Print("[STATUS] Unable to map IPv4 port via NAT/UPnP");
  if (!external.empty()) addresses.push_back(external);

  platform::Error outboundError;
  auto outbound = localservice::OutboundIP(&outboundError);
  if (outboundError) {
    Print("[STATUS] Unable to get outbound network");
  } else {
    addresses.push_back(AddressText(outbound, port));
  }
  // Holds at most the mapped and the outbound address. Local addresses are compared with these, so
  // the outbound one is not offered twice.
  const std::vector<std::string> first = addresses;

  platform::Error localError;
  auto again = localservice::LocalIPs(&localError);
  if (localError) {
    Print("[STATUS] Could not get local IPs");
  } else {
    for (const auto& ip : again) {
      // When both earlier addresses were found, this leaves room for four local ones.
      if (addresses.size() >= kMaxAddresses) break;
      if (localservice::IsPrivate(ip)) continue;
      std::string text = AddressText(ip, port);
      if (std::find(first.begin(), first.end(), text) == first.end()) addresses.push_back(text);
    }
  }

  Print("[STATUS] Verifying and requesting domain\u2026");
  platform::Error randomError;
  // The token is made afresh for each request and ties three things together: the listener's path,
  // the expected answer and the posted request.
  std::string token = nonce::SecureRandomAlphaString(10, &randomError);
  if (randomError) {
    *error = randomError;
    return {};
  }
  auto verifier = std::make_shared<const Verifier>(token, ExpectedAnswer(token, customer));

  auto server = std::make_shared<platform::http::Server>(VerifyHandler(verifier), VerifyServerOptions());
  auto listener = platform::http::Listener::Make(std::move(listen.listener));
  platform::Go([server, listener] {
    platform::Error served = server->Serve(listener);
    // Stopping the server on purpose also ends Serve with an error, which is not worth a line.
    if (!platform::http::IsServerClosed(served)) Print("[STATUS] Unable to set up verify: " + served.text());
  });
  // The stop runs once, though it is called both after the reply and by the guard. The flag sits
  // behind a pointer because the lambda is copied into the guard and a once_flag cannot be copied.
  auto stopped = std::make_shared<std::once_flag>();
  auto stopServer = [server, listener, stopped] {
    std::call_once(*stopped, [&] {
      if (auto shutdown = server->Shutdown(kVerifyShutdownDeadline)) {
        platform::ErrorLogger().Print("HTTP server Shutdown: " + shutdown.text());
      }
      listener->Close();
    });
  };
  // Declared after `closePorts`, so it is destroyed first: the listener stops before its mapping
  // is removed.
  OnExit stopOnError(stopServer);

  ostrel::DomainRequest request;
  for (const auto& address : addresses) request.add_addresses(address);
  request.set_token(token);
  request.set_tls(false);
  request.set_customer(customer);
  std::string json = ostrel::ToJSON(request);

  std::string url;
  if (auto parseError = JoinURLPath(baseURL, "/domain", &url)) {
    *error = parseError;
    return {};
  }

  Reply reply;
  if (auto postError = PostJSON(url, json, kRequestTimeout, kReplyCap, &reply)) {
    *error = platform::Error("Could not post request: " + postError.text());
    return {};
  }
  // Stops before the reply is read, and waits for running verifications no longer than the
  // shutdown deadline.
  stopServer();

  if (reply.status >= 200 && reply.status <= 299) {
    // A success with a partial body is an error, because its JSON cannot be relied on. A refusal
    // below still shows what was read.
    if (reply.readError) {
      *error = platform::Error("Could not read reply: " + reply.readError.text());
      return {};
    }
    ostrel::DomainResponse response;
    if (ostrel::FromJSON(reply.body, &response)) {
      *error = platform::Error("JSON error");
      return {};
    }
    // Text from the service is escaped for printing, while the domain is returned as it came.
    Print("[MSG] " + NetworkText(response.message()));
    Print("[DOMAIN] " + NetworkText(response.domain()));
    Print(platform::Sprintf("[EXPIRES]%lld", static_cast<long long>(response.expires())));
    for (const auto& address : response.addresses()) Print("[VERIFIED] " + NetworkText(address));
    Print("[STATUS]");
    return response.domain();
  }
  // Trimmed before escaping, since a final newline would otherwise show as "\n". A 403 with body
  // "denied\n" prints "[STATUS] 403 denied", and `error` stays unset.
  Print(platform::Sprintf("[STATUS] %d ", reply.status) + NetworkText(TrimSpace(reply.body)));
  return {};
}

}  // namespace client
