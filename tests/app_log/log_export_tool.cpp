// Exports "[log]" payloads as the application does: reads one base64 payload a line from
// standard input, prints the proposed file name, writes the export to the path given as the
// first argument. The second argument is the site's folder. Records that do not decode are
// counted on standard error.
#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <iostream>
#include <string>

#include "VOLogExport.hpp"

int main(int argc, char** argv) {
  // As in the application: the C locale comes from the environment.
  QCoreApplication application(argc, argv);
  if (argc != 3) {
    std::cerr << "usage: log_export_tool OUTPUT FOLDER < payloads\n";
    return 2;
  }
  VOLogEntryList entries;
  int undecodable = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (auto entry = VOLogEntry::parseFromBase64(QByteArray::fromStdString(line))) {
      entries.append(entry);
    } else {
      ++undecodable;
    }
  }
  VOLogExport exporting(nullptr, entries, QString::fromLocal8Bit(argv[2]));
  std::cout << exporting.proposedFileName().toStdString() << "\n";
  std::cerr << "undecodable " << undecodable << "\n";
  if (const foundation::Error error = exporting.finish(QString::fromLocal8Bit(argv[1]))) {
    std::cerr << error.text().toStdString() << "\n";
    return 1;
  }
  return 0;
}
