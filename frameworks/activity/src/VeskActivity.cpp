/*
 * Keeps one activity's names, signatures, completion flag and history, and announces each change
 * through a signal. Status, result and error calls all end in addHistory, which turns the text
 * into a dated entry, makes it the current state and then appends it to the history. Completion is
 * a separate flag, raised after the result entry is in. Setters given the value already held emit
 * nothing.
 */
#include "VeskActivity/VeskActivity.hpp"

#include "foundation/localized_string.hpp"
#include "foundation/pasteboard.hpp"

using foundation::Format;
using foundation::ListChange;

VeskActivity::VeskActivity() = default;

VeskActivity::VeskActivity(const QString& activity, const QString& identifier)
    : activity_(activity), identifier_(identifier) {}

VeskActivity::~VeskActivity() = default;

void VeskActivity::setActivity(const QString& activity) {
  if (activity == activity_) return;
  activity_ = activity;
  emit activityChanged(activity_);
}

void VeskActivity::setIdentifier(const QString& identifier) {
  if (identifier == identifier_) return;
  identifier_ = identifier;
  emit identifierChanged(identifier_);
}

QString VeskActivity::localisedActivity() const { return foundation::LocalizedString(activity_); }

void VeskActivity::addSignSignature(const QVariant& signature) {
  // A signature already present is ignored, so the list gains no duplicates and observers hear
  // only of real additions.
  if (sign_signatures_.contains(signature)) return;
  QVariantList old = sign_signatures_;
  sign_signatures_.append(signature);
  // The new index equals the old size: with two signatures stored, the third is reported at index
  // 2.
  emit signSignaturesChanged(old, sign_signatures_, ListChange{ListChange::Kind::Insertion, {old.size()}});
}

void VeskActivity::setIsCompleted(bool isCompleted) {
  if (isCompleted == is_completed_) return;
  is_completed_ = isCompleted;
  emit isCompletedChanged(is_completed_);
}

void VeskActivity::updateStatus(const QString& format, const foundation::FormatArguments& arguments) {
  addHistory(Format(format, arguments));
}

void VeskActivity::completeWithResult(const QString& format, const foundation::FormatArguments& arguments) {
  // The entry goes in before the flag, because a listening controller drops the activity from its
  // list once the flag turns true.
  addHistory(Format(format, arguments));
  // A second completion adds its entry; the flag is already set and changes no list.
  setIsCompleted(true);
}

void VeskActivity::completeWithError(const foundation::Error& error) { addError(error); }

void VeskActivity::addError(const foundation::Error& error) {
  // For domain "Net" and code 404 the key is "Net.errorcode.404"; getting the key back means there
  // is no text for it, and the entry then ends in "(404)".
  const QString key = Format(u"%@.errorcode.%ld", {error.domain(), error.code()});
  QString code = foundation::LocalizedString(key);
  if (code == key) code = QString::number(error.code());
  addHistory(Format(u"%@ (%@)", {error.localizedDescription(), code}), true);
}

void VeskActivity::addHistory(const QString& text, bool isError) {
  // The flag is set before the entry is stored, so observers of `state` never see an error
  // entry that does not yet say so.
  VeskActivityState entry(text);
  entry.setIsError(isError);
  const VeskActivityState old_state = std::exchange(state_, entry);
  // Observers of this signal find the new state but a history still without the entry;
  // historyChanged follows once it is appended.
  emit stateChanged(old_state, state_);
  const QList<VeskActivityState> old_history = history_;
  QList<VeskActivityState> history = history_;
  history.append(entry);
  history_ = std::move(history);
  emit historyChanged(old_history, history_, ListChange{ListChange::Kind::Insertion, {old_history.size()}});
}

QStringList VeskActivity::writableTypesForPasteboard() { return {foundation::kPasteboardTypeString}; }

QVariant VeskActivity::pasteboardPropertyListForType(const QString&) const { return pasteboardString(); }

QString VeskActivity::pasteboardString() const {
  // An empty history yields this heading line alone.
  QStringList lines{Format(u"* %@\t%@", {localisedActivity(), identifier_})};
  for (const VeskActivityState& entry : history_) lines.append(entry.pasteboardString());
  return lines.join(u'\n');
}
