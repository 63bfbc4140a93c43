#pragma once
// The settings of a site that widen what its folder is exposed to: who may reach it (the
// reach set), the router port opened for it (the router-port set) and who must sign in (the
// password set: its flag, realm and users). A document binds them to its folder's bookmark
// under this person's key, so a folder of theirs is published without a question only as
// they set it up. The local port is left out: it changes where the site answers, not who
// can reach it.
//
// What is bound is those settings as the file stores them ("<set key>.<option key>" of the
// three sets, each in the set's key order), made into bytes by the archive's own writer: a
// value the reader has to leave out (a damaged user) still counts as it is in the file, and
// any change to one of them, even one that reads back the same, no longer matches.
#include <QByteArray>

#include "archive/keyed_unarchiver.hpp"

class VODocumentModel;

namespace VOExposureSettings {

// The bytes of the model's settings as a file of it stores them.
QByteArray Written(const VODocumentModel& model);
// The bytes of the settings that a file being read stores.
QByteArray Stored(const VODocumentModel& model, const archive::KeyedUnarchiver& unarchiver);

}  // namespace VOExposureSettings
