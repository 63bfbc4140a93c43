/*
 * Collects a response in memory until it is sent. The body comes from one of three sources: an
 * owned string, a borrowed view kept alive by its owner, or a range of an open file. The first
 * write or file fixes the status at 200 unless one was set before. Reset discards the response so
 * that another can be built, while Recycle also clears the callbacks and connection flags for the
 * next request. The free functions build common replies on top of the writer.
 */
#include "platform/http/response.hpp"

#include <unistd.h>

#include "platform/markup.hpp"
#include "platform/http/request.hpp"

namespace platform::http {

ResponseWriter::~ResponseWriter() { CloseFile(); }

void ResponseWriter::WriteHeader(int status) {
  // Zero means that no status has been chosen; the first one stays and later calls have no effect
  // until Reset.
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = 200;
  if (shared_owner_) {
    // A second write needs one contiguous body, so the borrowed bytes are copied before their
    // owner is released, which may free them.
    body_.assign(shared_body_);
    DropShared();
  }
  body_.append(bytes);
}

// Avoids a copy when this is the first piece of the body; otherwise the bytes are appended like
// any others.
void ResponseWriter::Write(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (shared_owner_ || !body_.empty()) {
    Write(bytes);
    return;
  }
  if (status_ == 0) status_ = 200;
  shared_owner_ = std::move(owner);
  shared_body_ = bytes;
}

void ResponseWriter::DropShared() {
  shared_owner_.reset();
  shared_body_ = {};
}

// Takes over the descriptor, which CloseFile later closes, and replaces any body or file set
// earlier.
void ResponseWriter::SendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (status_ == 0) status_ = 200;
  CloseFile();
  body_.clear();
  DropShared();
  file_fd_ = fd;
  file_offset_ = offset;
  file_length_ = length;
}

void ResponseWriter::SendFile(std::shared_ptr<const void> owner, int fd, std::uint64_t offset,
                              std::uint64_t length) {
  // This call must come first: it runs CloseFile, which would release an owner stored beforehand.
  SendFile(fd, offset, length);
  file_owner_ = std::move(owner);
}

std::uint64_t ResponseWriter::BodyLength() const { return file_fd_ >= 0 ? file_length_ : MemoryBody().size(); }

void ResponseWriter::OnFinished(FinishFunc callback) { on_finished_.push_back(std::move(callback)); }

// Callbacks registered with OnFinished survive, so they stay in place when a failed handler's
// response is replaced.
void ResponseWriter::Reset() {
  status_ = 0;
  header_.Clear();
  body_.clear();
  DropShared();
  CloseFile();
}

void ResponseWriter::CloseFile() {
  // With an owner present the descriptor belongs to it, so only the reference is dropped and close
  // is not called here.
  if (file_owner_) {
    file_owner_.reset();
  } else if (file_fd_ >= 0) {
    ::close(file_fd_);
  }
  file_fd_ = -1;
  file_offset_ = file_length_ = 0;
}

void ResponseWriter::Recycle() {
  Reset();
  on_finished_.clear();
  bytes_written_ = 0;
  completed_ = false;
  aborted_ = false;
  close_ = false;
  // A memory body of a big page should not stay pinned to an idle connection.
  if (body_.capacity() > (256u << 10)) std::string().swap(body_);
}

// An unlisted status gives an empty view, so callers must cope with a missing text.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

// The status is subject to the first-one-wins rule, and the message is appended to anything
// already written.
void Error(ResponseWriter& w, std::string_view message, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Header().Set("Location", location);
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  // HEAD gets the same Content-Type as GET but no body; other methods get neither, only the
  // Location and status.
  if (r.Method() == "GET") {
    w.Write("<a href=\"");
    // The location is already escaped for a URL; quotes and angle brackets still must not
    // break out of the attribute.
    w.Write(platform::EscapeMarkup(location));
    w.Write("\">");
    w.Write(StatusText(status));
    w.Write("</a>.\n\n");
  }
}

}  // namespace platform::http
