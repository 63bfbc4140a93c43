// The wire and naming contract of the service's messages, which the application decodes.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "server.pb.h"

namespace {

using google::protobuf::FieldDescriptor;

// Reads the names from the descriptors, which carry the compiled schema at run time, so a renamed
// package, message or nested enumeration fails here.
TEST(ServerProto, FileAndMessageNames) {
  const auto* file = ::protobuf::LogEntry::descriptor()->file();
  EXPECT_EQ(file->name(), "server.proto");
  EXPECT_EQ(file->package(), "protobuf");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // This prefix is put in front of the class names generated for Objective-C, so changing it
  // renames those classes.
  EXPECT_EQ(file->options().objc_class_prefix(), "VOPB");
  EXPECT_EQ(::protobuf::StateError::descriptor()->full_name(), "protobuf.StateError");
  EXPECT_EQ(::protobuf::StateSnapshot::descriptor()->full_name(), "protobuf.StateSnapshot");
  EXPECT_EQ(::protobuf::LogEntry::descriptor()->full_name(), "protobuf.LogEntry");
  EXPECT_EQ(::protobuf::LogEntry::HTTPMethod_descriptor()->full_name(), "protobuf.LogEntry.HTTPMethod");
  EXPECT_EQ(::protobuf::LogEntry::Scheme_descriptor()->full_name(), "protobuf.LogEntry.Scheme");
}

// Every field's number, type and JSON name, so a slip in the schema shows here.
TEST(ServerProto, FieldTable) {
  struct Field {
    const google::protobuf::Descriptor* message;
    const char* name;
    int number;
    FieldDescriptor::Type type;
    // The name used in the JSON form, by default the field name in lower camel case: time_stamp
    // becomes timeStamp.
    const char* json;
    bool repeated;
  };
  const auto* error = ::protobuf::StateError::descriptor();
  const auto* snapshot = ::protobuf::StateSnapshot::descriptor();
  const auto* log = ::protobuf::LogEntry::descriptor();
  // Map fields are listed as repeated messages, since that is how descriptors present them. A new
  // schema field needs a row here and a higher count below.
  const Field fields[] = {
      {error, "option", 1, FieldDescriptor::TYPE_STRING, "option", false},
      {error, "message", 2, FieldDescriptor::TYPE_STRING, "message", false},
      {error, "cause", 3, FieldDescriptor::TYPE_STRING, "cause", false},
      {snapshot, "name", 1, FieldDescriptor::TYPE_STRING, "name", false},
      {snapshot, "errors", 2, FieldDescriptor::TYPE_MESSAGE, "errors", true},
      {snapshot, "values", 3, FieldDescriptor::TYPE_MESSAGE, "values", true},
      {snapshot, "children", 4, FieldDescriptor::TYPE_MESSAGE, "children", true},
      {log, "status", 1, FieldDescriptor::TYPE_INT32, "status", false},
      {log, "bytes", 2, FieldDescriptor::TYPE_INT64, "bytes", false},
      {log, "time_stamp", 3, FieldDescriptor::TYPE_INT64, "timeStamp", false},
      {log, "elapsed", 4, FieldDescriptor::TYPE_INT64, "elapsed", false},
      {log, "method", 5, FieldDescriptor::TYPE_ENUM, "method", false},
      {log, "scheme", 6, FieldDescriptor::TYPE_ENUM, "scheme", false},
      {log, "host", 7, FieldDescriptor::TYPE_STRING, "host", false},
      {log, "path", 8, FieldDescriptor::TYPE_STRING, "path", false},
      {log, "proto", 9, FieldDescriptor::TYPE_STRING, "proto", false},
      {log, "remote_address", 10, FieldDescriptor::TYPE_STRING, "remoteAddress", false},
      {log, "user_agent", 11, FieldDescriptor::TYPE_STRING, "userAgent", false},
      {log, "request_id", 12, FieldDescriptor::TYPE_STRING, "requestId", false},
      {log, "elapsed_ui", 13, FieldDescriptor::TYPE_STRING, "elapsedUi", false},
      {log, "panic", 100, FieldDescriptor::TYPE_STRING, "panic", false},
  };
  for (const auto& f : fields) {
    const FieldDescriptor* field = f.message->FindFieldByName(f.name);
    ASSERT_NE(field, nullptr) << f.name;
    EXPECT_EQ(field->number(), f.number) << f.name;
    EXPECT_EQ(field->type(), f.type) << f.name;
    EXPECT_EQ(field->json_name(), f.json) << f.name;
    EXPECT_EQ(field->is_repeated(), f.repeated) << f.name;
  }
  // The loop above looks up only the fields in the table; these counts catch a field that was
  // added to the schema but not listed.
  EXPECT_EQ(error->field_count(), 3);
  EXPECT_EQ(snapshot->field_count(), 4);
  EXPECT_EQ(log->field_count(), 14);

  // A map is encoded as repeated entry messages with the key as field 1 and the value as field 2.
  // The map_entry option tells it apart from an ordinary repeated message.
  for (const char* map : {"values", "children"}) {
    const auto* entry = snapshot->FindFieldByName(map)->message_type();
    EXPECT_TRUE(entry->options().map_entry()) << map;
    EXPECT_EQ(entry->FindFieldByNumber(1)->name(), "key");
    EXPECT_EQ(entry->FindFieldByNumber(2)->name(), "value");
  }
  EXPECT_EQ(snapshot->FindFieldByName("children")->message_type()->name(), "ChildrenEntry");
  // The values of the children map are snapshots themselves, so snapshots nest to any depth as a
  // tree.
  EXPECT_EQ(snapshot->FindFieldByName("children")->message_type()->FindFieldByNumber(2)->message_type(), snapshot);
}

TEST(ServerProto, EnumerationValues) {
  using E = ::protobuf::LogEntry;
  const std::pair<const char*, int> methods[] = {{"GET", 0},     {"HEAD", 1},    {"POST", 2},
                                                 {"PUT", 3},     {"PATH", 4},    {"DELETE", 5},
                                                 {"CONNECT", 6}, {"OPTIONS", 7}, {"TRACE", 8}};
  // Checks both directions, name to number and number to name; the count after the loop catches a
  // value missing from the table.
  for (const auto& [name, value] : methods) {
    E::HTTPMethod parsed;
    ASSERT_TRUE(E::HTTPMethod_Parse(name, &parsed)) << name;
    EXPECT_EQ(parsed, value) << name;
    EXPECT_EQ(E::HTTPMethod_Name(static_cast<E::HTTPMethod>(value)), name);
  }
  EXPECT_EQ(E::HTTPMethod_descriptor()->value_count(), 9);
  EXPECT_EQ(E::Scheme_Name(E::HTTP), "HTTP");
  EXPECT_EQ(E::Scheme_Name(E::HTTPS), "HTTPS");
  EXPECT_EQ(E::HTTPS, 1);

  // An unknown value survives a round trip and prints as its number.
  E entry;
  // Enumerations in proto3 are open, so a number without a name can be stored and is kept by the
  // parser.
  entry.set_method(static_cast<E::HTTPMethod>(42));
  E decoded;
  ASSERT_TRUE(decoded.ParseFromString(entry.SerializeAsString()));
  EXPECT_EQ(decoded.method(), 42);
  EXPECT_EQ(decoded.ShortDebugString(), "method: 42");
}

TEST(ServerProto, WireForm) {
  ::protobuf::StateSnapshot root;
  root.set_name("ostrel");
  // Asking for a mutable map adds no entry, and an empty map takes no bytes on the wire.
  root.mutable_values();
  root.mutable_children();
  // Byte 0x0a is the tag of field 1 with a length (1 << 3 | 2), 0x06 is the length, and the six
  // letters follow, 8 bytes in all.
  EXPECT_EQ(root.SerializeAsString(), std::string("\x0a\x06ostrel", 8));

  // GET over HTTP: both enumerations are 0 and take no bytes.
  ::protobuf::LogEntry get;
  get.set_status(200);
  get.set_method(::protobuf::LogEntry::GET);
  get.set_scheme(::protobuf::LogEntry::HTTP);
  // Byte 0x08 is the tag of field 1 as a varint. 200 needs two bytes, lowest seven bits first: 72
  // with the continuation bit is 0xc8, then 1 for the remaining 128.
  EXPECT_EQ(get.SerializeAsString(), std::string("\x08\xc8\x01", 3));
  ::protobuf::LogEntry decoded;
  ASSERT_TRUE(decoded.ParseFromString(get.SerializeAsString()));
  // Neither field was sent, so both read back as their default of 0, which is GET and HTTP.
  EXPECT_EQ(decoded.method(), ::protobuf::LogEntry::GET);
  EXPECT_EQ(decoded.scheme(), ::protobuf::LogEntry::HTTP);

  // panic is field 100: its tag (100 << 3 | 2 = 802) takes two bytes.
  ::protobuf::LogEntry failure;
  failure.set_panic("x");
  // 802 is 6 * 128 + 34, so the tag is 34 with the continuation bit, 0xa2, then 0x06. The length 1
  // and the letter follow.
  EXPECT_EQ(failure.SerializeAsString(), std::string("\xa2\x06\x01x", 4));

  ::protobuf::LogEntry patch;
  patch.set_method(::protobuf::LogEntry::PATH);
  patch.set_scheme(::protobuf::LogEntry::HTTPS);
  // The tags are 5 << 3 = 0x28 and 6 << 3 = 0x30, each followed by its value, 4 and 1. Unlike the
  // zeros above, these values must be written.
  EXPECT_EQ(patch.SerializeAsString(), std::string("\x28\x04\x30\x01", 4));
}

TEST(ServerProto, DecoderKeepsUnknownFields) {
  // Field 50 (varint 7) is not in the schema; it must survive decode and re-encode.
  const std::string wire("\x08\xc8\x01\x90\x03\x07", 6);
  ::protobuf::LogEntry entry;
  // Bytes 0x90 0x03 are the tag of field 50: 50 << 3 = 400 = 3 * 128 + 16, and 16 with the
  // continuation bit is 0x90.
  ASSERT_TRUE(entry.ParseFromString(wire));
  EXPECT_EQ(entry.status(), 200);
  // The bytes can match exactly because the unknown field comes last in the input, and the C++
  // serializer writes unknown fields after the known ones.
  EXPECT_EQ(entry.SerializeAsString(), wire);
}

}  // namespace
