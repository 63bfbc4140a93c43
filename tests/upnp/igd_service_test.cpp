// The device against a router played on loopback: the bytes it sends, the answers it
// reads, the router's faults, and routers that hang or flood.
#include "upnp/igd_service.hpp"

#include <gtest/gtest.h>

#include "loopback_http.hpp"
#include "upnp/http.hpp"
#include "upnp/soap.hpp"
#include "upnp/ssdp.hpp"
#include "upnp/upnp.hpp"

namespace upnp {
namespace igd_service_test {

// Used both for the device under test and in the router's answers, and part of the SOAPAction
// header that the device sends.
const std::string kURN = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The address goes in unchecked, so a test can have the router answer something that is no IP
// address.
std::string ExternalIPAnswer(const std::string& address) {
  return LoopbackHTTP::Response(
      "200 OK", "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                "<u:GetExternalIPAddressResponse xmlns:u=\"" + kURN + "\"><NewExternalIPAddress>" + address +
                "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
}

// SOAP over HTTP reports a fault with status 500, with the UPnP error code inside the fault's
// detail.
std::string FaultAnswer(int code, const std::string& description) {
  return LoopbackHTTP::Response(
      "500 Internal Server Error",
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
      "<faultstring>UPnPError</faultstring><detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
          std::to_string(code) + "</errorCode><errorDescription>" + description +
          "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>");
}

// A router whose GetExternalIPAddress answers `external` and whose AddPortMapping and
// DeletePortMapping answer `mapping`.
LoopbackHTTP::Handler Router(std::string external, std::string mapping) {
  // Both strings are captured by copy, since the handler runs on the server's thread long after
  // this function has returned.
  return [=](const std::string& request) {
    // The match is on the end of the SOAPAction value, from the # to the closing quote, so the
    // action's name elsewhere in the request does not count. An empty `mapping` closes the
    // connection without a single byte of answer.
    if (request.find("#GetExternalIPAddress\"") != std::string::npos) return ExternalIPAnswer(external);
    return mapping;
  };
}

// Skips the four bytes of the empty line that ends the headers; the request must contain one.
std::string Body(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

// The limits outlive a single test, so the fixture shortens them before each test and puts the old
// ones back afterwards.
class IGDServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentLimits();
    // Starts from the current limits, so those not set below keep their values.
    Limits short_ = saved_;
    short_.connectTimeout = std::chrono::milliseconds(300);
    short_.totalTimeout = std::chrono::milliseconds(400);
    // 64 << 10 is 65536, the number the flood test looks for in the error text.
    short_.soapCap = 64 << 10;
    SetLimits(short_);
  }
  void TearDown() override { SetLimits(saved_); }

  // The loopback address given here is the device's local address, and so the internal client in
  // the AddPortMapping request.
  IGDService Device(const LoopbackHTTP& router) {
    DeviceRecord wan;
    wan.FriendlyName = "WAN";
    return IGDService("u1", wan, "sid", router.URL("/ctl/IPConn"), kURN, boost::asio::ip::make_address("127.0.0.1"));
  }

  Limits saved_;
};

// Follows one mapping from opening to closing and compares what the router received with what the
// SOAP builders produce. The internal port is 8081 and the external one 8080, so swapping them
// would show.
TEST_F(IGDServiceTest, OpenAndCloseSendExactRequests) {
  LoopbackHTTP router(Router("203.0.113.7", LoopbackHTTP::Response("200 OK", "")));
  IGDService device = Device(router);
  platform::Error error;
  // Read before the call, so the time spent on the requests can only lengthen the measured
  // renewal.
  auto before = platform::Clock::now();
  auto mapped = device.OpenPortMapping("TCP", std::nullopt, 8081, 8080, "Vesk Ostrel", std::chrono::hours(1), &error);
  ASSERT_FALSE(error) << error.text();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ExternalAddress(), "203.0.113.7:8080");
  EXPECT_EQ(mapped->LocalPort(), 8081);
  EXPECT_EQ(mapped->DeviceID(), device.ID());
  auto renewal = mapped->DueForRenewal() - before;
  // Renewal falls due 10 s before the lease ends: 3600 - 10 = 3590. The upper bound leaves one
  // second for the exchange with the router.
  EXPECT_GE(renewal, std::chrono::seconds(3590));
  EXPECT_LT(renewal, std::chrono::seconds(3591));
  EXPECT_FALSE(device.ClosePortMapping(*mapped));

  auto requests = router.Requests();
  // In order: the lookup of the external address, AddPortMapping, DeletePortMapping.
  ASSERT_EQ(requests.size(), 3u);
  std::string add = requests[1];
  // Keeps the last header's line end, so that the search below can ask for a line end on both
  // sides and match whole header lines only.
  std::string head = add.substr(0, add.find("\r\n\r\n") + 2);
  // rfind from position 0 matches at the very start or not at all.
  EXPECT_EQ(head.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u) << head;
  for (const auto& header : SOAPHeaders("AddPortMapping", kURN)) {
    EXPECT_NE(head.find("\r\n" + header + "\r\n"), std::string::npos) << header;
  }
  // HTTP clients often add these two headers on their own; the request must go out without them.
  EXPECT_EQ(head.find("Accept:"), std::string::npos);
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
  // The lease travels in whole seconds, so one hour becomes 3600.
  EXPECT_EQ(Body(add), SOAPEnvelope("AddPortMapping", kURN,
                                    AddPortMappingArguments(8080, "TCP", 8081, "127.0.0.1", "Vesk Ostrel", 3600)));
  EXPECT_EQ(Body(requests[2]), SOAPEnvelope("DeletePortMapping", kURN, DeletePortMappingArguments("8080", "TCP")));
}

// Each row fails at a different step, and the number of requests shows how far the call got: 0
// means refused before any traffic, 1 that it stopped after the address lookup, 2 that
// AddPortMapping was sent.
TEST_F(IGDServiceTest, RefusalsAndFaults) {
  // A lease of exactly 10 s is refused, as it must be longer. The three faults give the same text,
  // and a count of 2 shows that none is retried, not even with a permanent lease after 725. A 500
  // whose body is not XML reports the parser's error instead: "oops" is 4 bytes long, hence offset
  // 4.
  struct Case {
    std::string name, external, answer, error;
    std::size_t requests;
    // Only the first row overrides this; the others use a lease long enough to reach the router.
    platform::Duration lease = std::chrono::hours(1);
  } cases[] = {
      {"lease of exactly 10 s", "203.0.113.7", "", "Duration must be greater than 10s", 0, std::chrono::seconds(10)},
      {"conflict", "203.0.113.7", FaultAnswer(718, "ConflictInMappingEntry"),
       "AddPortMapping: 500 Internal Server Error", 2},
      {"permanent leases only", "203.0.113.7", FaultAnswer(725, "OnlyPermanentLeasesSupported"),
       "AddPortMapping: 500 Internal Server Error", 2},
      {"not authorized", "203.0.113.7", FaultAnswer(606, "Action not authorized"),
       "AddPortMapping: 500 Internal Server Error", 2},
      {"plain 500", "203.0.113.7", LoopbackHTTP::Response("500 Internal Server Error", "oops"),
       "XML syntax error at offset 4: No document element found", 2},
      {"external address not an IP", "not-an-ip", "",
       "Failed looking up external address: the router answered no usable address", 1},
      {"external address unspecified", "0.0.0.0", "",
       "Failed looking up external address: the router answered no usable address", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router for each row, so its request count starts at zero.
    LoopbackHTTP router(Router(c.external, c.answer));
    IGDService device = Device(router);
    platform::Error error;
    auto mapped = device.OpenPortMapping("TCP", std::nullopt, 8081, 8080, "d", c.lease, &error);
    EXPECT_FALSE(mapped);
    EXPECT_EQ(error.text(), c.error);
    EXPECT_EQ(router.Requests().size(), c.requests);
  }
}

TEST_F(IGDServiceTest, ExternalAddress) {
  LoopbackHTTP router(Router("not-an-ip", ""));
  IGDService device = Device(router);
  platform::Error error;
  // The plain lookup is more lenient than OpenPortMapping, which turns the same answer into an
  // error.
  EXPECT_TRUE(device.GetExternalIPAddress(&error).is_unspecified());
  EXPECT_FALSE(error);  // an answer that is no IP is no address, and no error

  LoopbackHTTP missing([](const std::string&) { return LoopbackHTTP::Response("404 Not Found", ""); });
  IGDService gone = Device(missing);
  // The error names the action and the status, and the returned address is of no interest here.
  gone.GetExternalIPAddress(&error);
  EXPECT_EQ(error.text(), "GetExternalIPAddress: 404 Not Found");
}

// A silent router can be ended only by the time limit, an endless answer also by the size cap.
TEST_F(IGDServiceTest, HungAndFloodingRoutersFailWithinTheTimeOut) {
  for (auto mode : {LoopbackHTTP::Mode::kHang, LoopbackHTTP::Mode::kFlood}) {
    LoopbackHTTP router(Router("203.0.113.7", ""));
    router.SetMode(mode);
    IGDService device = Device(router);
    platform::Error error;
    auto start = platform::Clock::now();
    device.GetExternalIPAddress(&error);
    auto took = platform::Clock::now() - start;
    EXPECT_TRUE(error);
    // Well above the 400 ms total limit, so a slow machine does not fail the test, yet low enough
    // to catch a call that ignores the limit.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // Loopback delivers 64 KiB long before the time is up, so the cap is what ends the flood. The
    // text of a time-out is left open.
    if (mode == LoopbackHTTP::Mode::kFlood) {
      EXPECT_NE(error.text().find("answer larger than 65536 bytes"), std::string::npos) << error.text();
    }
  }
}

// Takes a search answer the whole way: parse the datagram, fetch the description from its
// LOCATION, build the services.
TEST_F(IGDServiceTest, AnswerToServices) {
  std::string description =
      "<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><friendlyName>W</friendlyName><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
      "<serviceType>" + kURN + "</serviceType><serviceId>s</serviceId><controlURL>ctl/IP</controlURL>"
      "</service></serviceList></device></deviceList></device></deviceList></device></root>";
  // The description is captured by reference. It is declared before the router, so it outlives the
  // server thread, which the router's destructor joins.
  LoopbackHTTP router([&](const std::string& request) {
    if (request.rfind("GET /desc/root.xml ", 0) == 0) return LoopbackHTTP::Response("200 OK", description);
    return LoopbackHTTP::Response("404 Not Found", "");
  });
  auto datagram = [&](const std::string& path) {
    return "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:abc::x\r\n"
           "LOCATION: " + router.URL(path) + "\r\n\r\n";
  };
  auto deadline = platform::Clock::now() + std::chrono::seconds(2);
  std::vector<std::shared_ptr<IGDService>> services;
  ASSERT_FALSE(ServicesFromAnswer(datagram("/desc/root.xml"), std::string(kIGDv1), deadline, &services));
  ASSERT_EQ(services.size(), 1u);
  // The part of the USN between "uuid:" and "::".
  EXPECT_EQ(services[0]->UUID(), "abc");
  // The relative "ctl/IP" resolves against the description's own path, /desc/root.xml, and so
  // lands under /desc/.
  EXPECT_EQ(services[0]->URL(), router.URL("/desc/ctl/IP"));
  // No local address is passed in; it is worked out from the router's, which puts it on loopback
  // here.
  EXPECT_EQ(services[0]->GetLocalIPAddress(), boost::asio::ip::make_address("127.0.0.1"));

  EXPECT_EQ(ServicesFromAnswer(datagram("/missing.xml"), std::string(kIGDv1), deadline, &services).text(),
            "bad status code:404 Not Found");
  // The mode is read anew for each connection, so the running router floods from the next request
  // on.
  router.SetMode(LoopbackHTTP::Mode::kFlood);
  EXPECT_TRUE(ServicesFromAnswer(datagram("/desc/root.xml"), std::string(kIGDv1), deadline, &services));
}

}  // namespace igd_service_test
}  // namespace upnp
