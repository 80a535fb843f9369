/*
 * Runs a whole buffer through zlib in one call, in either direction, growing the output until the
 * stream ends. Both functions use total_out as the write position and trim the buffer to it at the
 * end.
 */
#include "DataGzip.h"

#include <zlib.h>

namespace movelyn {

namespace {
constexpr std::size_t kDeflateChunk = 16384;
}

std::optional<qvp::Bytes> gzipDeflate(const qvp::Bytes& data) {
    if (data.empty()) return data;
    z_stream strm{};
    strm.next_in = const_cast<Bytef*>(data.data());
    strm.avail_in = static_cast<uInt>(data.size());
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    qvp::Bytes out(kDeflateChunk);
    int rc = Z_OK;
    do {
        // Resizing may move the buffer, so next_out is computed again from total_out on each pass.
        // A completely filled buffer means more output may be waiting, hence another round.
        if (strm.total_out >= out.size()) out.resize(out.size() + kDeflateChunk);
        strm.next_out = out.data() + strm.total_out;
        strm.avail_out = static_cast<uInt>(out.size() - strm.total_out);
        rc = deflate(&strm, Z_FINISH);
    } while (strm.avail_out == 0 && rc != Z_STREAM_ERROR);
    const bool ok = rc == Z_STREAM_END;
    out.resize(strm.total_out);
    deflateEnd(&strm);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<qvp::Bytes> gzipInflate(const qvp::Bytes& data) {
    if (data.empty()) return data;
    // The step by which the output grows; the + 1 keeps it above zero for one byte of input. 100
    // bytes start with room for 151, then 202.
    const std::size_t half = data.size() / 2 + 1;
    qvp::Bytes out(data.size() + half);
    z_stream strm{};
    strm.next_in = const_cast<Bytef*>(data.data());
    strm.avail_in = static_cast<uInt>(data.size());
    if (inflateInit2(&strm, 47) != Z_OK) return std::nullopt;
    int rc = Z_OK;
    while (true) {
        if (strm.total_out >= out.size()) out.resize(out.size() + half);
        strm.next_out = out.data() + strm.total_out;
        strm.avail_out = static_cast<uInt>(out.size() - strm.total_out);
        rc = inflate(&strm, Z_SYNC_FLUSH);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) break;
    }
    out.resize(strm.total_out);
    inflateEnd(&strm);
    // A stream cut short ends the loop with an error code instead of Z_STREAM_END, so partial
    // output is never returned.
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace movelyn
