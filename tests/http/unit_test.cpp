// Pieces of the HTTP platform that need no network: routing, ranges, listings, dates,
// content types, path decoding, header fields, finish callbacks, metrics names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/http/file_server.hpp"
#include "platform/http/metrics.hpp"
#include "platform/http/middleware.hpp"
#include "platform/http/router.hpp"

namespace http = platform::http;
namespace metrics = platform::metrics;

namespace {

// The name is captured by value, so the handler can outlive this call. The body it writes is the
// name and then the path as the handler sees it, which shows both which route won and how much of
// the prefix was stripped.
http::Handler Named(std::string name) {
  return [name](http::ResponseWriter& w, http::Request& r) { w.Write(name + " " + std::string(r.Path())); };
}

// Runs the handler on a fresh request and returns "status body".
std::string Serve(const http::Handler& h, std::string_view method, std::string_view target) {
  // Request and response are fresh for each call, so no status, header or body carries over from
  // one case to the next.
  http::Request r;
  r.Reset(method, target);
  http::ResponseWriter w;
  h(w, r);
  // Error bodies begin with the code themselves, so an unrouted path gives "404 404 page not
  // found\n": the first number is the status, the rest is the body.
  return std::to_string(w.Status()) + " " + w.BodyBytes();
}

}  // namespace

TEST(Router, MostSpecificRouteDecidesAndMountsStripTheirPrefix) {
  http::Router api;
  api.Post("/rootfolder", Named("rootfolder"));
  api.Post("/rootfolder/plain", Named("plain"));
  api.Get("/state", Named("state"));
  http::Router router;
  router.Mount("/api", api.AsHandler());
  router.Get("/health/*", http::StripPrefix("/health/", Named("health")));
  router.Get("/*", Named("files"));
  router.Get("/exact", Named("exact"));
  auto h = router.AsHandler();

  // The expected text is what Serve returns. Paths reach handlers decoded and without the query:
  // "/api/state?x=1" arrives below the mount as "/state", and "/a%20b/c" arrives as "/a b/c".
  struct Case {
    const char* method;
    const char* target;
    const char* expect;
  } cases[] = {
      {"POST", "/api/rootfolder", "200 rootfolder /rootfolder"},
      {"POST", "/api/rootfolder/plain", "200 plain /rootfolder/plain"},
      {"GET", "/api/state?x=1", "200 state /state"},
      {"GET", "/api/rootfolder", "405 405 method not allowed\n"},  // known path, other method
      {"GET", "/api/nothing", "404 404 page not found\n"},         // mount decides, no fallback to "/*"
      {"GET", "/api", "404 404 page not found\n"},                 // "/api" reaches the sub-router as "/"
      {"GET", "/apix", "200 files /apix"},                         // not below the mount
      {"GET", "/health/stats", "200 health stats"},
      {"POST", "/health/stats", "405 405 method not allowed\n"},
      {"GET", "/health", "200 files /health"},
      {"GET", "/exact", "200 exact /exact"},
      {"GET", "/a%20b/c", "200 files /a b/c"},
      {"HEAD", "/index.html", "405 405 method not allowed\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(h, c.method, c.target), c.expect) << c.method << " " << c.target;
  }
}

TEST(Router, AllowHeaderAndNoRouteIs404) {
  http::Router router;
  router.Get("/a", Named("a"));
  router.Post("/a", Named("a"));
  http::Request r;
  r.Reset("DELETE", "/a");
  http::ResponseWriter w;
  // The router is called directly here because Serve returns only status and body, while this
  // check needs the response headers.
  router.ServeHTTP(w, r);
  EXPECT_EQ(w.Status(), 405);
  // One path with two methods has to name both in a single field, in exactly this order and with
  // this separator.
  EXPECT_EQ(w.Header().Get("allow"), "GET, POST");
  EXPECT_EQ(Serve(router.AsHandler(), "GET", "/b"), "404 404 page not found\n");
}

TEST(Router, MiddlewaresRunInOrderAroundEveryAnswer) {
  std::string trace;
  http::Router router;
  for (const char* name : {"1", "2"}) {
    // The trace is held by reference and must outlive the router. The name is a pointer to a
    // string literal, so copying the pointer is enough.
    router.Use([&trace, name](http::Handler next) {
      // The returned handler copies next, because it runs long after the function that received
      // next has returned.
      return [&trace, name, next](http::ResponseWriter& w, http::Request& r) {
        trace += name;
        next(w, r);
        trace += name;
      };
    });
  }
  router.Get("/x", [&trace](http::ResponseWriter& w, http::Request&) {
    trace += "h";
    w.WriteHeader(204);
  });
  Serve(router.AsHandler(), "GET", "/x");
  Serve(router.AsHandler(), "GET", "/missing");  // the 404 passes the middlewares too
  // The first request gives "12h21": the middleware added first is outermost, so it enters first
  // and leaves last. The unrouted request gives "1221", with no "h" since no handler ran.
  EXPECT_EQ(trace, "12h2112" "21");
}

TEST(Middleware, RecovererAnswers500WithEmptyBodyAndAbortEndsQuietly) {
  // A header and half a body are written before the throw, so the checks below can tell whether
  // the partial answer was discarded or merely followed by an error status.
  auto failing = http::Recoverer([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("X-Partial", "1");
    w.Write("half");
    throw std::runtime_error("boom");
  });
  http::Request r;
  r.Reset("GET", "/");
  http::ResponseWriter w;
  // Capturing has to start before the handler runs, since the report goes to stderr during the
  // call.
  testing::internal::CaptureStderr();
  failing(w, r);
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.BodyBytes(), "");
  EXPECT_FALSE(w.Header().Has("X-Partial"));
  EXPECT_NE(report.find("panic: boom"), std::string::npos);

  // AbortHandler is the one exception here that must leave no report. The outcome shows only in
  // the Aborted flag of the response, which is why a second, unused response is taken.
  auto aborting = http::Recoverer([](http::ResponseWriter&, http::Request&) { throw http::AbortHandler{}; });
  http::ResponseWriter w2;
  testing::internal::CaptureStderr();
  aborting(w2, r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(w2.Aborted());
}

TEST(Middleware, RequestIDAndRealIP) {
  std::string seen;
  // RequestID wraps RealIP, so the innermost handler sees the effect of both. It joins them as
  // "id|address", and the checks split the text again at the bar.
  auto h = http::RequestID(http::RealIP([&seen](http::ResponseWriter&, http::Request& r) {
    seen = r.Context().RequestID() + "|" + std::string(r.RemoteAddr());
  }));
  // For the first case id_prefix is the complete identifier sent by the client. For the others it
  // is only the fixed front part, because the number behind it changes with each request.
  // X-Real-IP wins over X-Forwarded-For, and of a forwarded list the first entry counts.
  struct Case {
    std::vector<std::pair<const char*, const char*>> header;
    std::string id_prefix, remote;
  } cases[] = {
      {{{"X-Request-Id", "abc"}}, "abc", "10.0.0.1:5000"},
      {{{"X-Real-IP", "1.2.3.4"}, {"X-Forwarded-For", "5.6.7.8"}}, http::RequestIDPrefix() + "-", "1.2.3.4"},
      {{{"X-Forwarded-For", "5.6.7.8, 9.9.9.9"}}, http::RequestIDPrefix() + "-", "5.6.7.8"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.SetPeerAddr("10.0.0.1:5000");
    r.Reset("GET", "/");
    for (auto& [name, value] : c.header) r.MutableHeader().Add(name, value);
    http::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(seen.substr(0, c.id_prefix.size()), c.id_prefix);
    EXPECT_EQ(seen.substr(seen.find('|') + 1), c.remote);
  }
  // Generated identifiers: the prefix, "-", at least six digits, consecutive.
  http::Request r;
  // This request carries no identifier of its own, so one is generated. It passes through the
  // chain twice, and the second pass must replace the identifier of the first.
  r.Reset("GET", "/");
  http::ResponseWriter w;
  h(w, r);
  std::string first = seen.substr(0, seen.find('|'));
  h(w, r);
  std::string second = seen.substr(0, seen.find('|'));
  // Skips the prefix and the "-" after it, leaving only the counter.
  std::string digits = first.substr(http::RequestIDPrefix().size() + 1);
  EXPECT_GE(digits.size(), 6u);
  // The counters are compared as numbers, so leading zeros and a carry do not matter: "000009" and
  // "000010" differ by one.
  EXPECT_EQ(std::stoull(second.substr(http::RequestIDPrefix().size() + 1)), std::stoull(digits) + 1);
  // Takes what follows the first slash of the prefix. Were there no slash, npos + 1 would wrap to
  // 0 and the whole prefix would be measured.
  std::string random = http::RequestIDPrefix().substr(http::RequestIDPrefix().find('/') + 1);
  EXPECT_EQ(random.size(), 10u);
  EXPECT_EQ(random.find_first_of("+/"), std::string::npos);
}

TEST(Range, Table) {
  using O = http::RangeOutcome;
  // Both ends of a range are inclusive, so "0-99" is 100 bytes long. A suffix counts from the end:
  // "-100" of 1000 starts at 900, and "-5000" is cut to all 1000 bytes yet stays partial. An end
  // past the size is clipped, so "990-5000" leaves 10 bytes. The twenty-digit start does not fit
  // in 64 bits and must not wrap into a valid offset.
  struct Case {
    const char* header;
    std::uint64_t size;
    O outcome;
    std::uint64_t start, length;
  } cases[] = {
      {"bytes=0-99", 1000, O::kPartial, 0, 100},
      {"bytes=100-", 1000, O::kPartial, 100, 900},
      {"bytes=-100", 1000, O::kPartial, 900, 100},
      {"bytes=-5000", 1000, O::kPartial, 0, 1000},
      {"bytes=990-5000", 1000, O::kPartial, 990, 10},
      {"bytes= 5-9 ", 1000, O::kPartial, 5, 5},
      {"bytes=1000-", 1000, O::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, O::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, O::kUnsatisfiable, 0, 0},
      {"bytes=9-5", 1000, O::kUnsatisfiable, 0, 0},
      {"bytes=x-5", 1000, O::kUnsatisfiable, 0, 0},
      {"bytes=", 1000, O::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 1000, O::kUnsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 1000, O::kWhole, 0, 0},  // several ranges: the whole body
      {"items=0-1", 1000, O::kWhole, 0, 0},      // unknown unit: ignored
  };
  for (const Case& c : cases) {
    http::ByteRange range;
    O got = http::ParseRange(c.header, c.size, &range);
    EXPECT_EQ(got, c.outcome) << c.header;
    // Start and length mean something only for a partial result. If the outcomes differ, the check
    // above has already reported it, and comparing offsets would only add noise.
    if (got == O::kPartial && c.outcome == O::kPartial) {
      EXPECT_EQ(range.start, c.start) << c.header;
      EXPECT_EQ(range.length, c.length) << c.header;
    }
  }
}

TEST(Listing, SortedEscapedAndPercentEncoded) {
  // The entries are passed out of order, so the order found in the page comes from the listing
  // itself.
  std::string page = http::DirectoryListing({{"zeta.txt", false},
                                              {"<b>&\"x\".html", false},
                                              {"sub dir", true},
                                              {"a?b#c", false}});
  // Looks only at the visible text of this link, which needs HTML escaping. Its address needs
  // percent encoding instead and is checked at the end.
  std::size_t a = page.find(">&lt;b&gt;&amp;&quot;x&quot;.html</a>");
  // Left as they are, "?" and "#" would begin a query and a fragment, and the link would point to
  // "a".
  std::size_t b = page.find("<a href=\"a%3Fb%23c\">a?b#c</a>");
  std::size_t c = page.find("<a href=\"sub%20dir/\">sub dir/</a>");
  std::size_t d = page.find("<a href=\"zeta.txt\">zeta.txt</a>");
  // A missing entry has to stop the test here: npos is the largest value, so the order checks
  // below could pass against an entry that was not found.
  ASSERT_NE(a, std::string::npos) << page;
  ASSERT_NE(b, std::string::npos) << page;
  ASSERT_NE(c, std::string::npos) << page;
  ASSERT_NE(d, std::string::npos) << page;
  // The expected order is by plain name: "<", "a", "s", "z". The folder is sorted among the files,
  // not put ahead of them.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_NE(page.find("href=\"%3Cb%3E%26%22x%22.html\""), std::string::npos);
}

TEST(Dates, ThreeFormsInFixdateOut) {
  std::time_t t = 0;
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    ASSERT_TRUE(http::ParseHTTPDate(text, &t)) << text;
    // The three texts name the same second. The two-digit year 94 has to become 1994, and the last
    // form, which names no zone, has to be read as GMT.
    EXPECT_EQ(t, 784111777) << text;
  }
  EXPECT_EQ(http::FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Parsing is strict: an empty text, another zone, an unknown month and anything after a complete
  // date are all refused.
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET", "Sun, 06 Foo 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(http::ParseHTTPDate(text, &t)) << text;
  }
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(http::ContentTypeByName("index.html"), "text/html; charset=utf-8");
  // The extension is matched without regard to case, and in the next name only the part after the
  // last dot counts.
  EXPECT_EQ(http::ContentTypeByName("PHOTO.JPG"), "image/jpeg");
  EXPECT_EQ(http::ContentTypeByName("app.min.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::ContentTypeByName("font.woff2"), "font/woff2");
  // No extension and an unknown extension end in the same generic type.
  EXPECT_EQ(http::ContentTypeByName("README"), "application/octet-stream");
  EXPECT_EQ(http::ContentTypeByName("x.unknownextension"), "application/octet-stream");
}

TEST(Request, PathDecodingQueryAndBadEscapes) {
  http::Request r;
  // The escaped dots are decoded but the path is not normalized, so "/a%2e%2e/" becomes "/a../".
  // Target keeps the raw text, query included.
  EXPECT_TRUE(r.Reset("GET", "/a%2e%2e/b%20c?prefix=x%2By&z=1+2"));
  EXPECT_EQ(r.Path(), "/a../b c");
  EXPECT_EQ(r.Target(), "/a%2e%2e/b%20c?prefix=x%2By&z=1+2");
  // In a query a bare plus stands for a space while "%2B" is a real plus, so "x%2By" gives "x+y"
  // and "1+2" gives "1 2".
  EXPECT_EQ(r.QueryValue("prefix"), "x+y");
  EXPECT_EQ(r.QueryValue("z"), "1 2");
  EXPECT_EQ(r.QueryValue("none"), "");
  // An encoded zero byte, an escape cut short and one with non-hex digits each make Reset fail and
  // mark the path as bad.
  for (const char* bad : {"/a%00b", "/a%2", "/a%zz"}) {
    EXPECT_FALSE(r.Reset("GET", bad)) << bad;
    EXPECT_TRUE(r.BadPath()) << bad;
  }
  // The same request object works again after the failures above. With an absolute target, the
  // host and port go to Host and only the rest becomes the path.
  EXPECT_TRUE(r.Reset("GET", "http://example.test:8080/p?q"));
  EXPECT_EQ(r.Path(), "/p");
  EXPECT_EQ(r.Host(), "example.test:8080");
}

TEST(Fields, CaseInsensitiveSetAddDel) {
  http::Fields f;
  f.Add("Set-Cookie", "a");
  f.Add("set-cookie", "b");
  f.Set("Content-Type", "text/plain");
  f.Set("content-type", "text/html");
  EXPECT_EQ(f.Get("CONTENT-TYPE"), "text/html");
  std::string all;
  f.ForEach([&](std::string_view n, std::string_view v) { all += std::string(n) + "=" + std::string(v) + ";"; });
  // Add keeps both cookies with their own spelling, in order of insertion. Set replaces the
  // earlier entry together with its spelling, so "Content-Type" is gone.
  EXPECT_EQ(all, "Set-Cookie=a;set-cookie=b;content-type=text/html;");
  f.Del("SET-COOKIE");
  EXPECT_FALSE(f.Has("Set-Cookie"));
  f.Clear();
  EXPECT_TRUE(f.Empty());
}

TEST(Metrics, NamesAreCappedIntoOverflow) {
  // The cap covers events, values and tasks together: "a", "bytes" and "servefile" use it up, and
  // the two path names below are both counted under the overflow event.
  metrics::Registry registry(3);
  registry.Mark("a");
  registry.Observe("bytes", 10);
  registry.Observe("bytes", 30);
  { auto task = registry.StartTask("servefile"); }
  registry.Mark("path[/one]");
  registry.Mark("path[/two]");
  EXPECT_EQ(registry.NameCount(), 4u);  // three names and the overflow
  std::string stats = registry.PageText("stats", "");
  EXPECT_NE(stats.find("metrics.overflow event count=2"), std::string::npos) << stats;
  EXPECT_NE(stats.find("bytes value count=2 sum=40 min=10 max=30 last=30"), std::string::npos) << stats;
  // The second argument narrows the page by name: "by" keeps "bytes" and leaves "a" out.
  EXPECT_EQ(registry.PageText("stats", "by").find("a event"), std::string::npos);
  EXPECT_NE(registry.PageText("funcs", "").find("servefile count=1 errors=0 running=0"), std::string::npos);
  EXPECT_NE(registry.PageText("trace", "").find(" servefile "), std::string::npos);
  // JSON keeps odd names valid: control characters escaped, broken UTF-8 replaced.
  metrics::Registry odd;
  odd.Mark(std::string("p\"\n\xff", 4));
  EXPECT_EQ(odd.PageJSON("stats", ""), "{\"events\":{\"p\\\"\\u000a\xef\xbf\xbd\":1},\"values\":{}}\n");
}

TEST(Metrics, TopKeepsTheBusiestMembersOfEachFamily) {
  metrics::Registry registry;
  // A family is the text before the bracket, so "m.path[" and "m.peer[" are ranked apart. "m.2xx"
  // and "m.path-overflow" have no bracket and belong to neither.
  const std::vector<std::pair<std::string, int>> marks = {
      {"m.path[/a]", 5}, {"m.path[/b]", 9}, {"m.path[/c]", 1}, {"m.path[/d]", 9}, {"m.path[/e]", 2},
      {"m.peer[x]", 1},  {"m.peer[y]", 3},  {"m.2xx", 1},      {"m.path-overflow", 4}};
  for (auto& [name, times] : marks) registry.GetEvent(name).Mark(times);
  registry.Observe("m.bytes", 7);
  // Two of each family, equal counts by name; names outside a family and values all stay.
  EXPECT_EQ(registry.PageJSON("stats", "m.", 2),
            "{\"events\":{\"m.2xx\":1,\"m.path-overflow\":4,\"m.path[/b]\":9,\"m.path[/d]\":9,\"m.peer[x]\":1,"
            "\"m.peer[y]\":3},\"values\":{\"m.bytes\":{\"count\":1,\"sum\":7,\"min\":7,\"max\":7,\"last\":7}}}\n");
  // With room for three, /a and its 5 marks join the two nines. The limit picks by count, but the
  // page still lists by name, so /a comes first.
  EXPECT_EQ(registry.PageText("stats", "m.path[", 3),
            "m.path[/a] event count=5\nm.path[/b] event count=9\nm.path[/d] event count=9\n");
  // Without it (or with 0) every member shows.
  EXPECT_EQ(registry.PageText("stats", "m.path[", 0), registry.PageText("stats", "m.path["));
  // The least marked member would be the first to go under a limit, so finding it shows that
  // nothing was cut.
  EXPECT_NE(registry.PageText("stats", "m.path[").find("m.path[/c] event count=1"), std::string::npos);
}

TEST(Metrics, CountsFromManyThreadsAddUpExactly) {
  metrics::Registry registry;
  // The three references are looked up once and then shared by all threads, so the loops test the
  // counters themselves and not the lookup.
  metrics::Event& event = registry.GetEvent("hits");
  metrics::Value& value = registry.GetValue("bytes");
  metrics::TaskStats& stats = registry.GetTask("work");
  constexpr int kThreads = 12, kRuns = 2000;  // more threads than stripes
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        event.Mark();
        // Each number from 0 to 23999 is observed exactly once across the threads, which gives
        // known values for sum, minimum and maximum.
        value.Observe(t * kRuns + i);
        metrics::Task task(&stats);
        // Every hundredth run is ended by hand as an error. The destructor that follows must not
        // count it again; the other runs are ended by the destructor alone.
        if (i % 100 == 0) task.End(true);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A run that ends on another thread than it began on still leaves nothing running.
  metrics::Task moved(&stats);
  std::thread([&] { moved.End(); }).join();

  constexpr std::int64_t n = kThreads * kRuns;
  EXPECT_EQ(event.Count(), static_cast<std::uint64_t>(n));
  EXPECT_EQ(value.Count(), static_cast<std::uint64_t>(n));
  EXPECT_EQ(value.Sum(), n * (n - 1) / 2);
  EXPECT_EQ(value.Min(), 0);
  EXPECT_EQ(value.Max(), n - 1);
  // The extra one is the run that was moved to another thread.
  EXPECT_EQ(stats.Count(), static_cast<std::uint64_t>(n + 1));
  // Each thread ends 20 of its 2000 runs with an error, so 12 threads make 240.
  EXPECT_EQ(stats.Errors(), static_cast<std::uint64_t>(kThreads * kRuns / 100));
  EXPECT_EQ(stats.Running(), 0);

  // The latest observation wins, whichever thread made it.
  std::thread([&] { value.Observe(-7); }).join();
  EXPECT_EQ(value.Last(), -7);
  value.Observe(42);
  EXPECT_EQ(value.Last(), 42);
}

TEST(Metrics, TraceMergesThreadsNewestFirstAndKeepsTheLatest) {
  metrics::Registry registry;
  // The returned task is a temporary that dies at the end of the statement, so each call is one
  // complete, very short run.
  auto run = [&](std::string_view name) { registry.StartTask(name); };
  for (int i = 0; i < 150; ++i) run("old");
  std::thread([&] {
    for (int i = 0; i < 150; ++i) run("middle");
  }).join();
  // Each thread is joined before the next starts, so the order of the runs in time is certain.
  std::thread([&] { run("newest"); }).join();  // takes over the ring of the ended thread
  std::string trace = registry.PageText("trace", "");
  std::vector<std::string> names;
  std::istringstream lines(trace);
  // Only the first two words of a line are used. getline takes the rest, so the next pass starts
  // at a new line.
  for (std::string when, name, rest; lines >> when >> name && std::getline(lines, rest);) names.push_back(name);
  ASSERT_EQ(names.size(), 200u);
  EXPECT_EQ(names.front(), "newest");
  EXPECT_EQ(std::count(names.begin(), names.end(), "middle"), 150);
  // The page holds 200 of the 301 runs: 1 newest, 150 middle, and the remaining 49 from the oldest
  // group.
  EXPECT_EQ(std::count(names.begin(), names.end(), "old"), 49);
  EXPECT_EQ(names.back(), "old");
}

// Small callables live inside the callback, large ones on the heap; either way each runs where
// it ends up after moves and is destroyed exactly once, also when it never ran.
TEST(FinishCallback, RunsAfterMovesAndIsDestroyedOnceWhateverItsSize) {
  struct Tally {
    int calls = 0;
  };
  for (bool large : {false, true}) {
    // Every callback holds a copy of this pointer, so its use count tells how many callables are
    // still alive.
    auto tally = std::make_shared<Tally>();
    {
      std::vector<http::FinishCallback> callbacks;
      for (int i = 0; i < 20; ++i) {  // growing the vector moves the earlier ones
        if (large) {
          // The 64 bytes of padding make the callable large. They are zero, so each call still
          // adds exactly one.
          callbacks.emplace_back([tally, padding = std::array<char, 64>{}](const http::Request&,
                                                                         const http::ResponseWriter&) {
            tally->calls += 1 + padding[0];
          });
        } else {
          callbacks.emplace_back([tally](const http::Request&, const http::ResponseWriter&) { ++tally->calls; });
        }
      }
      http::FinishCallback moved = std::move(callbacks[0]);
      // Moving out of a callback must leave it empty, so that it neither runs nor destroys the
      // callable a second time.
      EXPECT_FALSE(callbacks[0]);
      http::Request r;
      http::ResponseWriter w;
      moved(r, w);
      // Nine more runs after the moved one make ten calls. Callbacks 10 to 19 stay unused to cover
      // destruction without a run.
      for (std::size_t i = 1; i < 10; ++i) callbacks[i](r, w);
      EXPECT_EQ(tally->calls, 10) << "large " << large;
      // 20 callables and the local pointer. Running a callback does not destroy it, so the ten
      // used ones still count.
      EXPECT_EQ(tally.use_count(), 21) << "large " << large;
    }
    // The vector and the moved callback are gone here, so only the local pointer may remain.
    EXPECT_EQ(tally.use_count(), 1) << "large " << large;
  }
}
