/*
 * Checks the keyed archive from both sides: what KeyedArchiver writes comes back equal through
 * KeyedUnarchiver, damaged input is refused with the expected error code, and WriteBinaryPlist
 * gives the same bytes as libplist. Good archives come from a filling function run on a fresh
 * archiver. Bad ones are built as a libplist tree when the archive's own rules are to be broken,
 * or byte by byte when the property list below it is. In libplist an item added to a container is
 * freed with it, so the tests free only the roots.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <QByteArray>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "archive/binary_plist_writer.hpp"
#include "archive/keyed_archiver.hpp"
#include "archive/keyed_unarchiver.hpp"

namespace {

using archive::KeyedArchiver;
using archive::KeyedUnarchiver;
using archive::Value;

// One entry is plain ASCII and the other is not, in key and text alike, because a binary property
// list stores the two kinds of text differently.
Value Sample() {
  return Value::Dictionary({
      {QStringLiteral("alice"), Value::Text(QStringLiteral("0123456789abcdef0123456789abcdef"))},
      {QStringLiteral("bøb"), Value::Text(QStringLiteral("ünïcode"))},
  });
}

// Each call uses an archiver of its own, so nothing carries over between two archives; the test
// for equal bytes depends on that.
QByteArray Archive(const std::function<void(KeyedArchiver&)>& fill) {
  KeyedArchiver archiver;
  fill(archiver);
  return archiver.finishEncoding();
}

TEST(KeyedArchive, EveryKindReadsBackAsWritten) {
  // The same list drives the writing and the reading, so its keys must be unique. The data entry
  // gives its length, 3 + 8 = 11, because it begins with a zero byte that would otherwise end it
  // at once.
  const std::vector<std::pair<QString, Value>> cases = {
      {"null", Value()},
      {"yes", Value::Boolean(true)},
      {"no", Value::Boolean(false)},
      {"zero", Value::Integer(0)},
      {"port", Value::Integer(65535)},
      {"negative", Value::Integer(-5)},
      {"large", Value::Integer(std::numeric_limits<qint64>::max())},
      {"real", Value::Real(2.5)},
      {"empty text", Value::Text(QString())},
      {"text", Value::Text(QStringLiteral("Vesk Ostrel (abcdefgh) ✓"))},
      {"data", Value::Data(QByteArray("\0\1\2bookmark", 11))},
      {"array", Value::Array({Value::Integer(1), Value::Text("two"), Value()})},
      {"set", Value::SortedTexts({"status", "bytes", "path"})},
      {"dictionary", Sample()},
      {"empty dictionary", Value::Dictionary({})},
      {"nested", Value::Array({Sample(), Value::Set({Value::Data("x")})})},
  };
  // All values go into one archive, so a mix-up between similar ones, such as 0, false and null,
  // would show.
  QByteArray bytes = Archive([&](KeyedArchiver& a) {
    for (const auto& [key, value] : cases) a.encodeObject(key, value);
  });
  foundation::Error error;
  auto archive = KeyedUnarchiver::Open(bytes, {}, &error);
  ASSERT_TRUE(archive) << error.text().toStdString();
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key.toStdString());
    // A stored null and a missing key both read back as null; contains() is what tells them apart.
    EXPECT_TRUE(archive->contains(key));
    EXPECT_EQ(archive->value(key), value);
  }
  EXPECT_FALSE(archive->contains("absent"));
  EXPECT_TRUE(archive->value("absent").isNull());
}

TEST(KeyedArchive, NumbersAndFlagsStoredInPlaceReadBack) {
  auto archive = KeyedUnarchiver::Open(Archive([](KeyedArchiver& a) {
    a.encodeInteger("logMaximum", 50);
    a.encodeBool("dashboardAutoUpdate", false);
  }));
  ASSERT_TRUE(archive);
  // Values written with encodeInteger and encodeBool are read through the same value() call as
  // whole objects and keep their kind: the flag is a Boolean, not the integer 0.
  EXPECT_EQ(archive->value("logMaximum"), Value::Integer(50));
  EXPECT_EQ(archive->value("dashboardAutoUpdate"), Value::Boolean(false));
}

TEST(KeyedArchive, SameCallsGiveSameBytes) {
  // The texts are out of order on purpose, and the calls are repeated in the same order on two
  // separate archivers.
  auto fill = [](KeyedArchiver& a) {
    a.encodeObject("users", Sample());
    a.encodeObject("fields", Value::SortedTexts({"z", "a", "m", "b", "y"}));
    a.encodeInteger("n", 3);
  };
  EXPECT_EQ(Archive(fill), Archive(fill));
}

// The library's own writer, for comparison.
QByteArray LibraryBytes(plist_t root) {
  // libplist allocates the buffer. QByteArray takes a copy, so the buffer is released here with
  // the library's own function, while the tree stays with the caller.
  char* data = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &data, &length);
  QByteArray result(data, length);
  plist_to_bin_free(data);
  return result;
}

// ---- Damaged and hostile archives ----

// Builds the property list of an archive by hand, for the shapes a writer never makes.
struct Plist {
  // All three are made before the constructor body joins them. From then on objects and top belong
  // to root and must not be freed separately.
  plist_t root = plist_new_dict();
  plist_t objects = plist_new_array();
  plist_t top = plist_new_dict();
  Plist() {
    plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(root, "$version", plist_new_uint(100000));
    plist_dict_set_item(root, "$objects", objects);
    plist_dict_set_item(root, "$top", top);
    // Object 0 stands for null in an archive, so it goes in first and the first item added by a
    // test gets index 1.
    plist_array_append_item(objects, plist_new_string("$null"));
  }
  ~Plist() { plist_free(root); }
  uint64_t add(plist_t item) {
    plist_array_append_item(objects, item);
    // The index of the item just added, ready to be used as a reference: in a fresh Plist the
    // first call returns 1, the second 2.
    return plist_array_get_size(objects) - 1;
  }
  uint64_t addClass(const char* name) {
    plist_t description = plist_new_dict();
    plist_dict_set_item(description, "$classname", plist_new_string(name));
    return add(description);
  }
  // An instance of `className` whose "NS.objects" holds `members`.
  plist_t container(uint64_t classIndex, std::vector<uint64_t> members) {
    // The object is returned without being added, so that a test can still put more keys into it;
    // it has no owner until it is passed to add().
    plist_t object = plist_new_dict();
    plist_t list = plist_new_array();
    // References are written as UIDs, since a plain number would be read as a value. The indexes
    // are not checked, which lets a test point at objects that do not exist.
    for (auto member : members) plist_array_append_item(list, plist_new_uid(member));
    plist_dict_set_item(object, "NS.objects", list);
    plist_dict_set_item(object, "$class", plist_new_uid(classIndex));
    return object;
  }
  QByteArray bytes() const { return LibraryBytes(root); }
};

// A binary property list made byte by byte: objects (each given whole) and a top index.
// References are one byte wide, offsets two.
QByteArray BinaryPlist(const std::vector<std::string>& objects, uint8_t topIndex) {
  // The header takes 8 bytes, so the first object is at offset 8. With the single object A1 05 the
  // offset table starts at 10 and holds 00 08, and the trailer follows at 12, for 44 bytes in all.
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  size_t table = out.size();
  for (auto offset : offsets) {
    // Numbers in this format are big-endian, so the high byte goes first.
    out.push_back(static_cast<char>(offset >> 8));
    out.push_back(static_cast<char>(offset & 0xFF));
  }
  // The trailer is fixed at 32 bytes: byte 6 is the width of an offset, byte 7 that of a
  // reference, followed by three 8-byte numbers for the object count, the top object and the
  // table's position. Only their low bytes are filled, so this helper is good for up to 255
  // objects and a table that starts below 65536.
  std::string trailer(32, '\0');
  trailer[6] = 2;
  trailer[7] = 1;
  trailer[15] = static_cast<char>(objects.size());
  trailer[23] = static_cast<char>(topIndex);
  trailer[30] = static_cast<char>(table >> 8);
  trailer[31] = static_cast<char>(table & 0xFF);
  return QByteArray::fromStdString(out + trailer);
}

// The bytes are made by a function, so each case is built only when its turn comes, and the code
// says which refusal is expected.
struct Damage {
  const char* name;
  std::function<QByteArray()> make;
  KeyedUnarchiver::Code code;
};

TEST(KeyedArchive, DamagedArchivesAreRefusedWhole) {
  const QByteArray good = Archive([](KeyedArchiver& a) {
    a.encodeObject("users", Sample());
    a.encodeObject("fields", Value::SortedTexts({"status", "path"}));
  });
  // The codes tell apart input that is no archive, input that is a broken one, and input that asks
  // for too much. A cut at the end hurts even by one byte, since the trailer is found by counting
  // back from the end. The oversized case adds 9 MiB of zeros, which ruin the trailer too, yet the
  // size is what must be reported.
  const std::vector<Damage> cases = {
      {"empty", [] { return QByteArray(); }, KeyedUnarchiver::NotAnArchive},
      {"not a property list", [] { return QByteArray("hello, this is plain text and not an archive at all"); },
       KeyedUnarchiver::NotAnArchive},
      {"truncated by one byte", [&] { return good.left(good.size() - 1); }, KeyedUnarchiver::Damaged},
      {"truncated to half", [&] { return good.left(good.size() / 2); }, KeyedUnarchiver::Damaged},
      {"too large", [&] { return good + QByteArray(9 << 20, '\0'); }, KeyedUnarchiver::TooLarge},
      {"another kind of property list", [] {
         // A sound property list whose root is an array, while an archive needs a dictionary
         // there.
         plist_t array = plist_new_array();
         char* data = nullptr;
         uint32_t length = 0;
         plist_to_bin(array, &data, &length);
         QByteArray result(data, length);
         plist_to_bin_free(data);
         plist_free(array);
         return result;
       }, KeyedUnarchiver::NotAnArchive},
      {"reference out of range", [] {
         Plist p;
         // Only object 0 exists in this list.
         plist_dict_set_item(p.top, "x", plist_new_uid(99));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"member reference out of range", [] {
         Plist p;
         uint64_t cls = p.addClass("NSArray");
         // The top reference is good here; the bad one sits a level lower, among the array's
         // members.
         uint64_t array = p.add(p.container(cls, {1000}));
         plist_dict_set_item(p.top, "x", plist_new_uid(array));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"an array that holds itself", [] {
         Plist p;
         uint64_t cls = p.addClass("NSMutableArray");
         // The list's size is the index the next add() will return. The class is object 1, so the
         // array becomes object 2 and names itself as its member.
         uint64_t self = plist_array_get_size(p.objects);
         p.add(p.container(cls, {self}));
         plist_dict_set_item(p.top, "x", plist_new_uid(self));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"two arrays that hold each other", [] {
         Plist p;
         uint64_t cls = p.addClass("NSArray");
         uint64_t first = plist_array_get_size(p.objects);
         // The first array refers to the second before that exists: they become objects 2 and 3,
         // each with the other as its only member.
         p.add(p.container(cls, {first + 1}));
         p.add(p.container(cls, {first}));
         plist_dict_set_item(p.top, "x", plist_new_uid(first));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"too deep", [] {
         Plist p;
         uint64_t cls = p.addClass("NSArray");
         uint64_t inner = 0;
         // Starts from the null object and wraps it in forty arrays, one inside the other, with no
         // cycle and no bad reference.
         for (int i = 0; i < 40; ++i) inner = p.add(p.container(cls, {inner}));
         plist_dict_set_item(p.top, "x", plist_new_uid(inner));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"shared references that stand for too many values", [] {
         Plist p;
         uint64_t cls = p.addClass("NSArray");
         uint64_t inner = p.add(plist_new_string("x"));
         // Each round doubles the number of values: thirty rounds make 2^30, over a billion, out
         // of 33 stored objects. Thirty levels are fewer than the forty refused above for depth,
         // so here the count must be what stops the reading.
         for (int i = 0; i < 30; ++i) inner = p.add(p.container(cls, {inner, inner}));
         plist_dict_set_item(p.top, "x", plist_new_uid(inner));
         return p.bytes();
       }, KeyedUnarchiver::TooLarge},
      {"an unknown class", [] {
         Plist p;
         // Everything is in order except the class name, which the reader does not accept.
         uint64_t cls = p.addClass("NSURL");
         uint64_t url = p.add(p.container(cls, {}));
         plist_dict_set_item(p.top, "x", plist_new_uid(url));
         return p.bytes();
       }, KeyedUnarchiver::ClassNotAllowed},
      {"a date", [] {
         Plist p;
         // The date is stored directly as a property list item, without an instance or a class
         // around it.
         plist_dict_set_item(p.top, "x", plist_new_uid(p.add(plist_new_date(0, 0))));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"an instance without a class", [] {
         Plist p;
         plist_t object = plist_new_dict();
         plist_dict_set_item(object, "NS.string", plist_new_string("x"));
         plist_dict_set_item(p.top, "x", plist_new_uid(p.add(object)));
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      {"a dictionary key that is a number", [] {
         Plist p;
         uint64_t cls = p.addClass("NSDictionary");
         // The same number is used as the key and as the value. Both lists then have one member,
         // so the kind of the key is the only thing wrong.
         uint64_t number = p.add(plist_new_uint(7));
         plist_t object = p.container(cls, {number});
         plist_t keys = plist_new_array();
         plist_array_append_item(keys, plist_new_uid(number));
         plist_dict_set_item(object, "NS.keys", keys);
         plist_dict_set_item(p.top, "x", plist_new_uid(p.add(object)));
         return p.bytes();
       }, KeyedUnarchiver::ClassNotAllowed},
      {"objects without the null object first", [] {
         Plist p;
         // Replaces object 0 and leaves the top dictionary empty, so the refusal cannot come from
         // any reference.
         plist_array_set_item(p.objects, plist_new_string("not null"), 0);
         return p.bytes();
       }, KeyedUnarchiver::Damaged},
      // Below the archive: the property list's own structure.
      {"property list: an array that holds itself", [] { return BinaryPlist({"\xA1\x00"}, 0); }, KeyedUnarchiver::Damaged},
      {"property list: reference out of range", [] { return BinaryPlist({"\xA1\x05"}, 0); }, KeyedUnarchiver::Damaged},
      {"property list: text longer than the file", [] { return BinaryPlist({"\x5F\x10\xFF" "abc"}, 0); },
       KeyedUnarchiver::Damaged},
      {"property list: shared references that stand for too many values", [] {
         // Object 0 is "x"; each further object is an array of two references to the one
         // before: 300 bytes that a naive reader would copy out into 2^40 values.
         std::vector<std::string> objects = {"\x51x"};
         // Byte A2 starts an array of two members. Object 1 is A2 00 00, both pointing at the
         // text; object 2 is A2 01 01, and so on up to the top object 40. Unlike the similar case
         // above, this one is expected to count as damaged, not as too large.
         for (int i = 1; i <= 40; ++i) objects.push_back(std::string("\xA2") + char(i - 1) + char(i - 1));
         return BinaryPlist(objects, 40);
       }, KeyedUnarchiver::Damaged},
      {"property list: too deep", [] {
         std::vector<std::string> objects = {"\x51x"};
         // Byte A1 starts an array of one member, so this is a plain chain of sixty arrays around
         // the text.
         for (int i = 1; i <= 60; ++i) objects.push_back(std::string("\xA1") + char(i - 1));
         return BinaryPlist(objects, 60);
       }, KeyedUnarchiver::Damaged},
      // libplist stops the process on a zero inside a text it hands out.
      {"property list: ASCII text with a zero character", [] { return BinaryPlist({std::string("\x53" "a\0b", 4)}, 0); },
       KeyedUnarchiver::Damaged},
      {"property list: UTF-16 text with a zero character", [] { return BinaryPlist({std::string("\x62\0a\0\0", 5)}, 0); },
       KeyedUnarchiver::Damaged},
      {"property list: dictionary key that is a number", [] {
         // D1 is a dictionary with one pair, its key in object 1 and its value in object 2. Object
         // 1 is 10 07, the number 7, where a text is required.
         return BinaryPlist({"\xD1\x01\x02", "\x10\x07", "\x51x"}, 0);
       }, KeyedUnarchiver::Damaged},
  };
  for (const auto& damage : cases) {
    SCOPED_TRACE(damage.name);
    // A new error for each case, so a code left over from the case before cannot pass for this
    // one's.
    foundation::Error error;
    auto archive = KeyedUnarchiver::Open(damage.make(), {}, &error);
    EXPECT_FALSE(archive);
    EXPECT_EQ(error.domain(), "KeyedUnarchiver");
    EXPECT_EQ(error.code(), damage.code) << error.text().toStdString();
  }
}

TEST(KeyedArchive, SharedReferencesWithinTheLimitsAreRead) {
  // Sharing itself is no fault: the same text listed under two keys.
  Plist p;
  // The counterpart to the refusals for sharing: one stored text, object 1, is reached from two
  // keys and must be read for both.
  uint64_t text = p.add(plist_new_string("shared"));
  plist_dict_set_item(p.top, "a", plist_new_uid(text));
  plist_dict_set_item(p.top, "b", plist_new_uid(text));
  auto archive = KeyedUnarchiver::Open(p.bytes());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->value("a"), Value::Text("shared"));
  EXPECT_EQ(archive->value("b"), Value::Text("shared"));
}


// The array takes over the items passed in, so a whole tree can be written as one expression and
// freed through its root.
plist_t Array(std::initializer_list<plist_t> items) {
  plist_t array = plist_new_array();
  for (plist_t item : items) plist_array_append_item(array, item);
  return array;
}

plist_t Dict(std::initializer_list<std::pair<const char*, plist_t>> items) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, item] : items) plist_dict_set_item(dict, key, item);
  return dict;
}

// Documents are signed over their settings as written: whatever writes them must give the
// library's bytes exactly, or a person's own documents would no longer check when opened.
TEST(KeyedArchive, TheWriterGivesTheLibrarysBytes) {
  // make() hands over a new tree, which the loop at the end frees.
  struct Case {
    const char* what;
    std::function<plist_t()> make;
  };
  // These two are captured by reference and must outlive the cases. A length of 300 needs two
  // bytes and one of 70,000 needs four.
  const std::string longText(300, 'x');
  const std::vector<char> bytes70k(70000, 'b');
  // Lengths of 14 and 15 recur below because up to 14 the length fits into an object's first byte,
  // while from 15 on it is written out separately.
  const Case cases[] = {
      {"empty dictionary", [] { return plist_new_dict(); }},
      {"empty array", [] { return plist_new_array(); }},
      {"numbers at each width",
       [] {
         plist_t array = plist_new_array();
         // The values stand on both sides of a change in width, such as 255 and 256. Both 255 and
         // 0 come a second time, which also compares how equal numbers are shared.
         for (uint64_t n : {0ULL, 14ULL, 15ULL, 255ULL, 256ULL, 65535ULL, 65536ULL, (1ULL << 24) - 1, 1ULL << 24,
                            (1ULL << 32) - 1, 1ULL << 32, ~0ULL, 255ULL, 0ULL}) {
           plist_array_append_item(array, plist_new_uint(n));
         }
         return array;
       }},
      {"identifiers at each width, beyond 32 bits cut",
       [] {
         plist_t array = plist_new_array();
         // (1ULL << 32) + 5 has 5 in its low 32 bits, and a true 5 follows it, so the two must be
         // treated as the library treats them after the cut.
         for (uint64_t n : {0ULL, 255ULL, 256ULL, 70000ULL, (1ULL << 24) + 1, (1ULL << 32) + 5, 5ULL, 256ULL}) {
           plist_array_append_item(array, plist_new_uid(n));
         }
         return array;
       }},
      {"flags and reals",
       [] {
         // -0.0 and 0.0 are equal as numbers but differ in their bits, so a writer that looked for
         // repeats with == could lose the sign. The integer 2 is there beside the reals as another
         // kind.
         return Array({plist_new_bool(1), plist_new_bool(0), plist_new_bool(1), plist_new_real(2.5),
                       plist_new_real(0.1), plist_new_real(-0.0), plist_new_real(0.0), plist_new_real(1e300),
                       plist_new_real(2.5), plist_new_uint(2)});
       }},
      {"texts: empty, 14 and 15 characters, long, not ASCII, repeated, keys alike",
       [&] {
         // Some texts appear both as a key and as a value, and again in the nested dictionary, so
         // sharing across these places is compared as well.
         return Dict({{"", plist_new_string("")},
                      {"fourteen chars", plist_new_string("fourteen chars")},
                      {"fifteen chars!!", plist_new_string("fifteen chars!!")},
                      {"long", plist_new_string(longText.c_str())},
                      {"bøb", plist_new_string("ünïcode")},
                      {"wave", plist_new_string("\xF0\x9F\x91\x8B hi \xE4\xB8\xAD\xE6\x96\x87")},
                      {"again", plist_new_string("fourteen chars")},
                      {"nested", Dict({{"long", plist_new_string("long")}, {"again", plist_new_string("")}})}});
       }},
      {"data: empty, short, 15 bytes, large, repeated",
       [&] {
         plist_t array = plist_new_array();
         plist_array_append_item(array, plist_new_data("", 0));
         plist_array_append_item(array, plist_new_data("abc", 3));
         plist_array_append_item(array, plist_new_data("0123456789abcde", 15));
         plist_array_append_item(array, plist_new_data(bytes70k.data(), bytes70k.size()));
         plist_array_append_item(array, plist_new_data("abc", 3));
         return array;
       }},
      {"containers of 15 and more members, nested",
       [] {
         plist_t dict = plist_new_dict();
         plist_t array = plist_new_array();
         for (int i = 0; i < 20; ++i) {
           // The remainder leaves only seven different numbers for twenty keys, so most values are
           // repeats.
           plist_dict_set_item(dict, ("key" + std::to_string(i)).c_str(), plist_new_uint(uint64_t(i % 7)));
           plist_array_append_item(array, Array({plist_new_string("member"), plist_new_uint(uint64_t(i))}));
         }
         plist_dict_set_item(dict, "array", array);
         // The key is already there, so its number 3 gives way to a text and the dictionary does
         // not grow.
         plist_dict_set_item(dict, "key3", plist_new_string("replaced in place"));
         return dict;
       }},
      {"70,000 names ending alike (three-byte references and offsets)",
       [] {
         plist_t names = plist_new_array();
         plist_t digests = plist_new_array();
         // The names are all different and alone make more than 65,536 objects, which is the most
         // two-byte references can reach. The digests have only 1000 different texts, each used 70
         // times.
         for (int i = 0; i < 70000; ++i) {
           plist_array_append_item(names, plist_new_string(("person-" + std::to_string(i) + "@mail.example.org").c_str()));
           plist_array_append_item(digests, plist_new_string(std::to_string(i % 1000).c_str()));
         }
         return Dict({{"names", names}, {"digests", digests}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plist_t root = c.make();
    // An empty result means the writer gave up on the tree. Both writers get the very same tree,
    // one after the other, so the order of its members cannot differ between them.
    const std::optional<QByteArray> ours = archive::WriteBinaryPlist(root);
    ASSERT_TRUE(ours.has_value());
    const QByteArray library = LibraryBytes(root);
    EXPECT_EQ(ours->size(), library.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print both byte arrays, which can
    // run to megabytes.
    EXPECT_TRUE(*ours == library);
    plist_free(root);
  }
}

// The archiver itself writes through it: a site's settings with many users, as a document
// stores them, come out as the library wrote them.
TEST(KeyedArchive, AnArchiveOfManyUsersHasTheLibrarysBytes) {
  std::map<QString, Value> users;
  for (int i = 0; i < 30000; ++i) {
    // The number is padded to six digits and the text to 32 hexadecimal ones: i = 1 gives
    // person-000001 and 24 zeros followed by 9e3779b1. The widening to quint64 comes before the
    // multiplication, which would overflow an int.
    users[QStringLiteral("person-%1@mail.example.org").arg(i, 6, 10, QLatin1Char('0'))] =
        Value::Text(QStringLiteral("%1").arg(quint64(i) * 2654435761ULL, 32, 16, QLatin1Char('0')));
  }
  users[QStringLiteral("bøb")] = Value::Text(QStringLiteral("ünïcode"));
  KeyedArchiver archiver;
  archiver.encodeInteger(QStringLiteral("passwordSet.enabled"), 1);
  archiver.encodeObject(QStringLiteral("passwordSet.realm"), Value::Text(QStringLiteral("Our site — ünïcode")));
  archiver.encodeObject(QStringLiteral("passwordSet.users"), Value::Dictionary(users));
  archiver.encodeObject(QStringLiteral("passwordSet.username"), Value());
  archiver.encodeObject(QStringLiteral("reachSet.reach"), Value::Integer(2));
  archiver.encodeBool(QStringLiteral("natSet.enabled"), false);
  const QByteArray written = archiver.finishEncoding();
  // Read back by the library and written again by it: the same bytes.
  plist_t tree = nullptr;
  plist_from_bin(written.constData(), uint32_t(written.size()), &tree);
  // tree stays null if the library cannot parse the bytes, so this also shows that it accepts the
  // archive.
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(LibraryBytes(tree) == written);
  plist_free(tree);
}

}  // namespace
