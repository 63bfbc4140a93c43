#pragma once
// Writes a keyed archive: a binary property list whose top level names the archiver
// ("$archiver", "$version") and holds the archive's objects ("$objects", with the null
// object first) and the keyed values ("$top"), which refer to objects by index.
// Containers carry a class description, as the keyed-archive form expects of them.
//
// The same calls in the same order give the same bytes: objects are numbered in the order
// they are written, dictionaries in key order and sets in the order given.
#include <QByteArray>
#include <QString>
#include <vector>

#include "archive/value.hpp"

typedef void* plist_t;

namespace archive {

class KeyedArchiver {
 public:
  KeyedArchiver();
  ~KeyedArchiver();
  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

  // Stores `value` as an object (a null value as the null object) under `key`.
  void encodeObject(const QString& key, const Value& value);
  // Store a number or a flag directly under `key`, not as an object.
  void encodeInteger(const QString& key, qint64 value);
  void encodeBool(const QString& key, bool value);

  // The archive's bytes; the archiver is spent afterwards.
  QByteArray finishEncoding();

 private:
  quint64 add(const Value& value);
  quint64 classReference(const QString& name);
  void setTop(const QString& key, plist_t item);

  plist_t top_;
  plist_t objects_;
  quint64 count_ = 0;
  std::vector<std::pair<QString, quint64>> classes_;
};

}  // namespace archive
