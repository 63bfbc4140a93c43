#pragma once
// The response side of one request. Handlers set the status, header fields and a body; the
// connection sends it after the handler has returned (the body is either bytes written with
// Write or a region of an open file, sent with sendfile). Like Request, the object belongs to
// the connection and is reused for its next request.
//
// Request logging does not wrap the writer: a middleware notes its start time, registers an
// OnFinished callback and reads Status() and BytesWritten() there. The callback runs exactly
// once per request after the last body byte was handed to the kernel, or after sending failed,
// or when no response could be sent at all (the handler threw, the client went away), so the
// figures are the real ones, sendfile bodies included.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "platform/http/fields.hpp"
#include "platform/http/finish_callback.hpp"

namespace platform::http {

class Request;
namespace detail {
class Connection;
}

class ResponseWriter {
 public:
  ResponseWriter() = default;
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Response header fields. "Content-Length", "Date" and "Connection" are the transport's:
  // it sets them itself.
  Fields& Header() { return header_; }

  // Sets the status; the first call wins, later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body; sets 200 first when no status was set.
  void Write(std::string_view bytes);
  // The same for bytes that stay unchanged while `owner` lives (a remembered file): the first
  // body bytes are sent from where they are, without a copy; `owner` is held until sent.
  void Write(std::shared_ptr<const void> owner, std::string_view bytes);
  // Sends `length` bytes of the open file `fd` from `offset` as the body, with sendfile.
  // Takes ownership of `fd` (closed after sending, also on failure). Sets 200 first when no
  // status was set. Replaces bytes written with Write.
  void SendFile(int fd, std::uint64_t offset, std::uint64_t length);
  // The same for a descriptor that others use too: it is not closed here; `owner` keeps it
  // open and is held until the body has been sent. The offset is explicit per send, so
  // several responses may send from one descriptor at once.
  void SendFile(std::shared_ptr<const void> owner, int fd, std::uint64_t offset, std::uint64_t length);

  // The status the handler set: 0 until WriteHeader or a body call. A response sent without
  // any status goes out as 200, but Status() stays 0.
  int Status() const { return status_; }
  // Body bytes handed to the kernel so far; final inside an OnFinished callback.
  std::uint64_t BytesWritten() const { return bytes_written_; }
  // The body length the handler produced (memory or file), whether sent or not.
  std::uint64_t BodyLength() const;
  // Inside OnFinished: false when the response could not be sent completely.
  bool Completed() const { return completed_; }

  using FinishFunc = FinishCallback;
  // Registers a callback for the end of this request (see above). Callbacks run in the order
  // of registration, on the connection's thread; they must not throw. A callback that was
  // never run is destroyed with the request's other state.
  void OnFinished(FinishFunc callback);

  // Failure recovery: forgets status, header fields and body set so far. Nothing has been
  // sent before the handler returns, so the recovered answer is clean.
  void Reset();
  // Ends the connection without any response (the client went away, or a handler gave up).
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

  // Handlers that must not be kept waiting by a slow client can ask to end the connection
  // after this response.
  void SetClose() { close_ = true; }

  // When the request reached the server (for durations measured by hooks).
  TimePoint Started() const { return started_; }

  // The memory body (bytes written with Write).
  std::string_view MemoryBody() const { return shared_owner_ ? shared_body_ : std::string_view(body_); }
  // For tests of handlers: the memory body.
  std::string BodyBytes() const { return std::string(MemoryBody()); }
  int FileDescriptor() const { return file_fd_; }
  std::uint64_t FileOffset() const { return file_offset_; }

 private:
  friend class detail::Connection;
  void Recycle();
  void CloseFile();
  void DropShared();

  Fields header_;
  std::string body_;
  std::shared_ptr<const void> shared_owner_;  // set while the body is `shared_body_`, not body_
  std::string_view shared_body_;
  std::vector<FinishFunc> on_finished_;
  int status_ = 0;
  int file_fd_ = -1;
  std::shared_ptr<const void> file_owner_;  // set when file_fd_ is shared, not ours to close
  std::uint64_t file_offset_ = 0;
  std::uint64_t file_length_ = 0;
  std::uint64_t bytes_written_ = 0;
  TimePoint started_{};
  bool completed_ = false;
  bool aborted_ = false;
  bool close_ = false;
};

// The reason phrase of a status ("Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// Sends `status` with a plain-text body: the message and a line feed. Sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 with "404 page not found".
void NotFound(ResponseWriter& w);
// A redirect: "Location" (as given; callers escape it) and a short HTML body for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace platform::http
