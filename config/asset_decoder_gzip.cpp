#include <climits>

#include <zlib.h>

#include "config/asset_decoder.h"

namespace orvanto::config {

// The cross-compiler has zlib but no brotli: its build embeds the page files as gzip.
AssetEncoding embedded_asset_encoding() { return AssetEncoding::gzip; }

std::optional<std::string> decompress_asset(std::span<const unsigned char> compressed, std::size_t expected_size) {
    if (compressed.size() > UINT_MAX || expected_size > UINT_MAX) return std::nullopt;
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
    // One byte more than expected, so that a longer result is seen rather than cut.
    std::string bytes(expected_size + 1, '\0');
    stream.next_in = const_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(bytes.data());
    stream.avail_out = static_cast<uInt>(bytes.size());
    const int status = inflate(&stream, Z_FINISH);
    const std::size_t decoded_size = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || decoded_size != expected_size) return std::nullopt;
    bytes.resize(decoded_size);
    return bytes;
}

}  // namespace orvanto::config
