#pragma once
// The site document file: a keyed archive of the document's settings and its option sets'
// values. There is one format; the type name is not looked at.
//
// Top-level keys: "version" (the application's version, never read), "compatibleVersion"
// (never written; 2 or more refuses the file), "logMaximum", "logVisibleFields" and
// "dashboardAutoUpdate" (each written only when it differs from its default),
// "optionSets" (the identifiers of the listed sets), "<set key>.<option key>" for every
// option of every set but the host-name set, which keeps nothing, and
// "folderSettingsSignature" (data: the tag that binds the folder's bookmark to the settings
// that widen its exposure, VOExposureSettings, under this person's key; written with a
// folder only). A build that does not know the last key reads the file all the same.
//
// Values read back are checked like pasted ones: one that is of the wrong kind or out of
// range counts as absent.
#include <QByteArray>
#include <QString>

#include "VODocumentModel.hpp"
#include "foundation/error.hpp"

namespace VODocumentFile {

// The domain and code of the refusal of a file made by a later version.
inline const QString kErrorDomain = QStringLiteral("VODocument");
constexpr qint64 kErrorUnsupportedFormat = 1;
// The code of the error recorded for a set whose damaged values were left out.
constexpr qint64 kErrorLeftOut = 2;
// The refusal of bytes that are no site document at all (the archive's error underneath).
constexpr qint64 kErrorNotDocument = 3;
// The most entries a log may be set to keep.
constexpr qint64 kLogMaximumLimit = 100'000;

// The file's bytes for `model`.
QByteArray dataOfType(const VODocumentModel& model, const QString& type, foundation::Error* error = nullptr);

// Fills `model` from a file's bytes. `defaults` are the user defaults as they stand now,
// used where the file keeps no value of its own. False with `error` when the bytes are no
// document or the file is too new. An option set that could not use a stored value (a
// folder that no longer exists) does not stop the read: its error comes back in
// `setError` for the document to show, and the answer is still true.
bool readFromData(VODocumentModel& model, const QByteArray& data, const QString& type,
                  const VODocumentDefaults& defaults, foundation::Error* error = nullptr,
                  foundation::Error* setError = nullptr);

}  // namespace VODocumentFile
