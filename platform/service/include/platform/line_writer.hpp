#pragma once
// Whole-line writes to standard output and standard error. One lock serves every writer,
// each line goes out in one write(2) (looping only on partial writes), and CR or LF inside
// a payload are escaped as \r and \n so that one call is always exactly one line.
#include <string>
#include <string_view>

namespace platform {

// The payload with CR and LF replaced by the two-character escapes.
std::string EscapeLine(std::string_view payload);

// Writes the escaped payload and a line feed to standard output. When the reader is gone
// (the write fails), the process ends with status 1: nobody is left to serve.
void WriteLine(std::string_view payload);

// The same on standard error; failures there are ignored.
void WriteErrorLine(std::string_view payload);

// Writes the payload as it is, plus a line feed, to `fd` under the shared lock. For payloads
// that are known to hold no line breaks (the hot "[log]" path). Returns false on failure.
bool WriteRawLine(int fd, std::string_view payload);

}  // namespace platform
