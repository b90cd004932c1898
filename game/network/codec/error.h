#pragma once
// Failures of a peer's channel are the peer pool's I/O errors: a kind and the text that names the cause. Everything
// a peer can send that the codec refuses is one of kind invalid-data; none of them is fatal.

#include <string>

#include "framework/peer.h"

namespace network::codec {

using IoError = framework::IoError;
using IoErrorKind = framework::IoErrorKind;

inline IoError invalid_data(std::string text) { return IoError{IoErrorKind::invalid_data, std::move(text)}; }

}  // namespace network::codec
