#pragma once
// One stream socket and the thread that moves its bytes. The thread reads frames and hands
// them to the sink; it writes queued frames; it never runs anyone's handlers itself.
#include <QCborMap>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "frame.hpp"
#include "ipc/peer.hpp"
#include "process/child.hpp"
#include "process/unique_fd.hpp"

namespace ipc::detail {

class Transport;

class TransportSink {
 public:
  virtual ~TransportSink() = default;
  // A whole frame arrived (on the transport's thread).
  virtual void TransportReceived(Transport* transport, QCborMap frame, std::vector<process::UniqueFd> fds) = 0;
  // The peer is gone, or broke the framing rules (on the transport's thread, once, last).
  // Not called after Stop.
  virtual void TransportClosed(Transport* transport) = 0;
};

class Transport {
 public:
  // A frame longer than `maximum_message_size` from the peer ends the transport.
  Transport(process::UniqueFd socket, TransportSink* sink, std::size_t maximum_message_size);
  ~Transport();  // Stop()

  void Start();
  // Queues a frame; false when the transport is already closed.
  bool Enqueue(OutgoingFrame frame);
  // Writes what can go without waiting, closes the socket and joins the thread. The sink
  // is not told. Never from the transport's own thread.
  void Stop();

  // The peer's credentials, read when the transport was made.
  const std::optional<PeerCredentials>& peer() const { return peer_; }
  // The service process started for this transport, if any.
  std::unique_ptr<process::Child> child;

 private:
  void Run();
  bool ReadSome();
  bool WriteSome();
  void Wake();

  process::UniqueFd socket_;
  process::UniqueFd wake_;
  TransportSink* sink_;
  std::size_t maximum_message_size_;
  std::optional<PeerCredentials> peer_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<OutgoingFrame> out_;
  bool stopping_ = false;
  bool closed_ = false;
  // Reading state, touched by the thread only.
  QByteArray in_;
  std::deque<process::UniqueFd> in_fds_;
};

}  // namespace ipc::detail
