#pragma once
// One value of a keyed archive: the few kinds an archive may hold (null, flag, whole
// number, real number, text, data, array, set, dictionary from text). Values are plain
// trees; a set keeps its members in the order it was given them, so a writer that wants
// the same bytes for the same contents gives them sorted (see Value::SortedTexts).
#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <map>
#include <vector>

namespace archive {

class Value {
 public:
  enum class Kind { Null, Boolean, Integer, Real, Text, Data, Array, Set, Dictionary };

  Value() = default;  // null
  static Value Boolean(bool value);
  static Value Integer(qint64 value);
  static Value Real(double value);
  static Value Text(QString value);
  static Value Data(QByteArray value);
  static Value Array(std::vector<Value> items);
  static Value Set(std::vector<Value> items);
  // Keys come out sorted, whatever order they went in.
  static Value Dictionary(std::map<QString, Value> entries);
  // A set of texts in sorted order, so equal sets archive to equal bytes.
  static Value SortedTexts(const QSet<QString>& texts);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isText() const { return kind_ == Kind::Text; }

  // Each accessor answers its kind's value, or an empty one for any other kind.
  bool boolean() const { return kind_ == Kind::Boolean && integer_ != 0; }
  qint64 integer() const { return kind_ == Kind::Integer ? integer_ : 0; }
  double real() const { return kind_ == Kind::Real ? real_ : 0; }
  const QString& text() const { return text_; }
  const QByteArray& data() const { return data_; }
  // Members of an array or a set; values of a dictionary, in key order.
  const std::vector<Value>& items() const { return items_; }
  // Keys of a dictionary, sorted.
  const QStringList& keys() const { return keys_; }
  // The value of `key` in a dictionary, or nullptr.
  const Value* find(const QString& key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  qint64 integer_ = 0;
  double real_ = 0;
  QString text_;
  QByteArray data_;
  QStringList keys_;
  std::vector<Value> items_;
};

}  // namespace archive
