#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvanto::config {

// How the build compressed the page files: brotli, or gzip where the target has no brotli library.
enum class AssetEncoding { brotli, gzip };
AssetEncoding embedded_asset_encoding();

// One page file as the build embedded it, compressed as embedded_asset_encoding() says; the data
// may be shared with other paths.
struct EmbeddedAsset {
    std::string_view path;  // request path, beginning with "/"
    std::span<const unsigned char> compressed;
    std::size_t size;  // bytes once decompressed
};

// The table made at build time from the page build's output folder (or the fallback page).
std::span<const EmbeddedAsset> embedded_assets();

struct ServedAsset {
    std::string content_type;  // MIME type without parameters, e.g. "text/javascript"
    std::string bytes;
};

// The decompressed file for a request path, or nothing for any path outside the table.
// Query and fragment are not part of the path; the caller strips them.
std::optional<ServedAsset> find_embedded_asset(std::string_view path);

// Content type by extension; "application/octet-stream" for one not known.
std::string_view content_type_for_path(std::string_view path);

}  // namespace orvanto::config
