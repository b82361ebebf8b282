/*
 * Decompresses an embedded page file with the brotli library into a buffer of exactly the expected
 * size, and reports brotli as the build's encoding.
 */
#include <brotli/decode.h>

#include "config/asset_decoder.h"

namespace orvanto::config {

AssetEncoding embedded_asset_encoding() { return AssetEncoding::brotli; }

std::optional<std::string> decompress_asset(std::span<const unsigned char> compressed, std::size_t expected_size) {
    std::string bytes(expected_size, '\0');
    size_t decoded_size = bytes.size();
    auto status = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded_size,
                                          reinterpret_cast<uint8_t*>(bytes.data()));
    // Output larger than the buffer fails in the decoder; output that is too short is caught by
    // the size check.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != expected_size) return std::nullopt;
    return bytes;
}

}  // namespace orvanto::config
