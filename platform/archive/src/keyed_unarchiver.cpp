/*
 * Opens an archive in three stages, each relying on the one before: the raw bytes are checked for
 * structure, the library parses them, and the decoder follows references from the entries of
 * "$top" to build plain values. The first failure ends the work, and a partly filled result is
 * dropped. The decoder borrows nodes from the parsed tree, so the tree must live until decoding is
 * over, while the finished values own their contents. Its totals for values and bytes run across
 * all entries, so the limits hold for the archive as a whole.
 */
#include "archive/keyed_unarchiver.hpp"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "binary_plist_check.hpp"

namespace archive {
namespace {

const QString kDomain = QStringLiteral("KeyedUnarchiver");

foundation::Error Refusal(KeyedUnarchiver::Code code, const QString& reason) {
  return foundation::Error(kDomain, code,
                           QStringLiteral("The data couldn't be read because it isn't in the correct format (%1).").arg(reason));
}

struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};

// Copies the text of a string node and frees the library's copy; a null text reads as empty.
// Callers check the node's kind first.
QString StringOf(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  QString result = QString::fromUtf8(text ? text : "");
  std::free(text);
  return result;
}

bool IsClass(const QString& name, const char* base) {
  // Skipping two characters drops the "NS" that every base passed here begins with, so "NSArray"
  // also accepts "NSMutableArray".
  return name == QLatin1String(base) || name == QLatin1String("NSMutable") + QLatin1String(base + 2);
}

// The members of an array in order. libplist answers a member by index by walking its
// list from the start, so members are only ever taken by iterating once.
std::vector<plist_t> Items(plist_t array) {
  std::vector<plist_t> items;
  items.reserve(plist_array_get_size(array));
  plist_array_iter iterator = nullptr;
  plist_array_new_iter(array, &iterator);
  // Frees the iterator on every way out.
  std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
  for (;;) {
    plist_t item = nullptr;
    plist_array_next_item(array, iterator, &item);
    if (!item) break;
    items.push_back(item);
  }
  return items;
}

// Calls `visit` with each key and value of a dictionary, in order, walking it once.
template <class Visit>
void ForEachEntry(plist_t dictionary, Visit&& visit) {
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(dictionary, &iterator);
  std::unique_ptr<void, decltype(&std::free)> owner(iterator, &std::free);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(dictionary, iterator, &key, &node);
    // The key lives until the end of this turn, so `visit` must copy the view if it wants to keep
    // it. The owner comes before the end test so that a key is freed in either case.
    std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
    if (!node) break;
    // A false from `visit` ends the walk early.
    if (!visit(std::string_view(key ? key : ""), node)) break;
  }
}

// Turns the archive's objects into values, following references.
class Decoder {
 public:
  // The nodes stay owned by the parsed tree, and the limits are held by reference; both must
  // outlive the decoder. The three tables share one index, the object's position in "$objects".
  Decoder(plist_t objects, const Limits& limits) : limits_(limits) {
    objects_ = Items(objects);
    visiting_.assign(objects_.size(), false);
    fields_.resize(objects_.size());
  }

  // A value stored under a key of "$top": a reference, or a number or flag stored in place.
  std::optional<Value> topValue(plist_t node) {
    switch (plist_get_node_type(node)) {
      // Depth starts at 1, so a container named directly by a key is the first level.
      case PLIST_UID: return reference(node, 1);
      case PLIST_UINT:
      case PLIST_BOOLEAN:
      case PLIST_REAL: return scalar(node);
      default:
        fail(KeyedUnarchiver::Damaged, QStringLiteral("a keyed value is neither a reference nor a number"));
        return std::nullopt;
    }
  }

  const foundation::Error& error() const { return error_; }

 private:
  void fail(KeyedUnarchiver::Code code, const QString& reason) {
    // The first reason is kept. Callers further up just pass the empty result on, so the innermost
    // cause is what gets reported.
    if (!error_) error_ = Refusal(code, reason);
  }

  std::optional<Value> scalar(plist_t node) {
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return Value::Boolean(value != 0);
      }
      case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Whole numbers are stored as signed 64-bit values.
        return Value::Integer(static_cast<qint64>(value));
      }
      case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return Value::Real(value);
      }
      default:
        // Records no failure, since the caller knows better what a wrong kind means at its place.
        return std::nullopt;
    }
  }

  std::optional<Value> reference(plist_t node, int depth) {
    if (plist_get_node_type(node) != PLIST_UID) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("a member is not a reference"));
      return std::nullopt;
    }
    uint64_t index = 0;
    plist_get_uid_val(node, &index);
    // Tested before the index is used on any of the tables.
    if (index >= objects_.size()) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("a reference is out of range"));
      return std::nullopt;
    }
    // Null references count like any other, so a list of them read over and over is bounded too.
    if (++values_ > limits_.maximumValues) {
      fail(KeyedUnarchiver::TooLarge, QStringLiteral("too many values"));
      return std::nullopt;
    }
    // The null object is recognised by its index and not by its text, so it never reaches the
    // kinds below.
    if (index == 0) return Value();
    // The mark is set while an object's members are being read and cleared afterwards. Meeting it
    // therefore means a loop, such as object 3 listing 3 among its members, while an object used
    // twice side by side passes.
    if (visiting_[index]) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("an object holds itself"));
      return std::nullopt;
    }
    // The structure check sees a reference as a childless object, so nesting through "$objects" is
    // measured here alone. This also bounds the recursion.
    if (depth > limits_.maximumDepth) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("objects are nested too deeply"));
      return std::nullopt;
    }
    plist_t object = objects_[index];
    switch (plist_get_node_type(object)) {
      case PLIST_STRING: return text(StringOf(object));
      case PLIST_DATA: return data(object);
      case PLIST_DICT: {
        visiting_[index] = true;
        // Nothing is remembered between uses: a shared object is decoded afresh at every place,
        // and its contents count again each time.
        auto value = instance(index, depth);
        visiting_[index] = false;
        return value;
      }
      default:
        // What remains here is a plain number or flag. A bare array or reference in "$objects" is
        // refused, because containers have to be instances with a class.
        if (auto value = scalar(object)) return value;
        fail(KeyedUnarchiver::ClassNotAllowed, QStringLiteral("an object of a kind that is not allowed"));
        return std::nullopt;
    }
  }

  std::optional<Value> text(QString value) {
    // QString keeps two bytes per unit, so "abc" counts as 6.
    if (!count(value.size() * 2)) return std::nullopt;
    return Value::Text(std::move(value));
  }

  std::optional<Value> data(plist_t node) {
    char* bytes = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node, &bytes, &length);
    std::unique_ptr<char, decltype(&std::free)> owner(bytes, &std::free);
    // Counted before the copy into the value is made, so data over the limit costs no second
    // allocation.
    if (!count(static_cast<qint64>(length))) return std::nullopt;
    return Value::Data(QByteArray(bytes, static_cast<qsizetype>(length)));
  }

  bool count(qint64 bytes) {
    // The total never goes down. After it passes the limit the decoding fails, so no further sizes
    // pile up on it.
    bytes_ += bytes;
    if (bytes_ > limits_.maximumExpandedBytes) {
      fail(KeyedUnarchiver::TooLarge, QStringLiteral("too much text and data"));
      return false;
    }
    return true;
  }

  // The members listed under `key` of an instance, each a reference.
  std::optional<std::vector<Value>> members(plist_t list, int depth) {
    // The list is null when the instance lacks the key.
    if (!list || plist_get_node_type(list) != PLIST_ARRAY) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("a container without its members"));
      return std::nullopt;
    }
    std::vector<Value> result;
    const std::vector<plist_t> items = Items(list);
    result.reserve(items.size());
    for (plist_t item : items) {
      // Members sit one level below their container, and a single bad one fails the whole list.
      auto member = reference(item, depth + 1);
      if (!member) return std::nullopt;
      result.push_back(std::move(*member));
    }
    return result;
  }

  // The members of an instance or class description that the reader uses. libplist looks a
  // dictionary key up by walking its entries, and one object may be referred to many times:
  // each dictionary is walked once and what it holds is kept here.
  struct Fields {
    // Kept apart from the pointers, since a dictionary with none of these keys leaves them all
    // null and would otherwise be walked again.
    bool scanned = false;
    plist_t className = nullptr;  // "$class"
    plist_t classname = nullptr;  // "$classname", of a class description
    plist_t keys = nullptr;       // "NS.keys"
    plist_t objects = nullptr;    // "NS.objects"
    plist_t string = nullptr;     // "NS.string"
    plist_t data = nullptr;       // "NS.data"
  };

  const Fields& fieldsOf(uint64_t index) {
    // The table gets its full size in the constructor and never grows, so this reference stays
    // good while nested objects fill in other entries. instance depends on that: it holds its
    // fields across the decoding of its members.
    Fields& fields = fields_[index];
    if (fields.scanned) return fields;
    fields.scanned = true;
    ForEachEntry(objects_[index], [&fields](std::string_view name, plist_t node) {
      // A key given twice counts as first given, as a lookup would find it.
      plist_t* slot = name == "$class"       ? &fields.className
                      : name == "$classname" ? &fields.classname
                      : name == "NS.keys"    ? &fields.keys
                      : name == "NS.objects" ? &fields.objects
                      : name == "NS.string"  ? &fields.string
                      : name == "NS.data"    ? &fields.data
                                             : nullptr;
      // Other keys have no slot and are passed over, and the walk goes on to the end.
      if (slot && !*slot) *slot = node;
      return true;
    });
    return fields;
  }

  // Builds the value of a dictionary object by the class it names. The class is itself an object,
  // found through "$class", and its "$classname" alone decides; the listed ancestors are not
  // consulted.
  std::optional<Value> instance(uint64_t index, int depth) {
    const Fields& fields = fieldsOf(index);
    plist_t classNode = fields.className;
    uint64_t classIndex = 0;
    // The comma expression reads the index after the kind is known to be a reference, then tests
    // it. Index 0 is refused because the null object can't describe a class.
    if (!classNode || plist_get_node_type(classNode) != PLIST_UID ||
        (plist_get_uid_val(classNode, &classIndex), classIndex == 0 || classIndex >= objects_.size())) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("an object without a class"));
      return std::nullopt;
    }
    plist_t description = objects_[classIndex];
    // fieldsOf walks its object as a dictionary, so the kind has to be tested before the call.
    plist_t nameNode = plist_get_node_type(description) == PLIST_DICT ? fieldsOf(classIndex).classname : nullptr;
    if (!nameNode || plist_get_node_type(nameNode) != PLIST_STRING) {
      fail(KeyedUnarchiver::Damaged, QStringLiteral("a class without a name"));
      return std::nullopt;
    }
    QString name = StringOf(nameNode);
    if (IsClass(name, "NSArray") || IsClass(name, "NSSet")) {
      auto items = members(fields.objects, depth);
      if (!items) return std::nullopt;
      return IsClass(name, "NSArray") ? Value::Array(std::move(*items)) : Value::Set(std::move(*items));
    }
    if (IsClass(name, "NSDictionary")) {
      // Keys are references like any member, so they count toward the limits and are decoded
      // before the values.
      auto keys = members(fields.keys, depth);
      if (!keys) return std::nullopt;
      auto values = members(fields.objects, depth);
      if (!values) return std::nullopt;
      // Must hold before the loop, which uses one index for both lists.
      if (keys->size() != values->size()) {
        fail(KeyedUnarchiver::Damaged, QStringLiteral("a dictionary with more keys than values or fewer"));
        return std::nullopt;
      }
      std::map<QString, Value> entries;
      for (size_t i = 0; i < keys->size(); ++i) {
        if (!(*keys)[i].isText()) {
          fail(KeyedUnarchiver::ClassNotAllowed, QStringLiteral("a dictionary key that is not a text"));
          return std::nullopt;
        }
        // A repeated key keeps its last value: keys a, b, a with values 1, 2, 3 give a = 3 and b =
        // 2.
        entries[(*keys)[i].text()] = std::move((*values)[i]);
      }
      return Value::Dictionary(std::move(entries));
    }
    if (IsClass(name, "NSString")) {
      plist_t content = fields.string;
      // Missing or wrongly typed content drops out of this chain to the failure at the end, as it
      // does for data.
      if (content && plist_get_node_type(content) == PLIST_STRING) return text(StringOf(content));
    } else if (IsClass(name, "NSData")) {
      plist_t content = fields.data;
      if (content && plist_get_node_type(content) == PLIST_DATA) return data(content);
    } else if (name == QLatin1String("NSNull")) {
      return Value();
    } else {
      // The name comes from the archive and may be very long, so at most 64 units of it go into
      // the message.
      fail(KeyedUnarchiver::ClassNotAllowed, QStringLiteral("objects of the class \"%1\" are not allowed").arg(name.left(64)));
      return std::nullopt;
    }
    fail(KeyedUnarchiver::Damaged, QStringLiteral("a text or data object without its content"));
    return std::nullopt;
  }

  const Limits& limits_;
  std::vector<plist_t> objects_;
  std::vector<bool> visiting_;
  std::vector<Fields> fields_;
  qint64 values_ = 0;
  qint64 bytes_ = 0;
  foundation::Error error_;
};

}  // namespace

std::optional<KeyedUnarchiver> KeyedUnarchiver::Open(const QByteArray& bytes, const Limits& limits,
                                                     foundation::Error* error) {
  // Callers may pass no error, so the reason is stored just when there is a place for it.
  auto refuse = [&](Code code, const QString& reason) -> std::optional<KeyedUnarchiver> {
    if (error) *error = Refusal(code, reason);
    return std::nullopt;
  };
  // libplist takes lengths of 32 bits.
  if (bytes.size() > limits.maximumBytes || bytes.size() > qsizetype(UINT32_MAX)) return refuse(TooLarge, QStringLiteral("the archive is too large"));
  // Comes before the parser, which copies shared objects out at every use and so could build a
  // vast tree from a few bytes.
  QString problem = CheckBinaryPropertyList(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), limits);
  // The choice rests on the checker's wording: a text beginning "not " means the bytes aren't a
  // property list, and all other problems count as damage. Rewording those texts can change the
  // code.
  if (!problem.isEmpty()) return refuse(problem.startsWith(QLatin1String("not ")) ? NotAnArchive : Damaged, problem);

  plist_t parsed = nullptr;
  plist_from_bin(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
  // Owns the whole tree. The nodes fetched below are borrowed from it and must not be freed on
  // their own.
  std::unique_ptr<void, PlistDeleter> root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return refuse(NotAnArchive, QStringLiteral("not a keyed archive"));
  plist_t archiver = plist_dict_get_item(root.get(), "$archiver");
  plist_t version = plist_dict_get_item(root.get(), "$version");
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  plist_t top = plist_dict_get_item(root.get(), "$top");
  // Each node is tested for null before its kind is asked. The version has to be a number, but its
  // value isn't compared.
  if (!archiver || plist_get_node_type(archiver) != PLIST_STRING || StringOf(archiver) != QLatin1String("NSKeyedArchiver") ||
      !version || plist_get_node_type(version) != PLIST_UINT || !objects || plist_get_node_type(objects) != PLIST_ARRAY ||
      !top || plist_get_node_type(top) != PLIST_DICT) {
    return refuse(NotAnArchive, QStringLiteral("not a keyed archive"));
  }
  // An empty list has no first object and is refused by the same test. The decoder counts on this:
  // it reads index 0 as null without looking at the object.
  plist_t first = plist_array_get_size(objects) > 0 ? plist_array_get_item(objects, 0) : nullptr;
  if (!first || plist_get_node_type(first) != PLIST_STRING || StringOf(first) != QLatin1String("$null")) {
    return refuse(Damaged, QStringLiteral("the archive's objects don't begin with the null object"));
  }

  KeyedUnarchiver result;
  Decoder decoder(objects, limits);
  bool decoded = true;
  ForEachEntry(top, [&](std::string_view key, plist_t node) {
    auto value = decoder.topValue(node);
    // Assigns and returns false in one step, which also stops the walk at the first bad entry.
    if (!value) return decoded = false;
    // The key is copied out of the view here, before the walk frees it.
    result.values_.insert(QString::fromUtf8(key.data(), qsizetype(key.size())), std::move(*value));
    return true;
  });
  if (!decoded) {
    // The decoder has recorded a reason wherever it gave no value, so the error is filled in at
    // this point.
    if (error) *error = decoder.error();
    return std::nullopt;
  }
  return result;
}

}  // namespace archive
