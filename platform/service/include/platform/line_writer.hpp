#pragma once
// Whole-line writes to standard output and standard error, in the order they were made.
// Every line is written whole within one write(2): lines of concurrent writers never mix.
// Every character that the application's line reader ends a line at (LF, VT, FF, CR, and
// NEXT LINE, LINE SEPARATOR and PARAGRAPH SEPARATOR in UTF-8) is escaped inside a payload,
// so one call is always one line.
//
// Standard output has one writer thread: a caller appends its line under a short lock and
// the writer hands everything that has gathered to one write(2). So threads never queue up
// behind each other's system calls. An idle writer is woken and writes at once; a busy one
// writes at most once every 5 ms, so under load the lines of that moment share one call.
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The payload with line ends escaped: \n \v \f \r for the control characters, \u0085
// \u2028 \u2029 for the UTF-8 ones.
std::string EscapeLine(std::string_view payload);

// Writes the escaped payload and a line feed to standard output and returns once it is
// written, so a process may end right after. When the reader is gone (the write fails), the
// process ends with status 1: nobody is left to serve.
void WriteLine(std::string_view payload);

// Queues a line made of `parts` (which must hold no line breaks) for standard output and
// returns without waiting for the write, unless too much is already waiting. Lines keep
// their order with WriteLine's. For the hot "[log]" path.
void QueueLine(std::initializer_list<std::string_view> parts);

// Returns once every line queued so far is written.
void FlushLines();

// Writes the escaped payload and a line feed to standard error; failures are ignored.
void WriteErrorLine(std::string_view payload);

}  // namespace platform
