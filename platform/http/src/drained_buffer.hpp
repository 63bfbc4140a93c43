#pragma once
// A receive buffer that tells the event loop when a receive emptied the socket.
//
// Asio's reactor tries a receive at once when one is started unless it knows the socket is
// empty, and it learns that only from a receive that returned nothing. A connection that
// waits for its client's next request therefore paid a receive that failed with EAGAIN for
// every request. A stream receive that returns fewer bytes than asked for has emptied the
// socket's queue (the kernel copies until the queue is empty or the buffer full), so saying
// so is as safe as the empty receive: the next receive waits for the socket's next readiness
// edge, which the reactor turns back into an immediate try under the descriptor's lock, so
// no arrival is missed.
#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace platform::http::detail {

// One contiguous buffer, as a sequence of one for Asio's buffer traits.
struct DrainedBuffer {
  boost::asio::mutable_buffer buffer;

  const boost::asio::mutable_buffer* begin() const { return &buffer; }
  const boost::asio::mutable_buffer* end() const { return &buffer + 1; }
};

}  // namespace platform::http::detail

namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<platform::http::detail::DrainedBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const platform::http::detail::DrainedBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers.buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_)) {
      return not_done;
    }
    // Short (an end of stream or an error included): nothing is left to read for now.
    return stream && o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
