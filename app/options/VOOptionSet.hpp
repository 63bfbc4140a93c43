#pragma once
// An option set: the unit in which a site is configured. Each site has one set of each of
// six kinds (the folder, the reach, the host name, the passwords, the local port, the router
// port). A set knows its identifier, its option keys and their defaults, whether it counts as
// active, how it archives its values (the document file and the clipboard), how it reads as
// text, and which errors the web-server service reported against it.
//
// Options are Qt properties named after their keys. Every change of an option is announced
// twice: by the property's own NOTIFY signal and by optionChanged with the key, the old and
// the new value, which is what the document observes. Main thread only.
#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "archive/keyed_archiver.hpp"
#include "archive/keyed_unarchiver.hpp"
#include "foundation/error.hpp"

class VOOptionSet;

// What holds option sets for scripting (the document): it names a set for scripts.
class VOOptionSetScriptingContainer {
 public:
  virtual ~VOOptionSetScriptingContainer() = default;
  // The scripting name of `set` within the container, or an empty text when the set is not
  // the container's.
  virtual QString objectSpecifierForOptionSet(const VOOptionSet* set) const = 0;
};

class VOOptionSet : public QObject {
  Q_OBJECT
  Q_PROPERTY(QStringList optionKeys READ optionKeys CONSTANT)
  Q_PROPERTY(QStringList errors READ errors NOTIFY errorsChanged)
  Q_PROPERTY(QStringList stateErrors READ stateErrors WRITE setStateErrors NOTIFY stateErrorsChanged)
  Q_PROPERTY(QStringList apiErrors READ apiErrors WRITE setApiErrors NOTIFY apiErrorsChanged)
  Q_PROPERTY(QStringList readErrors READ readErrors NOTIFY readErrorsChanged)
  Q_PROPERTY(QString identifier READ identifier CONSTANT)
  Q_PROPERTY(qint64 sortOrder READ sortOrder CONSTANT)
  Q_PROPERTY(bool essential READ essential CONSTANT)
  Q_PROPERTY(bool hidden READ hidden CONSTANT)
  Q_PROPERTY(bool enabledHidden READ enabledHidden CONSTANT)
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
  Q_PROPERTY(QString localisedTitle READ localisedTitle CONSTANT)
  Q_PROPERTY(QString keyEquivalent READ keyEquivalent CONSTANT)
  Q_PROPERTY(QString localisedInfo READ localisedInfo CONSTANT)

 public:
  // The clipboard and drag type of option-set data.
  static const QString kPasteboardType;
  // The clipboard form without digests, one option a line: key, tab, value.
  static const QString kPasteboardTypeTabularText;
  // The option of every set: whether the set is on.
  static const QString kEnabledKey;

  ~VOOptionSet() override;

  // The order of every list of sets: sortOrder ascending, then identifier descending.
  static bool sortDescriptions(const VOOptionSet* a, const VOOptionSet* b);
  static void sortSets(QList<VOOptionSet*>& sets);
  static QStringList keyPathsForValuesAffectingErrors();
  // The identifier in the item's option-set data, or an empty text: without such data, when
  // the data is no archive, or when it names no set that a paste may add (hidden sets never).
  static QString identifierFromPasteboardItem(const QMimeData* item);

  virtual QStringList optionKeys() const;
  virtual QVariantMap optionDefaults() const;
  QStringList errors() const { return apiErrors_ + stateErrors_ + readErrors_; }
  const QStringList& stateErrors() const { return stateErrors_; }
  void setStateErrors(const QStringList& errors);
  const QStringList& apiErrors() const { return apiErrors_; }
  void setApiErrors(const QStringList& errors);
  // What the last reading of a document file had to leave out of this set (values that
  // were damaged or of the wrong kind), until an option of the set changes.
  const QStringList& readErrors() const { return readErrors_; }
  virtual QString identifier() const { return {}; }
  virtual qint64 sortOrder() const { return 0; }
  virtual bool essential() const { return false; }
  virtual bool hidden() const { return false; }
  virtual bool enabledHidden() const { return false; }
  bool enabled() const { return enabled_; }
  void setEnabled(bool enabled);
  QString localisedTitle() const;
  // The title of the set kind `identifier` names, for texts a person reads; the identifier
  // itself when no set kind has that name.
  static QString TitleForIdentifier(const QString& identifier);
  QString keyEquivalent() const;
  QString localisedInfo() const;
  VOOptionSetScriptingContainer* scriptingContainer() const { return scriptingContainer_; }
  // The container does not belong to the set; the document that holds the set sets it.
  void setScriptingContainer(VOOptionSetScriptingContainer* container) { scriptingContainer_ = container; }

  // The option of `key` (none as an invalid QVariant or an empty value of the option's type).
  QVariant value(const QString& key) const;
  // Sets the option of `key`. None (an invalid QVariant) gives a number or a flag its
  // default and makes any other option empty. False for a key that is not one of
  // optionKeys or a value of a type the option can't take.
  bool setValue(const QString& key, const QVariant& value);
  // Whether a person may give `value` to the option of `key` (the value of an edit); false
  // with `error` (domain the set's class name, code -1, a message for the person) when not.
  // Every value may by default.
  virtual bool validateValue(const QString& key, const QVariant& value, foundation::Error* error = nullptr) const;
  // Gives the option of `key` its default; false for a key without one.
  bool setNilValueForKey(const QString& key);
  void revertToInitialValues();
  bool isActive() const;
  // Every option whose value is present, by key: the body posted to the service.
  QVariantMap associatedValuesForChangedKeyPaths(const QSet<QString>& keyPaths = {}) const;

  // Writes every option under "<prefix>.<key>".
  virtual void encodeOptions(archive::KeyedArchiver& archiver, const QString& prefix) const;
  // Reads every option from "<prefix>.<key>" of a document file. A value that is absent, null,
  // of the wrong kind or out of range counts as absent: the option gets its default (or none).
  // A damaged entry of a list (one user of the passwords) is left out alone. What was left
  // out becomes `readErrors`.
  // An error comes back only when a value could not be used for a reason outside the file
  // (a folder that no longer exists); the other options are still read.
  virtual foundation::Error decodeOptions(const archive::KeyedUnarchiver& unarchiver, const QString& prefix);

  // The option-set data of the clipboard: identifier and "properties.<key>" values.
  QByteArray encodedData() const;
  // The plain-text form; password digests are never part of it.
  QString stringValue() const;
  // The tabular form, one option a line (key, tab, value); no digests either.
  QString tabularValue() const;
  QStringList writableTypesForPasteboard() const;
  QVariant pasteboardPropertyListForType(const QString& type) const;
  // A new clipboard item holding every form; the caller owns it.
  QMimeData* pasteboardWriter() const;
  // Applies pasted values when the item's data names this set. Pasted data comes from other
  // programs: every value is checked, and one bad value refuses the whole item (nothing
  // changes). Hidden sets take no pasted values.
  bool readFromPasteboardItem(const QMimeData* item);

  QString objectSpecifier() const;

 signals:
  void optionChanged(const QString& key, const QVariant& oldValue, const QVariant& newValue);
  void enabledChanged();
  void stateErrorsChanged();
  void apiErrorsChanged();
  void readErrorsChanged();
  void errorsChanged();

 protected:
  explicit VOOptionSet(QObject* parent = nullptr);
  // Kinds call this at the end of their constructor, once their options exist.
  void finishInitialisation();

  // The option of `key` as read from an archive value that is neither absent nor null;
  // nothing when the value is of the wrong kind or out of range. The root folder set also
  // reports a folder it cannot find through `error`.
  virtual std::optional<QVariant> optionFromArchive(const QString& key, const archive::Value& value,
                                                    foundation::Error* error) const;
  // The entries of the archive value of `key` that optionFromArchive leaves out while it
  // keeps the others (names on one line); none by default.
  virtual QStringList entriesLeftOut(const QString& key, const archive::Value& value) const;
  // The archive form of the option of `key`; nothing to leave the key out.
  virtual std::optional<archive::Value> optionToArchive(const QString& key, const QVariant& value) const;
  // The text of an option value in the clipboard's text forms.
  virtual QString describeOption(const QString& key, const QVariant& value) const;
  // Whether `key` takes part in the activity test.
  virtual bool countsForActivity(const QString& key) const;
  // Called with the values read from a file or a paste, before they are assigned.
  virtual void decodedValuesWillBeAssigned(QVariantMap&) {}
  // Called after values from a file or a paste were assigned.
  virtual void optionsDecoded() {}
  // Called for every change of an option, after it is stored and announced.
  virtual void optionDidChange(const QString& key, const QVariant& oldValue, const QVariant& newValue);
  // True while values are read strictly (a paste or a drop): a reading hook may then refuse
  // what it would take from a file.
  bool decodingStrictly() const { return decodingStrictly_; }

 public:
  // What a person must agree to before `key` becomes `value` through the set's view (a
  // question, with what follows from it); empty when nothing needs asking.
  virtual QString confirmationForChange(const QString& key, const QVariant& value) const;

 protected:

  // Stores `value` in `member` and announces the change, unless the value is present and
  // equal to the stored one (setting none always counts as a change).
  template <class Kind, class T>
  void changeOption(const QString& key, T& member, const T& value, void (Kind::*notify)()) {
    QVariant newValue = QVariant::fromValue(value);
    if (member == value && !IsNone(newValue)) return;
    QVariant oldValue = QVariant::fromValue(member);
    member = value;
    emit(static_cast<Kind*>(this)->*notify)();
    // The person has seen what a reading left out once they change the set.
    if (!readErrors_.isEmpty()) setReadErrors({});
    emit optionChanged(key, oldValue, newValue);
    optionDidChange(key, oldValue, newValue);
  }

 public:
  // A missing value: invalid, or a null text, an empty URL.
  static bool IsNone(const QVariant& value);

 private:
  struct Decoded {
    QVariantMap values;  // key to value; an invalid QVariant for none
    QStringList leftOut; // what the archive held but could not be used, for readErrors
    bool refused = false;
    foundation::Error error;
  };
  // Reads the options under `prefix`; `strict` refuses on the first bad value instead of
  // counting it as absent.
  Decoded decodeValues(const archive::KeyedUnarchiver& unarchiver, const QString& prefix, bool strict) const;
  void assignDecoded(const QVariantMap& values);
  void setReadErrors(const QStringList& errors);
  // The present options that the text forms show, in key order, with their texts.
  QList<QPair<QString, QString>> describedOptions() const;
  QString localised(const QString& format) const;

  QStringList stateErrors_;
  QStringList apiErrors_;
  QStringList readErrors_;
  bool enabled_ = false;
  VOOptionSetScriptingContainer* scriptingContainer_ = nullptr;
  mutable bool decodingStrictly_ = false;
};
