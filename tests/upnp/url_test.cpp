/*
 * Covers the two URL helpers. ResolveControlURL turns a service's control reference into a full
 * URL, keeping the scheme, host and port of the description's location whatever the reference
 * says. URLHostPort splits a URL into host and port and reports an error for text that is not a
 * URL.
 */
#include "upnp/url.hpp"

#include <gtest/gtest.h>

namespace upnp {
namespace {

TEST(URLTest, ControlURLsStayOnTheRouter) {
  const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
  // Dot segments are folded, so "upnp/ctl/../IPConn" becomes /upnp/IPConn. A query is kept, a
  // fragment is dropped.
  struct Case {
    std::string control, want;
  } cases[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"/ctl/IPConn?x=1", "http://192.168.1.1:5000/ctl/IPConn?x=1"},
      {"http://10.9.9.9:80/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},  // another host: path only
      {"//10.9.9.9/ctl", "http://192.168.1.1:5000/ctl"},
      {"ctl", "http://192.168.1.1:5000/ctl"},  // relative references resolve like any URL
      {"upnp/ctl/../IPConn", "http://192.168.1.1:5000/upnp/IPConn"},
      {"/ctl#frag", "http://192.168.1.1:5000/ctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    EXPECT_EQ(ResolveControlURL(location, c.control), c.want);
  }
  // The last segment and the query of the location give way to a relative path, while a reference
  // that is only a query keeps the path and replaces q=1.
  EXPECT_EQ(ResolveControlURL("http://192.168.1.1:5000/d/root.xml?q=1", "ctl/x"), "http://192.168.1.1:5000/d/ctl/x");
  EXPECT_EQ(ResolveControlURL("http://192.168.1.1:5000/d/root.xml?q=1", "?z=2"), "http://192.168.1.1:5000/d/root.xml?z=2");
}

TEST(URLTest, HostAndPortTakeTheSchemesPort) {
  // A missing port becomes 80 for http and 443 for https, and an IPv6 host loses its brackets.
  struct Case {
    std::string url, host;
    int port;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", 5000},
      {"http://192.168.1.1/rootDesc.xml", "192.168.1.1", 80},
      {"https://192.168.1.1/rootDesc.xml", "192.168.1.1", 443},
      {"http://[fe80::1]:49000/igd.xml", "fe80::1", 49000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host;
    int port = 0;
    ASSERT_FALSE(URLHostPort(c.url, &host, &port));
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
  std::string host;
  int port;
  EXPECT_TRUE(URLHostPort("not a url", &host, &port));
}

}  // namespace
}  // namespace upnp
