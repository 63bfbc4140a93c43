#pragma once
// The parameter list of a Digest "Authorization" header (the text after "Digest ").
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace digest {

// Parameters in the order they came. A list that is cleared and read again keeps the memory of
// its texts, so a thread that reads every request's header into one list allocates nothing
// once it has seen a header of that shape.
class Parameters {
 public:
  Parameters() = default;
  Parameters(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

  // The value of `name`, the last one when the name came more than once; null when absent.
  const std::string* Find(std::string_view name) const;
  // Forgets every parameter.
  void Clear() { size_ = 0; }
  // A new parameter `name` with an empty value to fill in.
  std::string& Add(std::string_view name);

  // The same names with the same (last) values.
  bool operator==(const Parameters& other) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;  // the first size_ are in use
  std::size_t size_ = 0;
};

// Reads `name=value` pairs separated by "," and optional white space after each comma into
// `out` (cleared first). Names are made of A-Z, a-z, 0-9 and "-"; a value is such a token or a
// quoted string in which "\" takes the next character literally. A repeated name keeps its
// last value. An error leaves `out` in an unspecified state.
platform::Error ParseParameters(std::string_view text, Parameters* out);

}  // namespace digest
