/*
 * Builds tagged values through factories that each set the kind and the payload fields it uses.
 * Arrays, sets and dictionaries share items_; a dictionary also fills keys_, index for index, for
 * find to search. Equality compares items_ in order, even for sets.
 */
#include "archive/value.hpp"

#include <algorithm>

namespace archive {

Value Value::Boolean(bool value) {
  Value v;
  v.kind_ = Kind::Boolean;
  v.integer_ = value ? 1 : 0;
  return v;
}

Value Value::Integer(qint64 value) {
  Value v;
  v.kind_ = Kind::Integer;
  v.integer_ = value;
  return v;
}

Value Value::Real(double value) {
  Value v;
  v.kind_ = Kind::Real;
  v.real_ = value;
  return v;
}

Value Value::Text(QString value) {
  Value v;
  v.kind_ = Kind::Text;
  v.text_ = std::move(value);
  return v;
}

Value Value::Data(QByteArray value) {
  Value v;
  v.kind_ = Kind::Data;
  v.data_ = std::move(value);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::Set(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Set;
  v.items_ = std::move(items);
  return v;
}

Value Value::Dictionary(std::map<QString, Value> entries) {
  Value v;
  v.kind_ = Kind::Dictionary;
  v.keys_.reserve(static_cast<qsizetype>(entries.size()));
  v.items_.reserve(entries.size());
  // The map iterates in ascending key order, which leaves keys_ sorted as the binary search in
  // find requires.
  for (auto& [key, value] : entries) {
    v.keys_.append(key);
    v.items_.push_back(std::move(value));
  }
  return v;
}

// QSet iteration order is unspecified, so sorting gives equal sets equal Values.
Value Value::SortedTexts(const QSet<QString>& texts) {
  QStringList sorted(texts.begin(), texts.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<Value> items;
  items.reserve(static_cast<size_t>(sorted.size()));
  for (const auto& text : sorted) items.push_back(Text(text));
  return Set(std::move(items));
}

// Null for a non-dictionary or an absent key; otherwise the pointer refers into items_ and must
// not outlive this Value.
const Value* Value::find(const QString& key) const {
  if (kind_ != Kind::Dictionary) return nullptr;
  auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (at == keys_.end() || *at != key) return nullptr;
  return &items_[static_cast<size_t>(at - keys_.begin())];
}

// The kind check keeps Boolean(true) and Integer(1) unequal, though both store 1 in integer_.
bool operator==(const Value& a, const Value& b) {
  return a.kind_ == b.kind_ && a.integer_ == b.integer_ && a.real_ == b.real_ && a.text_ == b.text_ &&
         a.data_ == b.data_ && a.keys_ == b.keys_ && a.items_ == b.items_;
}

}  // namespace archive
