/*
 * Walks a binary property list from its top object without building it, and answers with the first
 * problem found. The trailer gives the widths and the table of offsets, and once these are in
 * range each object is parsed for its bounds and its references. The walk is depth first and
 * keeps, for every finished object, its count of values, its height and its expanded bytes, so a
 * shared object is parsed once but counted at every use. Later steps index without further checks
 * because earlier ones have refused bad offsets and references.
 */
#include "binary_plist_check.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace archive {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

// The caller has made sure that offset + width lies inside the bytes. The first byte weighs most:
// 01 2C at width 2 gives 300.
std::uint64_t ReadBig(std::string_view bytes, size_t offset, size_t width) {
  std::uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

struct Object {
  std::vector<std::uint64_t> references;  // for a dictionary: keys first, then values
  bool dictionary = false;
  std::uint64_t payloadBytes = 0;
};

class Checker {
 public:
  Checker(std::string_view bytes, const Limits& limits) : bytes_(bytes), limits_(limits) {}

  QString run() {
    // The size is tested first, so the trailer can be read from the end without the subtraction
    // wrapping. The "not " that opens this text matters to KeyedUnarchiver::Open, which picks its
    // error code by it.
    if (bytes_.size() < kMagic.size() + kTrailerSize || bytes_.substr(0, kMagic.size()) != kMagic) {
      return QStringLiteral("not a binary property list");
    }
    size_t trailer = bytes_.size() - kTrailerSize;
    offsetWidth_ = static_cast<unsigned char>(bytes_[trailer + 6]);
    referenceWidth_ = static_cast<unsigned char>(bytes_[trailer + 7]);
    std::uint64_t count = ReadBig(bytes_, trailer + 8, 8);
    std::uint64_t top = ReadBig(bytes_, trailer + 16, 8);
    std::uint64_t table = ReadBig(bytes_, trailer + 24, 8);
    if (offsetWidth_ < 1 || offsetWidth_ > 8 || referenceWidth_ < 1 || referenceWidth_ > 8) {
      return QStringLiteral("bad integer widths in the trailer");
    }
    // Order matters here: table > trailer is refused before trailer - table is computed, and
    // dividing by the width avoids a product that could overflow. With 100 bytes between table and
    // trailer and 2-byte offsets, a count of 51 is refused.
    if (count == 0 || top >= count || table < kMagic.size() || table > trailer ||
        count > (trailer - table) / offsetWidth_) {
      return QStringLiteral("the object table is out of range");
    }
    objectAreaEnd_ = table;
    // The count is now bounded by the size of the input, so a forged trailer can't ask for a huge
    // allocation.
    offsets_.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      offsets_[i] = ReadBig(bytes_, table + i * offsetWidth_, offsetWidth_);
      if (offsets_[i] < kMagic.size() || offsets_[i] >= objectAreaEnd_) return QStringLiteral("an object offset is out of range");
    }
    state_.assign(count, State::Unvisited);
    values_.assign(count, 0);
    heights_.assign(count, 0);
    expandedBytes_.assign(count, 0);
    // Objects that the top one doesn't reach have had their offset checked but are not parsed.
    return visit(top, 1);
  }

 private:
  enum class State : unsigned char { Unvisited, Visiting, Done };

  // The length that follows a marker whose low nibble is 0xF: an integer object.
  bool readLength(size_t& at, std::uint64_t nibble, std::uint64_t& length) {
    // For a text starting 5F 10 14 the nibble is 15, the marker 10 announces one byte, and the
    // length is 20. `at` then points past the length, at the first byte of content; with a smaller
    // nibble it stays where it is.
    if (nibble != 0xF) {
      length = nibble;
      return true;
    }
    if (at >= objectAreaEnd_) return false;
    unsigned char marker = static_cast<unsigned char>(bytes_[at]);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    size_t width = size_t{1} << (marker & 0x0F);
    if (at + 1 + width > objectAreaEnd_) return false;
    length = ReadBig(bytes_, at + 1, width);
    at += 1 + width;
    return true;
  }

  QString parse(std::uint64_t index, Object& object) {
    size_t at = offsets_[index];
    unsigned char marker = static_cast<unsigned char>(bytes_[at++]);
    std::uint64_t nibble = marker & 0x0F;
    // The offset lies below the end of the object area, so `at` is at most that end and this can't
    // wrap.
    std::uint64_t remaining = objectAreaEnd_ - at;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08 || marker == 0x09) return {};
        return QStringLiteral("an object of an unsupported kind");
      case 0x1:  // whole number of 1, 2, 4, 8 or 16 bytes
        if (nibble > 4 || (std::uint64_t{1} << nibble) > remaining) return QStringLiteral("a damaged number");
        return {};
      case 0x2:  // real number of 4 or 8 bytes
        if ((nibble != 2 && nibble != 3) || (std::uint64_t{1} << nibble) > remaining) return QStringLiteral("a damaged number");
        return {};
      case 0x4:  // data
      case 0x5:  // ASCII text
      case 0x6: {  // UTF-16 text
        std::uint64_t length = 0;
        if (!readLength(at, nibble, length)) return QStringLiteral("a damaged length");
        std::uint64_t bytes = (marker >> 4) == 0x6 ? length * 2 : length;
        // A huge length could wrap when doubled for UTF-16, so the length itself is compared first
        // and the wrapped product never decides.
        if (length > objectAreaEnd_ || bytes > objectAreaEnd_ - at) return QStringLiteral("an object runs past its area");
        object.payloadBytes = bytes;
        // libplist hands texts out as C strings and stops the process on a zero inside.
        if ((marker >> 4) == 0x5 && bytes_.substr(at, bytes).find('\0') != std::string_view::npos) {
          return QStringLiteral("a text holds a zero character");
        }
        if ((marker >> 4) == 0x6) {
          // Steps by whole units, since a single zero byte is ordinary in UTF-16: "A" is 00 41.
          for (std::uint64_t i = 0; i < bytes; i += 2) {
            if (bytes_[at + i] == '\0' && bytes_[at + i + 1] == '\0') return QStringLiteral("a text holds a zero character");
          }
        }
        return {};
      }
      case 0x8:  // reference inside a keyed archive
        if (nibble + 1 > remaining) return QStringLiteral("a damaged reference");
        return {};
      case 0xA:  // array
      case 0xD: {  // dictionary
        std::uint64_t count = 0;
        if (!readLength(at, nibble, count)) return QStringLiteral("a damaged length");
        object.dictionary = (marker >> 4) == 0xD;
        std::uint64_t references = object.dictionary ? count * 2 : count;
        // As with texts, the plain count is tested before the doubled one is relied on. Passing
        // this also bounds the reservation below by the input's size.
        if (count > objectAreaEnd_ || references > (objectAreaEnd_ - at) / referenceWidth_) {
          return QStringLiteral("a container runs past its area");
        }
        object.references.reserve(references);
        for (std::uint64_t i = 0; i < references; ++i) {
          std::uint64_t reference = ReadBig(bytes_, at + i * referenceWidth_, referenceWidth_);
          if (reference >= offsets_.size()) return QStringLiteral("a reference is out of range");
          object.references.push_back(reference);
        }
        return {};
      }
      default:
        return QStringLiteral("an object of an unsupported kind");
    }
  }

  bool isText(std::uint64_t index) const {
    unsigned char kind = static_cast<unsigned char>(bytes_[offsets_[index]]) >> 4;
    return kind == 0x5 || kind == 0x6;
  }

  // Gives an empty text when the object and all below it are in order. A failure leaves objects
  // marked Visiting, which is harmless because the whole check ends there. With a maximum depth of
  // 32, a finished object of height 3 met again at depth 31 would reach 33 and is refused.
  QString visit(std::uint64_t index, int depth) {
    if (state_[index] == State::Done) {
      // A shared subtree is copied out at every place it is used, so its height counts
      // from each of them.
      if (depth + heights_[index] - 1 > limits_.maximumDepth) return QStringLiteral("containers are nested too deeply");
      return {};
    }
    if (state_[index] == State::Visiting) return QStringLiteral("a container holds itself");
    if (depth > limits_.maximumDepth) return QStringLiteral("containers are nested too deeply");
    state_[index] = State::Visiting;
    Object object;
    if (auto problem = parse(index, object); !problem.isEmpty()) return problem;
    qint64 values = 1;
    int height = 1;
    // Capped just above the limit, which is enough to trip the test: with a limit of 100, a
    // payload of 500 counts as 101.
    qint64 bytes = static_cast<qint64>(std::min<std::uint64_t>(object.payloadBytes, std::uint64_t(limits_.maximumExpandedBytes) + 1));
    size_t keys = object.dictionary ? object.references.size() / 2 : 0;
    for (size_t i = 0; i < object.references.size(); ++i) {
      std::uint64_t child = object.references[i];
      // Keys fill the first half of the references, so for two pairs the indexes 0 and 1 must be
      // texts.
      if (i < keys && !isText(child)) return QStringLiteral("a dictionary key is not a text");
      if (auto problem = visit(child, depth + 1); !problem.isEmpty()) return problem;
      // Adding the child's stored totals is what exposes repeated sharing. A number counts 1, an
      // array naming it twice 3, the next array naming that twice 7, and the twentieth level
      // reaches 1,048,575, above a limit of 1,000,000. Testing after each child keeps the sums
      // from growing far past the limit.
      values += values_[child];
      height = std::max(height, heights_[child] + 1);
      bytes += expandedBytes_[child];
      if (values > limits_.maximumValues) return QStringLiteral("too many values");
      if (bytes > limits_.maximumExpandedBytes) return QStringLiteral("too much text and data");
    }
    // Repeated for objects without children, which never enter the loop, such as one large block
    // of data.
    if (values > limits_.maximumValues) return QStringLiteral("too many values");
    if (bytes > limits_.maximumExpandedBytes) return QStringLiteral("too much text and data");
    values_[index] = values;
    heights_[index] = height;
    expandedBytes_[index] = bytes;
    state_[index] = State::Done;
    return {};
  }

  std::string_view bytes_;
  // Held by reference, like the viewed bytes, so both must outlive the checker.
  const Limits& limits_;
  size_t offsetWidth_ = 0;
  size_t referenceWidth_ = 0;
  std::uint64_t objectAreaEnd_ = 0;
  std::vector<std::uint64_t> offsets_;
  std::vector<State> state_;
  std::vector<qint64> values_;
  std::vector<int> heights_;
  std::vector<qint64> expandedBytes_;
};

}  // namespace

QString CheckBinaryPropertyList(std::string_view bytes, const Limits& limits) {
  return Checker(bytes, limits).run();
}

}  // namespace archive
