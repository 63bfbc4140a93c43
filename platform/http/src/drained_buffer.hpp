#pragma once
// Receiving into a connection's own buffer only what arrived, and telling the event loop when
// a receive emptied the socket.
//
// Memory: a connection that waits for its client's next request holds no receive space. The
// kernel copies into a scratch area on the receiving thread's stack and only the bytes that
// came are appended to the connection's buffer, which the connection frees again once it has
// parsed them. A thousand waiting connections then hold no 16 KiB buffers between them.
//
// Receives: Asio's reactor tries a receive at once when one is started unless it knows the
// socket is empty, and it learns that only from a receive that returned nothing. A connection
// that waits for its client's next request therefore paid a receive that failed with EAGAIN
// for every request. A stream receive that returns fewer bytes than asked for has emptied the
// socket's queue (the kernel copies until the queue is empty or the buffer full), so saying
// so is as safe as the empty receive: the next receive waits for the socket's next readiness
// edge, which the reactor turns back into an immediate try under the descriptor's lock, so
// no arrival is missed.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cerrno>
#include <cstring>

#include "platform/recycling.hpp"

namespace platform::http::detail {

// The most one receive takes.
constexpr std::size_t kReceiveChunk = 16 * 1024;

// A connection's receive buffer. Most requests fit in a small block, which the connection
// gives back once it has parsed them and takes again for the next request: from its thread's
// shelf rather than from the heap.
using ReceiveBuffer = boost::beast::basic_flat_buffer<platform::RecyclingAllocator<char, 1024, 128>>;

// One receive into a scratch area, appended to `into` (at most `limit` bytes). Returns the
// bytes received, 0 at the end of the stream, or -1 with errno set.
inline ssize_t ReceiveAppending(int fd, ReceiveBuffer& into, std::size_t limit, int flags) {
  char scratch[kReceiveChunk];
  std::size_t want = std::min(limit, sizeof scratch);
  ssize_t n;
  do {
    n = ::recv(fd, scratch, want, flags);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    auto space = into.prepare(static_cast<std::size_t>(n));
    std::memcpy(space.data(), scratch, static_cast<std::size_t>(n));
    into.commit(static_cast<std::size_t>(n));
  }
  return n;
}

// What a receive operation of the event loop appends to. As a buffer sequence it shows one
// buffer of `limit` bytes without storage (Asio only asks whether it is empty); the receive
// itself goes through ReceiveAppending.
struct DrainedReceive {
  ReceiveBuffer* into;
  boost::asio::mutable_buffer shape;  // {nullptr, limit}

  DrainedReceive(ReceiveBuffer& target, std::size_t limit)
      : into(&target), shape(nullptr, std::min(limit, kReceiveChunk)) {}
  const boost::asio::mutable_buffer* begin() const { return &shape; }
  const boost::asio::mutable_buffer* end() const { return &shape + 1; }
};

}  // namespace platform::http::detail

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<platform::http::detail::DrainedReceive> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const platform::http::detail::DrainedReceive& target,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        target_(target),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const std::size_t limit = o->target_.shape.size();
    ssize_t n = platform::http::detail::ReceiveAppending(o->socket_, *o->target_.into, limit, o->flags_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    if (n == 0) {
      o->ec_ = boost::asio::error::eof;
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
    o->bytes_transferred_ = static_cast<std::size_t>(n);
    // Short: nothing is left to read for now.
    return o->bytes_transferred_ < limit ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  platform::http::detail::DrainedReceive target_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
