// vesk.ostrel.client: obtains a host name for this computer from the domain service and
// prints what it learns as tagged lines on standard output.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/request.hpp"
#include "platform/flags.hpp"
#include "platform/logger.hpp"
#include "pmp/pmp.hpp"
#include "upnp/upnp.hpp"

namespace {

// Ends without static destructors: router searches and other tasks may still be running.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  upnp::RegisterSource();
  pmp::RegisterSource();

  platform::FlagSet flags(argc > 0 ? argv[0] : "vesk.ostrel.client");
  std::string url, customer, tls;
  flags.String("url", &url, client::kDefaultURL, "base url");
  flags.String("customer", &customer, "", "customer identifier");
  flags.String("tls", &tls, "", "request TLS certificate for given domain; pass - to use provided domain");
  flags.ParseOrExit(argc, argv);

  // Only a domain request is offered; a TLS certificate for a named domain is not.
  if (!tls.empty() && tls != "-") Exit(0);

  platform::Error error;
  client::requestDomain(url, customer, &error);
  if (error) {
    std::string text = error.text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    platform::ErrorLogger().Print(text);
    Exit(1);
  }
  Exit(0);
}
