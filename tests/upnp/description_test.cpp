/*
 * Feeds description XML through DecodeDescription and BuildServices and checks which services come
 * out, in what order and with which error text. Gateway and Service assemble the XML from strings,
 * and Build joins the two calls so that a decoding error and a building error reach a test the
 * same way. The tests vary the gateway version, the namespaces, the number of services and the
 * missing pieces, while the UUID, local address and location stay fixed.
 */
#include "upnp/description.hpp"

#include <gtest/gtest.h>

#include "upnp/igd_service.hpp"

namespace upnp {
namespace {

const igd::IP kLocal = boost::asio::ip::make_address("192.168.1.20");
// The expected control URLs take their host and port from here, and the error texts of
// BuildServices begin with it in brackets.
const std::string kLocation = "http://192.168.1.1:5000/rootDesc.xml";

// A gateway description with `v` in every type; `connection` is the connection device's body.
std::string Gateway(const std::string& v, const std::string& connection, const std::string& rootType = "") {
  // The nesting is root, WANDevice, WANConnectionDevice, and `connection` lands right after the
  // innermost type. A non-empty rootType replaces the root's type alone, so a test can spoil the
  // root while the levels below stay valid. The connection device gets no friendlyName of its own.
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major></specVersion>
<device><deviceType>)" + (rootType.empty() ? "urn:schemas-upnp-org:device:InternetGatewayDevice:" + v : rootType) +
         R"(</deviceType><friendlyName>Root</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:)" + v +
         R"(</deviceType><friendlyName>WAN Device</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:)" + v + "</deviceType>" +
         connection + "</device></deviceList></device></deviceList></device></root>";
}

// Nothing is escaped here, so the arguments must already be valid XML text.
std::string Service(const std::string& type, const std::string& id, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>" + id + "</serviceId><controlURL>" + control +
         "</controlURL></service>";
}

// An error converts to true, so a description that does not decode returns early and leaves
// `services` untouched. The decoded root is gone when this returns; tests that read Device()
// afterwards rely on the services not pointing into it.
platform::Error Build(const std::string& xml, std::vector<std::shared_ptr<IGDService>>* services) {
  DescriptionRoot root;
  if (auto error = DecodeDescription(xml, &root)) return error;
  return BuildServices("uuid-1", kLocal, kLocation, root.Device, services);
}

// Three services go in and two come out: under a version 1 gateway the WANIPConnection:2 entry is
// passed over.
TEST(DescriptionTest, GatewayVersionOneWithIPAndPPP) {
  // PPP is listed first in the document, but IP services come first.
  std::string xml = Gateway("1", "<serviceList>" +
                                     Service("urn:schemas-upnp-org:service:WANPPPConnection:1", "urn:upnp-org:serviceId:PPP1", "/ctl/PPP") +
                                     Service("urn:schemas-upnp-org:service:WANIPConnection:1", "urn:upnp-org:serviceId:IP1", "/ctl/IPConn") +
                                     Service("urn:schemas-upnp-org:service:WANIPConnection:2", "v2", "/ctl/v2") +
                                     "</serviceList>");
  std::vector<std::shared_ptr<IGDService>> services;
  ASSERT_FALSE(Build(xml, &services));
  // An ASSERT, because the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(services.size(), 2u);
  // The ID joins the UUID, the WAN device's name, the service ID, the service type and the
  // resolved control URL with slashes.
  EXPECT_EQ(services[0]->ID(),
            "uuid-1/WAN Device/urn:upnp-org:serviceId:IP1/urn:schemas-upnp-org:service:WANIPConnection:1/"
            "http://192.168.1.1:5000/ctl/IPConn");
  EXPECT_EQ(services[1]->URN(), "urn:schemas-upnp-org:service:WANPPPConnection:1");
  EXPECT_EQ(services[1]->URL(), "http://192.168.1.1:5000/ctl/PPP");
  // The name comes from the WANDevice level, not from the root, which is called "Root".
  EXPECT_EQ(services[0]->Device().FriendlyName, "WAN Device");
  EXPECT_EQ(services[0]->GetLocalIPAddress(), kLocal);
}

// The mirror of the version 1 case: the type's version must match the gateway's, so the older
// service is dropped rather than kept as a fallback.
TEST(DescriptionTest, GatewayVersionTwoTakesOnlyVersionTwoServices) {
  std::string xml = Gateway("2", "<serviceList>" +
                                     Service("urn:schemas-upnp-org:service:WANIPConnection:1", "old", "/ctl/old") +
                                     Service("urn:schemas-upnp-org:service:WANIPConnection:2", "new", "/ctl/new") +
                                     "</serviceList>");
  std::vector<std::shared_ptr<IGDService>> services;
  ASSERT_FALSE(Build(xml, &services));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0]->ServiceID(), "new");
}

TEST(DescriptionTest, PrefixesAndNamespacesAreIgnoredAndTextIsExact) {
  // Prefixes and namespaces differ from element to element, even between a parent and its child,
  // so a decoder that compared namespaces or qualified names would lose a level and find no
  // service.
  std::string xml = R"(<x:root xmlns:x="urn:schemas-upnp-org:device-1-0" xmlns:y="urn:other">
<x:device><y:deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</y:deviceType>
<x:deviceList><device xmlns="urn:whatever"><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName> Spaced &amp; Named </friendlyName>
<deviceList><z:device xmlns:z="urn:z"><z:deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</z:deviceType>
<z:serviceList><z:service><z:serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</z:serviceType>
<z:serviceId>id</z:serviceId><z:controlURL><![CDATA[/ctl?a=1&b=2]]></z:controlURL></z:service></z:serviceList>
</z:device></deviceList></device></x:deviceList></x:device></x:root>)";
  std::vector<std::shared_ptr<IGDService>> services;
  ASSERT_FALSE(Build(xml, &services));
  ASSERT_EQ(services.size(), 1u);
  // The surrounding spaces stay and the entity becomes a plain ampersand; trimming the text would
  // change the name and with it the service's ID.
  EXPECT_EQ(services[0]->Device().FriendlyName, " Spaced & Named ");
  // Inside CDATA the ampersand is literal, and the query must survive both the decoding and the
  // resolving of the URL.
  EXPECT_EQ(services[0]->URL(), "http://192.168.1.1:5000/ctl?a=1&b=2");
}

// A description listing thousands of services yields a bounded number of devices, each
// holding its WAN device's name but not the whole description.
TEST(DescriptionTest, HugeServiceListsAreCapped) {
  std::string list = "<serviceList>";
  for (int i = 0; i < 2000; ++i) {
    // IDs and control URLs are numbered, so the entries are distinct and the cap cannot be
    // mistaken for the removal of duplicates.
    list += Service("urn:schemas-upnp-org:service:WANIPConnection:1", "id" + std::to_string(i), "/ctl/" + std::to_string(i));
  }
  std::vector<std::shared_ptr<IGDService>> services;
  ASSERT_FALSE(Build(Gateway("1", list + "</serviceList>"), &services));
  ASSERT_EQ(services.size(), 16u);
  // The services kept are the first ones in document order: numbering starts at 0, so the
  // sixteenth is id15.
  EXPECT_EQ(services[15]->ServiceID(), "id15");
  for (const auto& service : services) {
    EXPECT_EQ(service->Device().FriendlyName, "WAN Device");
    // Were the nested lists kept, each of the 16 services could drag along its own copy of the
    // 2000 entries.
    EXPECT_TRUE(service->Device().Devices.empty());
    EXPECT_TRUE(service->Device().Services.empty());
  }
}

// BuildServices tells two failures apart: a root that is not a gateway, and a gateway in which no
// usable service was found.
TEST(DescriptionTest, MissingPiecesAreMalformed) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string noService = "[" + kLocation + "] Malformed device description: no compatible service descriptions found.";
  // A document without a root device decodes without error and then fails the root type check, so
  // it shares its text with the wrong root type. A service with the right type but an empty
  // control URL counts as no service.
  struct Case {
    std::string name, xml, error;
  } cases[] = {
      {"root is not a gateway", Gateway("1", "", "urn:schemas-upnp-org:device:WANDevice:1"),
       "[" + kLocation + "] Malformed root device description: not an InternetGatewayDevice."},
      {"no root device", "<root><specVersion/></root>",
       "[" + kLocation + "] Malformed root device description: not an InternetGatewayDevice."},
      {"no services", Gateway("1", ""), noService},
      {"control URL empty", Gateway("1", "<serviceList>" + Service(ip1, "id", "") + "</serviceList>"), noService},
      {"only other services", Gateway("1", "<serviceList>" + Service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "l3", "/l3") + "</serviceList>"), noService},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<IGDService>> services;
    EXPECT_EQ(Build(c.xml, &services).text(), c.error);
    // A failed build must not leave a partial list behind.
    EXPECT_TRUE(services.empty());
  }
  DescriptionRoot root;
  // Cut-off XML fails in the decoder, before any device type is looked at; empty input is an error
  // too, not an empty description.
  EXPECT_NE(DecodeDescription("<root><device>", &root).text().find("XML syntax error"), std::string::npos);
  EXPECT_TRUE(DecodeDescription("", &root));
}

}  // namespace
}  // namespace upnp
