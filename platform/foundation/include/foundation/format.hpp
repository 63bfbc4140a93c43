#pragma once
// Filling a format text with finished arguments, in one pass.
//
//   Format("%@ (%ld)", {error.localizedDescription(), error.code()})
//   Format("%2$@ of %1$@", {"site", "folder"})  -> "folder of site"
//
// Specifiers: %@ and %s (a text), %d %i %u with the lengths l and ll (a number; the
// argument is used as it stands, so a text given for %d is taken whole), %% (a percent
// sign). Each may carry a position (%1$@, %2$ld; positions count from 1), a width, and the
// flags 0 (numbers padded with zeros after the sign, as in %02ld) and - (padded on the
// right). Arguments are taken in order; a positional specifier does not move the order on.
//
// Each argument is inserted once and never read again: a "%2" or "%@" inside an argument stays
// as it is. A specifier without its argument, and anything after a % that is not a specifier,
// is copied unchanged, so a string table entry with too many specifiers shows them instead of
// reading past the arguments. Text from the service, the network, a file or the user is only
// ever an argument, never the format.
#include <QList>
#include <QString>
#include <QtGlobal>

namespace foundation {

// One argument, already written as text. Numbers are written in decimal.
class FormatArgument {
 public:
  FormatArgument(const QString& text) : text_(text) {}
  FormatArgument(QString&& text) : text_(std::move(text)) {}
  FormatArgument(const char* text) : text_(QString::fromUtf8(text)) {}
  FormatArgument(QLatin1String text) : text_(text) {}
  FormatArgument(int number) : text_(QString::number(number)) {}
  FormatArgument(unsigned number) : text_(QString::number(number)) {}
  FormatArgument(long number) : text_(QString::number(number)) {}
  FormatArgument(unsigned long number) : text_(QString::number(number)) {}
  FormatArgument(long long number) : text_(QString::number(number)) {}
  FormatArgument(unsigned long long number) : text_(QString::number(number)) {}
  FormatArgument(double number) : text_(QString::number(number)) {}

  const QString& text() const { return text_; }

 private:
  QString text_;
};

using FormatArguments = QList<FormatArgument>;

// `format` with its specifiers replaced by the arguments' texts (see above).
QString Format(QStringView format, const FormatArguments& arguments = {});

}  // namespace foundation
