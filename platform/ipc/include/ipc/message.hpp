#pragma once
// The arguments of one call or reply: CBOR values, plus file descriptors that travel beside
// them (SCM_RIGHTS). A descriptor sits in the arguments as a placeholder that names its
// place in the message; the receiver takes it out with TakeDescriptor.
#include <QCborArray>
#include <QCborValue>
#include <vector>

#include "process/unique_fd.hpp"

namespace ipc {

class Message {
 public:
  Message() = default;
  explicit Message(QCborArray arguments) : arguments(std::move(arguments)) {}
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  QCborArray arguments;

  // Adds `fd` to the message; put the returned placeholder among the arguments.
  QCborValue AddDescriptor(process::UniqueFd fd);
  // Takes the descriptor that `placeholder` names; empty when it names none (or was taken).
  process::UniqueFd TakeDescriptor(const QCborValue& placeholder);

  std::size_t descriptorCount() const { return descriptors_.size(); }
  // For the transport: every descriptor, in placeholder order.
  std::vector<process::UniqueFd>& descriptors() { return descriptors_; }

 private:
  std::vector<process::UniqueFd> descriptors_;
};

}  // namespace ipc

namespace ipc {

// Caps that both ends enforce: a larger frame, or more descriptors in one message, ends the
// connection on the receiving side; the sending side refuses such a message at once.
inline constexpr std::size_t kMaximumMessageSize = 64u << 20;
inline constexpr std::size_t kMaximumDescriptors = 16;

}  // namespace ipc
