/*
 * Flattens values into a list of objects that refer to each other by index, while the keyed
 * entries collect in a separate dictionary. Each encode call adds its entry at once, and add works
 * through containers recursively. finishEncoding joins both parts under one root and turns that
 * into bytes. Throughout, count_ equals the length of the object list, so it is also the index of
 * the next object.
 */
#include "archive/keyed_archiver.hpp"

#include <plist/plist.h>

#include "archive/binary_plist_writer.hpp"

#include <cstdlib>

namespace archive {
namespace {

// add asks this for containers, so the default is there to complete the switch.
const char* ClassNameOf(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Array: return "NSArray";
    case Value::Kind::Set: return "NSSet";
    case Value::Kind::Dictionary: return "NSDictionary";
    default: return "NSNull";
  }
}

}  // namespace

KeyedArchiver::KeyedArchiver() : top_(plist_new_dict()), objects_(plist_new_array()) {
  // Index 0 belongs to the null object, which is why add answers 0 for a null value without
  // storing anything.
  plist_array_append_item(objects_, plist_new_string("$null"));
  count_ = 1;
}

KeyedArchiver::~KeyedArchiver() {
  // Both are null once finishEncoding has handed them to the root, so they are freed here just for
  // an archiver that was never finished.
  if (top_) plist_free(top_);
  if (objects_) plist_free(objects_);
}

void KeyedArchiver::setTop(const QString& key, plist_t item) {
  // The dictionary takes over the item, so callers must not free it. A key set again replaces its
  // earlier item.
  plist_dict_set_item(top_, key.toUtf8().constData(), item);
}

void KeyedArchiver::encodeObject(const QString& key, const Value& value) { setTop(key, plist_new_uid(add(value))); }

void KeyedArchiver::encodeInteger(const QString& key, qint64 value) {
  // A negative number travels as its 64-bit pattern, -1 as 2^64 - 1, and the reader's cast turns
  // it back.
  setTop(key, plist_new_uint(static_cast<uint64_t>(value)));
}

void KeyedArchiver::encodeBool(const QString& key, bool value) { setTop(key, plist_new_bool(value ? 1 : 0)); }

quint64 KeyedArchiver::classReference(const QString& name) {
  // A class is described once and later containers share its index. The list holds at most the
  // three container names, so a plain search will do.
  for (const auto& [known, reference] : classes_) {
    if (known == name) return reference;
  }
  plist_t description = plist_new_dict();
  plist_dict_set_item(description, "$classname", plist_new_string(name.toUtf8().constData()));
  plist_t hierarchy = plist_new_array();
  plist_array_append_item(hierarchy, plist_new_string(name.toUtf8().constData()));
  plist_array_append_item(hierarchy, plist_new_string("NSObject"));
  plist_dict_set_item(description, "$classes", hierarchy);
  plist_array_append_item(objects_, description);
  classes_.emplace_back(name, count_);
  return count_++;
}

quint64 KeyedArchiver::add(const Value& value) {
  plist_t item = nullptr;
  switch (value.kind()) {
    case Value::Kind::Null:
      return 0;
    case Value::Kind::Boolean: item = plist_new_bool(value.boolean() ? 1 : 0); break;
    case Value::Kind::Integer: item = plist_new_uint(static_cast<uint64_t>(value.integer())); break;
    case Value::Kind::Real: item = plist_new_real(value.real()); break;
    case Value::Kind::Text: item = plist_new_string(value.text().toUtf8().constData()); break;
    case Value::Kind::Data: item = plist_new_data(value.data().constData(), static_cast<uint64_t>(value.data().size())); break;
    case Value::Kind::Array:
    case Value::Kind::Set:
    case Value::Kind::Dictionary: {
      // The container's place is taken before its members', as readers of this form expect.
      quint64 reference = count_++;
      // Appended while still empty, so that the list's length matches count_ before any member is
      // added. The list owns the node and the pointer stays good for filling it in below.
      plist_t container = plist_new_dict();
      plist_array_append_item(objects_, container);
      if (value.kind() == Value::Kind::Dictionary) {
        plist_t keys = plist_new_array();
        // Keys are stored before members, and the class description last, when it is new. In a
        // fresh archive {"a": 1} puts the container at 1, the key at 2, the number at 3 and the
        // class at 4. Equal texts are not merged here; each gets its own object.
        for (const auto& key : value.keys()) plist_array_append_item(keys, plist_new_uid(add(Value::Text(key))));
        plist_dict_set_item(container, "NS.keys", keys);
      }
      plist_t members = plist_new_array();
      for (const auto& member : value.items()) plist_array_append_item(members, plist_new_uid(add(member)));
      plist_dict_set_item(container, "NS.objects", members);
      plist_dict_set_item(container, "$class", plist_new_uid(classReference(QString::fromLatin1(ClassNameOf(value.kind())))));
      return reference;
    }
  }
  plist_array_append_item(objects_, item);
  return count_++;
}

QByteArray KeyedArchiver::finishEncoding() {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "$version", plist_new_uint(100000));
  plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
  plist_dict_set_item(root, "$top", top_);
  plist_dict_set_item(root, "$objects", objects_);
  // The root owns both trees from here on, and clearing the pointers keeps the destructor from
  // freeing them a second time.
  top_ = nullptr;
  objects_ = nullptr;
  if (std::optional<QByteArray> written = WriteBinaryPlist(root)) {
    plist_free(root);
    return *written;
  }
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bytes, &length);
  // Copies the bytes, so the library's buffer can be released right after.
  QByteArray result(bytes, static_cast<qsizetype>(length));
  plist_to_bin_free(bytes);
  plist_free(root);
  return result;
}

}  // namespace archive
