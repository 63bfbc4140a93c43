#pragma once
// Frames on the stream: an 8-byte header (payload length and descriptor count, both 32-bit
// big-endian) and a CBOR map. The descriptors ride, as SCM_RIGHTS, on the write that carries
// the frame's first byte.
//
// Map keys: "s" selector and "a" arguments of a call, "i" its call number when it wants a
// reply; "r" the call number a reply answers, with "a" its arguments or "e" an error.
#include <QByteArray>
#include <QCborMap>
#include <cstdint>
#include <vector>

#include "process/unique_fd.hpp"

namespace ipc::detail {

// A CBOR tag from the unassigned range, marking a descriptor placeholder.
inline constexpr quint64 kDescriptorTag = 40100;
inline constexpr std::size_t kHeaderSize = 8;

struct OutgoingFrame {
  QByteArray bytes;
  std::vector<process::UniqueFd> fds;
  std::size_t offset = 0;  // bytes already written
};

OutgoingFrame EncodeFrame(const QCborMap& map, std::vector<process::UniqueFd> fds);

// True when the numbers the connection reads from a received map are what they must be: the
// call and reply numbers non-negative integers, every error code (also of underlying errors)
// an integer. A floating-point number there would be converted out of range, so a map that
// fails this is a malformed frame.
bool NumbersInRange(const QCborMap& map);

// Reads the header at the start of `data` (at least kHeaderSize bytes).
void DecodeHeader(const char* data, std::uint32_t* length, std::uint32_t* descriptors);

}  // namespace ipc::detail
