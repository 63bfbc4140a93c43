#pragma once
// The public keys an installed tree trusts: one minisign public key file per key, named
// "<name>.pub", in a folder of the tree. The name is what the verifier reports as signer.
//
// The folder and every key file must belong to root or to the user who runs the check, and
// nobody else may write them: a key someone else could have dropped there is no pin. Any
// fault refuses the whole folder rather than trusting part of it.
#include <string>
#include <vector>

#include "updatepackage/package.hpp"

namespace updatepackage {

inline constexpr std::size_t kMaximumPinnedKeys = 64;

// The keys in `directory`; false with `error` on any fault. Files not ending in ".pub" are
// ignored; an empty folder gives no keys and succeeds.
bool LoadPinnedKeys(const std::string& directory, std::vector<PinnedKey>* keys, std::string* error);

// The key folder of the tree the running program belongs to: a helper at
// <tree>/lib/ostrel/<program> reads <tree>/share/ostrel/update-keys. Empty when the
// program's own path cannot be read.
std::string PinnedKeysDirectoryOfThisTree();

// A key name: 1 to 64 printable ASCII characters other than "/", not starting with ".".
bool IsKeyName(std::string_view name);

}  // namespace updatepackage
