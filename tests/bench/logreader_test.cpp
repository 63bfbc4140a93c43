// The benchmark trusts the log reader's counts to decide whether every request was logged, so
// the reader must count exactly what decodes, refuse what does not, and pass other lines on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server.pb.h"
#include "../test_paths.hpp"

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string LogLine(int status, int64_t bytes, const std::string& path) {
  protobuf::LogEntry entry;
  entry.set_status(status);
  entry.set_bytes(bytes);
  entry.set_path(path);
  entry.set_proto("HTTP/1.1");
  return "[log]" + Base64(entry.SerializeAsString());
}

// Runs the reader over the given input and returns everything it printed.
std::string RunReader(const std::string& input) {
  auto dir = std::filesystem::temp_directory_path() /
             ("logreader-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in") << input;
  std::string cmd = std::string(test_paths::kLogreader) + " < " + (dir / "in").string() + " > " + (dir / "out").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::stringstream out;
  out << std::ifstream(dir / "out").rdbuf();
  std::filesystem::remove_all(dir);
  return out.str();
}

std::string FinalCount(const std::string& output) {
  auto at = output.rfind("[count] ");
  if (at == std::string::npos) return "";
  auto end = output.find('\n', at);
  return output.substr(at, end - at);
}

TEST(LogReader, CountsDecodedEntriesByStatusAndPassesOtherLinesOn) {
  std::string input = "[service] port:4242\n" + LogLine(200, 1024, "/a?b=1") + "\n" +
                      LogLine(200, 3000, "/static/x.css") + "\n" + LogLine(401, 23, "/") + "\n" +
                      "log: 2024/06/01 10:00:00 Stopped listening\n" +
                      // an entry with every field at its default encodes to no bytes at all
                      "[log]\n" +
                      LogLine(304, 0, "/c");  // last line without its line feed still counts
  std::string out = RunReader(input);
  EXPECT_NE(out.find("[service] port:4242\n"), std::string::npos) << out;
  EXPECT_NE(out.find("log: 2024/06/01 10:00:00 Stopped listening\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[log]"), std::string::npos) << "log lines are counted, not passed on";
  EXPECT_EQ(FinalCount(out), "[count] entries=5 malformed=0 bytes=4047 statuses=0:1,200:2,304:1,401:1 final");
}

TEST(LogReader, RefusesWhatTheApplicationCouldNotDecode) {
  std::string good = LogLine(200, 7, "/ok");
  std::string input =
      good + "\n" +
      "[log]" + good.substr(5, good.size() - 6) + "\n" +   // length not a multiple of four
      "[log]" + good.substr(5) + "!\n" +                   // byte outside the alphabet
      "[log]QUJD=A==\n" +                                  // padding inside the text
      "[log]" + Base64(std::string("\x0a\x05\xff\xff", 4)) + "\n" +  // base64 of a broken message
      " [log]" + good.substr(5) + "\n";                    // not at the start: an ordinary line
  std::string out = RunReader(input);
  EXPECT_EQ(FinalCount(out), "[count] entries=1 malformed=4 bytes=7 statuses=200:1 final");
  EXPECT_NE(out.find(" [log]"), std::string::npos);
}

}  // namespace
