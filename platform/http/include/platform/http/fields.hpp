#pragma once
// Header fields of a request or a response: an ordered list of name/value pairs kept in one
// reusable buffer, so that a connection serving many requests stops allocating once warm.
// Names compare case-insensitively. Values are stored as given; the response writer drops
// any field whose name or value holds CR, LF or NUL instead of sending it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

class Fields {
 public:
  // The first value of `name`, empty when absent (use Has to tell the two apart).
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by one value.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field; keeps the memory for the next use.
  void Clear();
  bool Empty() const;
  // The memory the fields hold, in bytes.
  std::size_t Capacity() const { return data_.capacity() + entries_.capacity() * sizeof(Entry); }

  // Visits every field in order: fn(name, value).
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const Entry& e : entries_) {
      if (e.name_length == 0) continue;
      fn(std::string_view(data_.data() + e.name, e.name_length),
         std::string_view(data_.data() + e.value, e.value_length));
    }
  }

 private:
  struct Entry {
    std::uint32_t name = 0, name_length = 0, value = 0, value_length = 0;
  };
  std::string data_;
  std::vector<Entry> entries_;
};

// ASCII case-insensitive comparison, as header names and tokens need.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::http
