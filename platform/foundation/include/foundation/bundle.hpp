#pragma once
// Bundles are folders: a deliverable finds its information list (Info.json), its string
// tables and its auxiliary executables beside its own executable.
#include <QJsonObject>
#include <QString>

namespace foundation {

class Bundle {
 public:
  // The bundle of the running executable (the folder that holds it).
  static const Bundle& Main();
  // The bundle of the shared library that holds `address` (a function or object of it): the
  // folder named after the library beside it, "lib/libVeskOstrel.so.1" -> "lib/VeskOstrel".
  // The main bundle when the address lies in the executable itself.
  static Bundle ForLibraryContaining(const void* address);
  explicit Bundle(QString directory);

  const QString& directory() const { return directory_; }
  // The parsed Info.json; empty when the file is missing or not a JSON object.
  QJsonObject infoDictionary() const;
  // The path of the auxiliary executable `name` beside the bundle's executable, or an empty
  // text when `name` is not a plain file name or no executable file of that name exists.
  QString pathForAuxiliaryExecutable(const QString& name) const;
  // True when `name` is a plain file name: not empty, no '/', not "." or "..", no NUL.
  static bool IsPlainName(const QString& name);

 private:
  QString directory_;
};

}  // namespace foundation
