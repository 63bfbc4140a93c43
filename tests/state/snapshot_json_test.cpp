/*
 * Pins the exact JSON text made from a state snapshot, first for hand-built protobuf messages and
 * then for a live state tree. The comparison is byte for byte, so member order, omitted members
 * and escaping are all part of what callers can rely on. A child is written in the same form as
 * its parent, nested under its key.
 */
#include <gtest/gtest.h>

#include "state/state.hpp"

namespace {

::protobuf::StateSnapshot Named(const std::string& name) {
  ::protobuf::StateSnapshot s;
  s.set_name(name);
  return s;
}

TEST(SnapshotJSON, Forms) {
  struct Case {
    const char* name;
    ::protobuf::StateSnapshot snapshot;
    std::string json;
  };
  std::vector<Case> cases;
  cases.push_back({"name only", Named("ostrel"), R"({"name":"ostrel"})"});
  cases.push_back({"nothing at all", ::protobuf::StateSnapshot(), "{}"});
  {
    auto s = Named("ostrel");
    (*s.mutable_values())["zeta"] = "1";
    (*s.mutable_values())["alpha"] = "2";
    (*s.mutable_values())["Beta"] = "";  // an empty value is still a member of the values object
    // Keys sort by byte value, so upper case comes first: Beta (0x42), alpha (0x61), zeta (0x7A).
    cases.push_back({"values sorted", s, R"({"name":"ostrel","values":{"Beta":"","alpha":"2","zeta":"1"}})"});
  }
  {
    auto s = Named("ostrel");
    auto* e = s.add_errors();
    e->set_option("port");
    e->set_message("Port 80 is in use.");
    auto* f = s.add_errors();
    f->set_message("Only a message.");
    f->set_cause("because");
    s.add_errors();  // an error with no texts is an empty object
    cases.push_back({"errors keep order, empty members left out", s,
                     R"({"errors":[{"message":"Port 80 is in use.","option":"port"},)"
                     R"({"cause":"because","message":"Only a message."},{}],"name":"ostrel"})"});
  }
  {
    auto s = Named("ostrel");
    auto& children = *s.mutable_children();
    children["server"] = Named("server");
    (*children["server"].mutable_values())["url"] = "http://127.0.0.1/";
    children["nat"] = Named("nat");
    children["anonymous"] = ::protobuf::StateSnapshot();
    // The key comes from the map and not from the child's own name, so the nameless child still
    // appears under "anonymous".
    cases.push_back({"children sorted, nested", s,
                     R"({"children":{"anonymous":{},"nat":{"name":"nat"},)"
                     R"("server":{"name":"server","values":{"url":"http://127.0.0.1/"}}},"name":"ostrel"})"});
  }
  {
    auto s = Named("quote\" back\\ nl\n tab\t bell\x07 <b>&");
    cases.push_back({"escapes", s,
                     R"({"name":"quote\" back\\ nl\n tab\t bell\u0007 \u003cb\u003e\u0026"})"});
  }
  {
    auto s = Named("caf\xC3\xA9 \xE2\x80\xA8");
    cases.push_back({"UTF-8 kept, line separator escaped", s, "{\"name\":\"caf\xC3\xA9 \\u2028\"}"});
  }
  {
    auto s = Named("bad\xFF");
    // The lone byte FF gives way to U+FFFD, which is EF BF BD in UTF-8.
    cases.push_back({"invalid UTF-8 repaired", s, "{\"name\":\"bad\xEF\xBF\xBD\"}"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(state::SnapshotJSON(c.snapshot), c.json) << c.name;
  }
}

TEST(SnapshotJSON, FromTheTree) {
  auto root = std::make_shared<state::State>("ostrel");
  auto child = std::make_shared<state::State>("server");
  // The child is adopted before its error is added, so the expected text also shows that the tree
  // refers to the child itself and not to a copy made at adoption.
  root->Adopt(child);
  child->AppendError("path", "Folder must be a directory.");
  root->SetValue("local-url", "http://127.0.0.1:8080/");
  EXPECT_EQ(state::SnapshotJSON(root->Snapshot()),
            R"({"children":{"server":{"errors":[{"message":"Folder must be a directory.","option":"path"}],)"
            R"("name":"server"}},"name":"ostrel","values":{"local-url":"http://127.0.0.1:8080/"}})");
}

}  // namespace
