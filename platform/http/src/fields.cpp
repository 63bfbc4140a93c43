/*
 * Keeps header fields as entries of offsets and lengths into one shared character buffer, so the
 * entries stay right when the buffer grows and moves. Names compare without regard to ASCII case.
 * Deleting only zeroes an entry's name length, which lookups skip; the bytes stay until Clear.
 */
#include "platform/http/fields.hpp"

namespace platform::http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The first live match wins. The view points into data_, so a later Add, Set or Clear can
// invalidate it. A missing field and an empty value both read as empty; Has tells them apart.
std::string_view Fields::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name_length != 0 && EqualFold(std::string_view(data_.data() + e.name, e.name_length), name)) {
      return std::string_view(data_.data() + e.value, e.value_length);
    }
  }
  return {};
}

bool Fields::Has(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name_length != 0 && EqualFold(std::string_view(data_.data() + e.name, e.name_length), name)) return true;
  }
  return false;
}

void Fields::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Fields::Add(std::string_view name, std::string_view value) {
  // A zero name length marks a deleted entry, so an empty name cannot be stored.
  if (name.empty()) return;
  Entry e;
  e.name = static_cast<std::uint32_t>(data_.size());
  e.name_length = static_cast<std::uint32_t>(name.size());
  data_.append(name);
  e.value = static_cast<std::uint32_t>(data_.size());
  e.value_length = static_cast<std::uint32_t>(value.size());
  data_.append(value);
  entries_.push_back(e);
}

void Fields::Del(std::string_view name) {
  for (Entry& e : entries_) {
    if (e.name_length != 0 && EqualFold(std::string_view(data_.data() + e.name, e.name_length), name)) {
      e.name_length = 0;
    }
  }
}

void Fields::Clear() {
  data_.clear();
  entries_.clear();
}

bool Fields::Empty() const {
  for (const Entry& e : entries_) {
    if (e.name_length != 0) return false;
  }
  return true;
}

}  // namespace platform::http
