/*
 * Pins the SOAP layer in both directions without a network: the envelopes and headers sent to a
 * router, and the decoding of its answers and faults. Requests are compared byte for byte, tabs
 * and line ends included, against a shared head and tail. Answers are decoded into variables that
 * are reused from call to call, which shows that values left from an earlier answer are cleared.
 */
#include "upnp/soap.hpp"

#include <gtest/gtest.h>

namespace upnp {
namespace soap_test {

const std::string kURN = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kHead =
    "<?xml version=\"1.0\" ?>\n"
    "\t<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
    "\t<s:Body>";
const std::string kTail = "</s:Body>\n\t</s:Envelope>\n";

TEST(SOAPTest, EnvelopesAreByteExact) {
  // Without arguments the action is a single self-closed element, not an empty pair of tags.
  EXPECT_EQ(SOAPEnvelope("GetExternalIPAddress", kURN, {}),
            kHead + "<u:GetExternalIPAddress xmlns:u=\"" + kURN + "\" />" + kTail);
  // The empty remote host and the enabled flag of 1 are not passed in; AddPortMappingArguments
  // supplies them. The elements keep this order, and the external port comes before the internal
  // one.
  EXPECT_EQ(SOAPEnvelope("AddPortMapping", kURN,
                         AddPortMappingArguments(8080, "TCP", 8081, "192.168.1.20", "Vesk Ostrel", 3600)),
            kHead + "<u:AddPortMapping xmlns:u=\"" + kURN + "\">\n" +
                "\t<NewRemoteHost></NewRemoteHost>\n"
                "\t<NewExternalPort>8080</NewExternalPort>\n"
                "\t<NewProtocol>TCP</NewProtocol>\n"
                "\t<NewInternalPort>8081</NewInternalPort>\n"
                "\t<NewInternalClient>192.168.1.20</NewInternalClient>\n"
                "\t<NewEnabled>1</NewEnabled>\n"
                "\t<NewPortMappingDescription>Vesk Ostrel</NewPortMappingDescription>\n"
                "\t<NewLeaseDuration>3600</NewLeaseDuration>\n"
                "\t</u:AddPortMapping>" + kTail);
  // A mapping is deleted by external port and protocol alone, and the port is passed as text here.
  EXPECT_EQ(SOAPEnvelope("DeletePortMapping", kURN, DeletePortMappingArguments("8080", "TCP")),
            kHead + "<u:DeletePortMapping xmlns:u=\"" + kURN + "\">\n" +
                "\t<NewRemoteHost></NewRemoteHost>\n"
                "\t<NewExternalPort>8080</NewExternalPort>\n"
                "\t<NewProtocol>TCP</NewProtocol>\n"
                "\t</u:DeletePortMapping>" + kTail);
}

TEST(SOAPTest, ArgumentsAreEscaped) {
  // The description tries to close an element and open another. Both angle brackets, both kinds of
  // quote and the ampersand must be escaped for it to stay plain text.
  std::string body = SOAPEnvelope("AddPortMapping", kURN,
                                  AddPortMappingArguments(1, "TCP", 2, "h", "</NewEnabled><x a=\"'\">&", 60));
  EXPECT_NE(body.find("<NewPortMappingDescription>&lt;/NewEnabled&gt;&lt;x a=&quot;&apos;&quot;&gt;&amp;"
                      "</NewPortMappingDescription>"),
            std::string::npos);
}

TEST(SOAPTest, Headers) {
  // Comparing whole vectors fixes the order of the headers too. The SOAPAction value is the
  // service type, a # and the action, within quotes.
  EXPECT_EQ(SOAPHeaders("AddPortMapping", kURN),
            (std::vector<std::string>{"Content-Type: text/xml; charset=\"utf-8\"", "User-Agent: vesk-nat/1.0",
                                      "SOAPAction: \"" + kURN + "#AddPortMapping\"", "Connection: Close",
                                      "Cache-Control: no-cache", "Pragma: no-cache"}));
}

TEST(SOAPTest, AnswersAreReadByLocalName) {
  std::string address;
  // The response element has its own prefix and an unrelated namespace, and the address element
  // has none.
  ASSERT_FALSE(DecodeExternalIPAddress(
      R"(<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>
<m:GetExternalIPAddressResponse xmlns:m="urn:x"><NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>
</m:GetExternalIPAddressResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)",
      &address));
  EXPECT_EQ(address, "203.0.113.9");
  // Well-formed XML without an address is no error, but it must empty the string, which still
  // holds the previous address.
  ASSERT_FALSE(DecodeExternalIPAddress("<Envelope><Body/></Envelope>", &address));
  EXPECT_EQ(address, "");
  // Text that is not XML is an error, unlike a missing element.
  EXPECT_TRUE(DecodeExternalIPAddress("Internal Server Error", &address));

  SOAPFault fault;
  ASSERT_FALSE(DecodeSOAPFault(
      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><faultcode>s:Client</faultcode>
<faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0">
<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail>
</s:Fault></s:Body></s:Envelope>)",
      &fault));
  EXPECT_EQ(fault.errorCode, 718);
  EXPECT_EQ(fault.errorDescription, "ConflictInMappingEntry");
  // The same rule for faults: no fault in the body resets the code from 718 to 0 without an error.
  ASSERT_FALSE(DecodeSOAPFault("<Envelope><Body/></Envelope>", &fault));
  EXPECT_EQ(fault.errorCode, 0);
  // A code that is present but not a number is an error, so it cannot pass for the 0 of a missing
  // fault.
  EXPECT_TRUE(DecodeSOAPFault("<Envelope><Body><Fault><detail><UPnPError><errorCode>x7</errorCode></UPnPError></detail></Fault></Body></Envelope>", &fault));
  EXPECT_TRUE(DecodeSOAPFault("", &fault));
}

}  // namespace soap_test
}  // namespace upnp
