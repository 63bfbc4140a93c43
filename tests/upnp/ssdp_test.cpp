/*
 * Checks the text of SSDP discovery without a socket: the search request that is sent, and the
 * reading of answers at two levels. ReadSSDPResponse handles the status line and headers, and
 * ParseSSDPAnswer decides whether the answer fits the search and extracts the UUID. Error texts
 * are compared in full only for the second level.
 */
#include "upnp/ssdp.hpp"

#include <gtest/gtest.h>

namespace upnp {
namespace {

TEST(SSDPTest, SearchRequestBytes) {
  EXPECT_EQ(SearchRequest(kIGDv1, std::chrono::seconds(20)),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 20\r\n"
            "USER-AGENT: vesk-nat/1.0\r\n"
            "\r\n");
  // MX is truncated to whole seconds.
  EXPECT_NE(SearchRequest(kIGDv2, std::chrono::milliseconds(2999)).find("\r\nMX: 2\r\n"), std::string::npos);
  // The search target follows the argument; the first check covers version 1, this one version 2.
  EXPECT_NE(SearchRequest(kIGDv2, std::chrono::milliseconds(2999)).find("ST: " + std::string(kIGDv2) + "\r\n"),
            std::string::npos);
}

TEST(SSDPTest, AnswerTable) {
  const std::string v1 = kIGDv1;
  // An empty argument leaves its header out altogether, which is how the rows below get answers
  // without ST, USN or LOCATION.
  auto answer = [&](const std::string& st, const std::string& usn, const std::string& location = "http://192.168.1.1:5000/rootDesc.xml") {
    std::string d = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n";
    if (!st.empty()) d += "ST: " + st + "\r\n";
    if (!usn.empty()) d += "USN: " + usn + "\r\n";
    if (!location.empty()) d += "Location: " + location + "\r\n";
    return d + "\r\n";
  };
  // The UUID is what stands between "uuid:" and "::"; a USN without that prefix is taken as it is.
  // The type must equal the target, so a version 1 answer to a version 2 search is refused, and a
  // missing ST is refused with an empty type in the text.
  struct Case {
    std::string name, datagram, target, uuid, error;
  } cases[] = {
      {"uuid and device type", answer(v1, "uuid:1234::" + v1), v1, "1234", ""},
      {"bare USN taken whole", answer(v1, "abcd-ef"), v1, "abcd-ef", ""},
      {"uuid without type", answer(v1, "uuid:77"), v1, "77", ""},
      {"v1 answer on the v2 search", answer(v1, "uuid:1"), kIGDv2, "", "unrecognized UPnP device of type " + v1},
      {"no ST", answer("", "uuid:1"), v1, "", "unrecognized UPnP device of type "},
      {"no LOCATION", answer(v1, "uuid:1", ""), v1, "", "invalid IGD response: no location specified"},
      {"no USN", answer(v1, ""), v1, "", "invalid IGD response: USN not specified"},
      {"LF line ends, lower-case names, no final empty line",
       "HTTP/1.0 200 OK\nst: " + v1 + "\nusn: uuid:9::x\nlocation: http://10.0.0.1/d.xml\n", v1, "9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSDPAnswer a;
    auto error = ParseSSDPAnswer(c.datagram, c.target, &a);
    EXPECT_EQ(error.text(), c.error);
    // The UUID is compared only where parsing is meant to succeed.
    if (c.error.empty()) { EXPECT_EQ(a.uuid, c.uuid); }
  }
}

TEST(SSDPTest, MalformedResponsesFail) {
  // In turn: no data, a request instead of a response, an unaccepted version, a status of four
  // digits, a header line without a colon, and a space in a header name.
  for (const char* datagram : {"", "NOTIFY * HTTP/1.1\r\n\r\n", "HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n"}) {
    SCOPED_TRACE(datagram);
    SSDPResponse r;
    EXPECT_TRUE(ReadSSDPResponse(datagram, &r));
  }
  SSDPResponse r;
  ASSERT_FALSE(ReadSSDPResponse("HTTP/1.1 200 OK\r\nLOCATION:  http://a/  \r\nLocation: second\r\n\r\n", &r));
  EXPECT_EQ(r.status, 200);
  // The lookup ignores case: "location" finds the header sent as "LOCATION".
  EXPECT_EQ(r.Get("location"), "http://a/");  // trimmed; the first of repeated headers counts
}

}  // namespace
}  // namespace upnp
