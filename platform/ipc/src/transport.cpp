/*
 * Moves frames over one socket with a single thread that polls the socket and an eventfd. Enqueue
 * adds to out_ under the mutex and wakes the thread, which sends as much as the socket takes.
 * Incoming bytes and descriptors gather in in_ and in_fds_ until a frame is whole, then go to the
 * sink. Losing the peer or a broken frame ends the loop and is reported to the sink; Stop ends it
 * quietly.
 */
#include "transport.hpp"

#include <QCborValue>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc/message.hpp"

namespace ipc {

std::optional<PeerCredentials> PeerCredentialsOf(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

namespace detail {

Transport::Transport(process::UniqueFd socket, TransportSink* sink, std::size_t maximum_message_size)
    : socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      sink_(sink),
      maximum_message_size_(maximum_message_size) {
  peer_ = PeerCredentialsOf(socket_.get());
}

Transport::~Transport() { Stop(); }

void Transport::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool Transport::Enqueue(OutgoingFrame frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || stopping_) return false;
    out_.push_back(std::move(frame));
  }
  // The thread may be in a poll that does not watch for POLLOUT, so it must look at the queue
  // again.
  Wake();
  return true;
}

void Transport::Wake() {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void Transport::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  Wake();
  // The thread uses the socket until it ends, so the socket is closed only after the join.
  if (thread_.joinable()) thread_.join();
  socket_.reset();
}

void Transport::Run() {
  bool lost = false;
  for (;;) {
    bool want_write;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      // A socket is writable nearly always; asking for POLLOUT with nothing queued would make poll
      // return at once, over and over.
      want_write = !out_.empty();
    }
    pollfd fds[2] = {{socket_.get(), short(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      lost = true;
      break;
    }
    // Reading resets the counter, so several wakes fold into one and poll can sleep again.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
      (void)ignored;
    }
    if ((fds[0].revents & POLLOUT) && !WriteSome()) {
      lost = true;
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) && !ReadSome()) {
      lost = true;
      break;
    }
  }
  if (!lost) {
    // Stopping: one last try for what is queued, without waiting for the peer.
    WriteSome();
  }
  {
    std::lock_guard lock(mutex_);
    // Set before the sink hears of the loss, so from then on Enqueue returns false instead of
    // queuing frames that nobody would send.
    closed_ = true;
    out_.clear();
  }
  if (lost) {
    ::shutdown(socket_.get(), SHUT_RDWR);
    sink_->TransportClosed(this);
  }
}

bool Transport::WriteSome() {
  // Held during sendmsg as well, which MSG_DONTWAIT keeps from blocking, so Enqueue is not held up
  // by a slow peer.
  std::unique_lock lock(mutex_);
  while (!out_.empty()) {
    OutgoingFrame& frame = out_.front();
    iovec io{frame.bytes.data() + frame.offset, std::size_t(frame.bytes.size()) - frame.offset};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaximumDescriptors)];
    // Descriptors go only with the first byte. If a 108-byte frame sends 60 bytes, offset becomes
    // 60 and the next round sends the other 48 without them.
    if (frame.offset == 0 && !frame.fds.empty()) {
      std::size_t size = sizeof(int) * frame.fds.size();
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(size);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(size);
      int* data = reinterpret_cast<int*>(CMSG_DATA(header));
      for (std::size_t i = 0; i < frame.fds.size(); ++i) data[i] = frame.fds[i].get();
    }
    ssize_t sent = ::sendmsg(socket_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer is no failure: the frame stays at the front until poll reports
      // POLLOUT.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // The peer holds its own copies now.
    frame.fds.clear();
    frame.offset += std::size_t(sent);
    if (frame.offset == std::size_t(frame.bytes.size())) out_.pop_front();
  }
  return true;
}

bool Transport::ReadSome() {
  char chunk[65536];
  iovec io{chunk, sizeof chunk};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaximumDescriptors)];
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  // Set when the control buffer was too small and descriptors were lost, so frames could no longer
  // be matched to theirs.
  bool violation = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header: on 64-bit Linux two descriptors give 24 - 16 = 8 bytes, and
    // 8 / 4 = 2.
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const int* data = reinterpret_cast<const int*>(CMSG_DATA(header));
    // Each one gets an owner before any return below, so a refused message does not leak
    // descriptors.
    for (std::size_t i = 0; i < count; ++i) in_fds_.emplace_back(data[i]);
  }
  if (violation) return false;
  // Zero bytes on a stream means that the peer has closed its end.
  if (got == 0) return false;
  in_.append(chunk, qsizetype(got));

  qsizetype start = 0;
  // One read may hold several frames or part of one. With 113 bytes and a 100-byte payload, the
  // first frame ends at 108 and the other 5 wait for the next read.
  while (in_.size() - start >= qsizetype(kHeaderSize)) {
    std::uint32_t length, descriptors;
    DecodeHeader(in_.constData() + start, &length, &descriptors);
    // Checked before the payload has arrived, so an oversized frame ends the transport without
    // being buffered.
    if (length > maximum_message_size_ || descriptors > kMaximumDescriptors) return false;
    if (in_.size() - start < qsizetype(kHeaderSize + length)) break;
    // The descriptors came with the frame's first byte, so they must be here by now.
    if (in_fds_.size() < descriptors) return false;
    std::vector<process::UniqueFd> fds;
    for (std::uint32_t i = 0; i < descriptors; ++i) {
      fds.push_back(std::move(in_fds_.front()));
      in_fds_.pop_front();
    }
    QCborParserError error;
    QCborValue value = QCborValue::fromCbor(in_.mid(start + qsizetype(kHeaderSize), qsizetype(length)), &error);
    start += qsizetype(kHeaderSize + length);
    if (error.error != QCborError::NoError || !value.isMap() || !NumbersInRange(value.toMap())) return false;
    // Called without mutex_, so the sink may Enqueue a reply from here.
    sink_->TransportReceived(this, value.toMap(), std::move(fds));
  }
  in_.remove(0, start);
  // A frame's descriptors arrive with its first byte: more than one frame's worth waiting
  // means the peer sends descriptors that no frame claims.
  return in_fds_.size() <= kMaximumDescriptors;
}

}  // namespace detail
}  // namespace ipc
