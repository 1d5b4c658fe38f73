// Tfun_readfile: the client's reader of a file it sends to a server. It is the transfer reader the
// servers use (framework/transfer_file.h): the file is read front to back through one large buffer
// and handed out in pieces of any size; a failed or short read of the disk ends the transfer
// rather than sending anything in place of the missing bytes.
//
// Owned by the transfer that sends the file; one thread at a time.
#pragma once
#include <cstdint>

#include "framework/transfer_file.h"

namespace kv {

using Tfun_readfile = Tfile_reader;

// The buffer of a reader that feeds an upload (512 KiB).
inline constexpr uint32_t kReadFileBuffer = 524288;

}  // namespace kv
