// gzip compression of byte buffers with zlib.
#ifndef MOVELYN_DATAGZIP_H
#define MOVELYN_DATAGZIP_H

#include <qvplatform/Value.h>

#include <optional>

namespace movelyn {

// The data as a gzip stream (window bits 31, default level, memory level 8).
// Empty data is returned unchanged; nothing when the compressor cannot be set up.
[[nodiscard]] std::optional<qvp::Bytes> gzipDeflate(const qvp::Bytes& data);

// The inverse: a zlib or gzip stream told by its header. Empty data is returned
// unchanged; nothing for a damaged or short stream.
[[nodiscard]] std::optional<qvp::Bytes> gzipInflate(const qvp::Bytes& data);

}  // namespace movelyn

#endif
