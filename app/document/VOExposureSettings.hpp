#pragma once
// The settings of a site that widen what its folder is exposed to: who may reach it (the
// reach set), the router port opened for it (the router-port set) and who must sign in (the
// password set, with its realm and users). A document binds them to its folder's bookmark
// under this person's key, so a folder of theirs published without a question is published
// only as they set it up. The local port is left out: it changes where the site answers,
// not who can reach it.
#include <QByteArray>

class VODocumentModel;

namespace VOExposureSettings {

// Those settings as bytes: for each of the three sets, by its key in the document, whether
// it is listed, then every option (key and typed value, users sorted by name), each field
// preceded by its length. Equal settings give equal bytes, in every run.
QByteArray Of(const VODocumentModel& model);

}  // namespace VOExposureSettings
