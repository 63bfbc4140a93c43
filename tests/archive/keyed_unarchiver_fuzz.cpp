// Feeds arbitrary bytes to the keyed-archive reader. With libFuzzer this is the fuzzing
// entry; without it, a small main runs the entry over the files and folders it is given,
// which is the smoke run of the test suite.
#include <cstddef>
#include <cstdint>

#include <QByteArray>

#include "archive/keyed_unarchiver.hpp"

namespace {

// Touches every value, so a damaged value that slipped through would be read.
size_t Walk(const archive::Value& value) {
  size_t total = static_cast<size_t>(value.text().size() + value.data().size() + value.keys().size());
  for (const auto& item : value.items()) total += Walk(item);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  archive::Limits limits;
  limits.maximumBytes = 1 << 20;
  limits.maximumValues = 100'000;
  limits.maximumExpandedBytes = 4 << 20;
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  foundation::Error error;
  auto archive = archive::KeyedUnarchiver::Open(bytes, limits, &error);
  if (!archive) {
    if (!error) __builtin_trap();  // a refusal always says why
    return 0;
  }
  size_t total = 0;
  for (const auto& key : archive->keys()) total += Walk(archive->value(key));
  return total == static_cast<size_t>(-1) ? 1 : 0;
}

#ifndef OSTREL_LIBFUZZER
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  size_t runs = 0;
  auto run = [&](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // Every prefix too: truncation is the commonest damage.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), cut);
    }
    ++runs;
  };
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) run(entry.path());
    } else {
      run(path);
    }
  }
  std::cout << "ran " << runs << " inputs\n";
  return runs > 0 ? 0 : 1;
}
#endif
