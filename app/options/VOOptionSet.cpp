/*
 * Implements what the option sets of a document share: reading and writing options by key,
 * archiving them, and offering them to the clipboard. Options are Qt properties named by
 * optionKeys(), with starting values from optionDefaults(), so the generic code here reaches them
 * without knowing the concrete set. Reading an archive has two stages: decodeValues() collects
 * values without touching the set, then assignDecoded() stores them. A document read keeps what it
 * can and reports the rest, while a paste is taken whole or refused.
 */
#include "VOOptionSet.hpp"

#include <QDebug>
#include <QScopedValueRollback>
#include <QUrl>
#include <algorithm>

#include "VOOptionValues.hpp"
#include "VOOstrelSet.hpp"
#include "VOLocalPortSet.hpp"
#include "VONATSet.hpp"
#include "VOPasswordSet.hpp"
#include "VOReachSet.hpp"
#include "VORootFolderSet.hpp"
#include "foundation/format.hpp"
#include "foundation/localized_string.hpp"
#include "foundation/pasteboard.hpp"

namespace {

const QString kIdentifier = QStringLiteral("identifier");
const QString kProperties = QStringLiteral("properties");

// "properties" and "enabled" make "properties.enabled".
QString PrefixedKey(const QString& prefix, const QString& key) { return prefix + QLatin1Char('.') + key; }

// Clipboard data comes from other programs: small archives only.
archive::Limits PasteboardLimits() {
  archive::Limits limits;
  // 1 << 20 is 1,048,576 bytes and 4 << 20 is 4,194,304, so an archive of the largest size may
  // expand to four times its length.
  limits.maximumBytes = 1 << 20;
  limits.maximumValues = 20'000;
  limits.maximumExpandedBytes = 4 << 20;
  return limits;
}

// Empty when the clipboard holds no option set, which is ordinary and stays silent; only data of
// the right type that fails to open is logged.
std::optional<archive::KeyedUnarchiver> OpenPasteboardData(const QMimeData* item) {
  if (!item || !item->hasFormat(VOOptionSet::kPasteboardType)) return std::nullopt;
  foundation::Error error;
  auto unarchiver = archive::KeyedUnarchiver::Open(item->data(VOOptionSet::kPasteboardType), PasteboardLimits(), &error);
  if (!unarchiver) qWarning().noquote() << foundation::Format(u"[ERROR] Unarchiver error: %@", {OptionValues::OneLine(error.text())});
  return unarchiver;
}

// Identifiers of the sets a paste may add: every kind that is not hidden.
bool IsPastableIdentifier(const QString& identifier) {
  for (const auto& kind : {VORootFolderSet::kIdentifier, VOReachSet::kIdentifier, VOPasswordSet::kIdentifier,
                           VOLocalPortSet::kIdentifier, VONATSet::kIdentifier}) {
    if (identifier == kind) return true;
  }
  return false;
}

}  // namespace

const QString VOOptionSet::kEnabledKey = QStringLiteral("enabled");
const QString VOOptionSet::kPasteboardType = QStringLiteral("vesk.ostrel.optionset");
const QString VOOptionSet::kPasteboardTypeTabularText = QStringLiteral("text/tab-separated-values");

VOOptionSet::VOOptionSet(QObject* parent) : QObject(parent) {}

VOOptionSet::~VOOptionSet() = default;

// Called from the body of a concrete set's constructor: while VOOptionSet's own constructor runs,
// virtual calls and property lookups don't reach the derived class yet, so its options would miss
// their defaults.
void VOOptionSet::finishInitialisation() { revertToInitialValues(); }

// Lower sortOrder() first, so the local port (100) comes before the router port (200). Equal
// orders fall back to the identifier in descending order, "b" before "a".
bool VOOptionSet::sortDescriptions(const VOOptionSet* a, const VOOptionSet* b) {
  if (a->sortOrder() != b->sortOrder()) return a->sortOrder() < b->sortOrder();
  return a->identifier() > b->identifier();
}

void VOOptionSet::sortSets(QList<VOOptionSet*>& sets) { std::stable_sort(sets.begin(), sets.end(), &sortDescriptions); }

QStringList VOOptionSet::keyPathsForValuesAffectingErrors() {
  return {QStringLiteral("stateErrors"), QStringLiteral("apiErrors")};
}

QStringList VOOptionSet::optionKeys() const { return {kEnabledKey}; }

// An essential set starts enabled, any other disabled. Setting "enabled" to none also returns to
// this value.
QVariantMap VOOptionSet::optionDefaults() const { return {{kEnabledKey, essential()}}; }

// The list is stored before the signals go out, so a slot that reads it back sees the new one. An
// equal list is signalled as well.
void VOOptionSet::setStateErrors(const QStringList& errors) {
  stateErrors_ = errors;
  emit stateErrorsChanged();
  emit errorsChanged();
}

void VOOptionSet::setApiErrors(const QStringList& errors) {
  apiErrors_ = errors;
  emit apiErrorsChanged();
  emit errorsChanged();
}

void VOOptionSet::setReadErrors(const QStringList& errors) {
  readErrors_ = errors;
  emit readErrorsChanged();
  emit errorsChanged();
}

void VOOptionSet::setEnabled(bool enabled) { changeOption(kEnabledKey, enabled_, enabled, &VOOptionSet::enabledChanged); }

// The format takes the identifier to make the table key: "options.title.%@" becomes
// "options.title.nat" for the router port.
QString VOOptionSet::localised(const QString& format) const {
  return foundation::LocalizedString(foundation::Format(format, {identifier()}));
}

QString VOOptionSet::localisedTitle() const { return localised(QStringLiteral("options.title.%@")); }

// Works from an identifier alone, without a set at hand. A missing title shows as the bare
// identifier, not as the whole key.
QString VOOptionSet::TitleForIdentifier(const QString& identifier) {
  const QString key = foundation::Format(u"options.title.%@", {identifier});
  const QString title = foundation::LocalizedString(key);
  return title == key ? identifier : title;
}

QString VOOptionSet::keyEquivalent() const {
  QString key = foundation::Format(u"options.keyequivalent.%@", {identifier()});
  QString text = foundation::LocalizedString(key);
  // The key coming back means that the table has no shortcut for this set.
  return text == key ? QString() : text;
}

QString VOOptionSet::localisedInfo() const { return localised(QStringLiteral("options.info.%@")); }

// Whether an option holds nothing. A null string is none but an empty, non-null one is a value;
// numbers and flags are never none, so 0 and false count as values.
bool VOOptionSet::IsNone(const QVariant& value) {
  if (!value.isValid()) return true;
  switch (value.typeId()) {
    case QMetaType::QString: return value.toString().isNull();
    case QMetaType::QUrl: return value.toUrl().isEmpty();
    default: return false;
  }
}

// Keys outside optionKeys() give an invalid value, which keeps other QObject properties, such as
// objectName, out of reach.
QVariant VOOptionSet::value(const QString& key) const {
  if (!optionKeys().contains(key)) return {};
  return property(key.toUtf8().constData());
}

bool VOOptionSet::setValue(const QString& key, const QVariant& value) {
  if (!optionKeys().contains(key)) return false;
  QByteArray name = key.toUtf8();
  if (value.isValid()) return setProperty(name.constData(), value);
  // None: a number or a flag takes its default, any other option becomes empty.
  QMetaType type = property(name.constData()).metaType();
  // The property's present type decides, since an invalid value carries none of its own.
  switch (type.id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong: return setNilValueForKey(key);
    default: return setProperty(name.constData(), QVariant(type));
  }
}

bool VOOptionSet::validateValue(const QString&, const QVariant&, foundation::Error*) const { return true; }

// False, with the option unchanged, when the key has no default to return to.
bool VOOptionSet::setNilValueForKey(const QString& key) {
  QVariantMap defaults = optionDefaults();
  auto found = defaults.constFind(key);
  if (found == defaults.constEnd()) return false;
  return setProperty(key.toUtf8().constData(), *found);
}

// Goes through the property setters, so changes pass the same path as any other assignment.
// Options without a default are left as they are.
void VOOptionSet::revertToInitialValues() {
  QVariantMap defaults = optionDefaults();
  for (const auto& key : optionKeys()) {
    auto found = defaults.constFind(key);
    if (found != defaults.constEnd()) setProperty(key.toUtf8().constData(), *found);
  }
}

bool VOOptionSet::countsForActivity(const QString&) const { return true; }

void VOOptionSet::optionDidChange(const QString&, const QVariant&, const QVariant&) {}

QString VOOptionSet::confirmationForChange(const QString&, const QVariant&) const { return {}; }

// A set counts as active even while disabled if one of its options was changed. With a default
// port of 8080, a stored 9090 makes it active; an option without a default does so as soon as it
// holds a value.
bool VOOptionSet::isActive() const {
  if (essential() || enabled()) return true;
  QVariantMap defaults = optionDefaults();
  for (const auto& key : optionKeys()) {
    if (!countsForActivity(key)) continue;
    QVariant current = value(key);
    auto found = defaults.constFind(key);
    if (found == defaults.constEnd()) {
      if (!IsNone(current)) return true;
    } else if (IsNone(current) || current != *found) {
      // An option that has a default but was emptied counts as changed too.
      return true;
    }
  }
  return false;
}

// The changed keys are ignored here: every option that holds a value is returned.
QVariantMap VOOptionSet::associatedValuesForChangedKeyPaths(const QSet<QString>&) const {
  QVariantMap values;
  for (const auto& key : optionKeys()) {
    QVariant current = value(key);
    if (!IsNone(current)) values.insert(key, current);
  }
  return values;
}

// ---- Archiving ----

std::optional<archive::Value> VOOptionSet::optionToArchive(const QString&, const QVariant& value) const {
  // None becomes a default-built Value and not nullopt, because encodeOptions() skips a key only
  // for nullopt.
  if (IsNone(value)) return archive::Value();
  switch (value.typeId()) {
    case QMetaType::Bool: return archive::Value::Integer(value.toBool() ? 1 : 0);
    case QMetaType::ULongLong:
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt: return archive::Value::Integer(value.toLongLong());
    case QMetaType::QString: return archive::Value::Text(value.toString());
    case QMetaType::QVariantMap: {
      std::map<QString, archive::Value> entries;
      const QVariantMap map = value.toMap();
      // Entries are stored as text whatever their type, so a number 80 is written as "80".
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) entries[it.key()] = archive::Value::Text(it.value().toString());
      return archive::Value::Dictionary(std::move(entries));
    }
    default: return archive::Value();
  }
}

// Knows only "enabled". Sets with further options must decode them in an override, since nullopt
// marks the key as left out.
std::optional<QVariant> VOOptionSet::optionFromArchive(const QString& key, const archive::Value& value,
                                                       foundation::Error*) const {
  if (key == kEnabledKey) return OptionValues::Flag(value);
  return std::nullopt;
}

QStringList VOOptionSet::entriesLeftOut(const QString&, const archive::Value&) const { return {}; }

void VOOptionSet::encodeOptions(archive::KeyedArchiver& archiver, const QString& prefix) const {
  for (const auto& key : optionKeys()) {
    if (auto stored = optionToArchive(key, value(key))) archiver.encodeObject(PrefixedKey(prefix, key), *stored);
  }
}

// Reads the options without changing any. Strict decoding stops at the first entry it would have
// to leave out; otherwise such entries are listed in leftOut and decoding goes on.
VOOptionSet::Decoded VOOptionSet::decodeValues(const archive::KeyedUnarchiver& unarchiver, const QString& prefix,
                                               bool strict) const {
  // Restored on each return path, so the flag holds only while the hooks below run.
  const QScopedValueRollback strictly(decodingStrictly_, strict);
  Decoded decoded;
  for (const auto& key : optionKeys()) {
    archive::Value stored = unarchiver.value(PrefixedKey(prefix, key));
    if (stored.isNull()) {
      // Kept as none and not skipped, so that assigning it clears or resets what the set held
      // before.
      decoded.values.insert(key, QVariant());
      continue;
    }
    auto option = optionFromArchive(key, stored, &decoded.error);
    // The values decoded so far stay in the result; this key and those after it are absent from
    // it.
    if (decoded.error) return decoded;
    // No option at all means the whole key is left out; otherwise entriesLeftOut() may name parts
    // of a value that was accepted.
    const QStringList leftOut = option ? entriesLeftOut(key, stored) : QStringList{key};
    if (!leftOut.isEmpty() && strict) {
      decoded.refused = true;
      return decoded;
    }
    decoded.leftOut += leftOut;
    decoded.values.insert(key, option.value_or(QVariant()));
  }
  return decoded;
}

void VOOptionSet::assignDecoded(const QVariantMap& values) {
  // In key order, so "enabled" comes first as in the file.
  for (const auto& key : optionKeys()) {
    // Keys absent from `values`, as after a decoding error, keep what the set holds.
    auto found = values.constFind(key);
    if (found != values.constEnd()) setValue(key, *found);
  }
}

// Takes what can be read. With keys "enabled", "a" and "b" and an error at "a", only "enabled" is
// assigned, the set is then disabled, and the error is returned.
foundation::Error VOOptionSet::decodeOptions(const archive::KeyedUnarchiver& unarchiver, const QString& prefix) {
  Decoded decoded = decodeValues(unarchiver, prefix, false);
  decodedValuesWillBeAssigned(decoded.values);
  assignDecoded(decoded.values);
  // Must follow the assignment, which may just have enabled the set from the archive.
  if (decoded.error) setEnabled(false);
  optionsDecoded();
  QStringList errors;
  if (!decoded.leftOut.isEmpty()) {
    errors.append(foundation::Format(foundation::LocalizedString(QStringLiteral("option.read.leftout")),
                                     {decoded.leftOut.join(QStringLiteral(", "))}));
  }
  // Set even when empty, to clear the messages of an earlier read.
  setReadErrors(errors);
  return decoded.error;
}

// The identifier lies beside the options, so a paste can tell the kind of set before decoding any
// of them.
QByteArray VOOptionSet::encodedData() const {
  archive::KeyedArchiver archiver;
  archiver.encodeObject(kIdentifier, archive::Value::Text(identifier()));
  encodeOptions(archiver, kProperties);
  return archiver.finishEncoding();
}

// Reads only the kind of set; its options are not decoded, so a later readFromPasteboardItem() can
// still refuse them.
QString VOOptionSet::identifierFromPasteboardItem(const QMimeData* item) {
  auto unarchiver = OpenPasteboardData(item);
  if (!unarchiver) return {};
  archive::Value identifier = unarchiver->value(kIdentifier);
  if (!identifier.isText() || !IsPastableIdentifier(identifier.text())) return {};
  return identifier.text();
}

bool VOOptionSet::readFromPasteboardItem(const QMimeData* item) {
  if (hidden()) return false;
  auto unarchiver = OpenPasteboardData(item);
  if (!unarchiver) return false;
  archive::Value pasted = unarchiver->value(kIdentifier);
  // Options of another kind are not taken, even where key names agree.
  if (!pasted.isText() || pasted.text() != identifier()) return false;
  // Strict, and finished before anything is assigned, so a refused paste leaves this set as it
  // was.
  Decoded decoded = decodeValues(*unarchiver, kProperties, true);
  if (decoded.refused || decoded.error) {
    qWarning().noquote() << foundation::Format(u"[ERROR] Pasted option set refused: %@",
                                               {decoded.error ? OptionValues::OneLine(decoded.error.text()) : QStringLiteral("a value is out of range")});
    return false;
  }
  decodedValuesWillBeAssigned(decoded.values);
  assignDecoded(decoded.values);
  optionsDecoded();
  return true;
}

// ---- Text forms ----

QString VOOptionSet::describeOption(const QString&, const QVariant& value) const {
  switch (value.typeId()) {
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::QUrl: return value.toUrl().toDisplayString(QUrl::PreferLocalFile);
    default: return value.toString();
  }
}

// Lists options in optionKeys() order, not in the map's alphabetical one. A describeOption() that
// returns a null string hides its option; an empty text is still listed.
QList<QPair<QString, QString>> VOOptionSet::describedOptions() const {
  QList<QPair<QString, QString>> described;
  const QVariantMap values = associatedValuesForChangedKeyPaths();
  for (const auto& key : optionKeys()) {
    auto found = values.constFind(key);
    if (found == values.constEnd()) continue;
    QString text = describeOption(key, *found);
    if (!text.isNull()) described.append({key, text});
  }
  return described;
}

QString VOOptionSet::stringValue() const {
  QStringList entries;
  const QString entryFormat = foundation::LocalizedString(QStringLiteral("optionset.pasteboard.keyvalue"));
  for (const auto& [key, text] : describedOptions()) entries.append(foundation::Format(entryFormat, {key, text}));
  return foundation::Format(foundation::LocalizedString(QStringLiteral("optionset.pasteboard.identifier")),
                            {identifier(), localisedTitle(),
                             entries.join(foundation::LocalizedString(QStringLiteral("optionset.pasteboard.keyvalue.divider")))});
}

QString VOOptionSet::tabularValue() const {
  QStringList lines;
  // One row per option, such as "enabled", a tab and "1". Tabs and line breaks separate cells and
  // rows, hence OneCell() for the text.
  for (const auto& [key, text] : describedOptions()) lines.append(key + QLatin1Char('\t') + OptionValues::OneCell(text));
  return lines.join(QLatin1Char('\n'));
}

QStringList VOOptionSet::writableTypesForPasteboard() const {
  return {kPasteboardType, foundation::kPasteboardTypeString, kPasteboardTypeTabularText};
}

QVariant VOOptionSet::pasteboardPropertyListForType(const QString& type) const {
  if (type == kPasteboardType) return encodedData();
  if (type == kPasteboardTypeTabularText) return tabularValue();
  // Any type not matched above gets the readable text.
  return stringValue();
}

QMimeData* VOOptionSet::pasteboardWriter() const {
  // Made without a parent, so whoever receives it takes it over.
  auto* item = new QMimeData;
  foundation::WriteToMimeData(*this, *item);
  return item;
}

QString VOOptionSet::objectSpecifier() const {
  // A set outside a scripting container has no specifier.
  return scriptingContainer_ ? scriptingContainer_->objectSpecifierForOptionSet(this) : QString();
}
