/*
 * Serves page files from the build-time table: find_embedded_asset looks up the exact request
 * path, decompresses the entry with the build's decoder and labels it using content_type_for_path.
 */
#include "config/embedded_assets.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "common/ascii.h"
#include "config/asset_decoder.h"

namespace orvanto::config {

std::string_view content_type_for_path(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types = {{
        {".html", "text/html"},
        {".js", "text/javascript"},  // module scripts are refused under any other type
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
    }};
    auto slash = path.rfind('/');
    // Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension and
    // gets application/octet-stream.
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // Lower-cased so that "/logo.PNG" maps to image/png; only the part after the last dot
        // counts, so "/a.tar.gz" is unknown.
        const std::string extension = ascii_lower(name.substr(dot));
        for (const auto& [known, type] : types) {
            if (known == extension) return type;
        }
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> find_embedded_asset(std::string_view path) {
    auto table = embedded_assets();
    auto found = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
    // An entry with an empty path is never served, even for an empty request path.
    if (found == table.end() || found->path.empty()) return std::nullopt;

    // Decompressed per request: the files are small and a page load asks for each once.
    auto bytes = decompress_asset(found->compressed, found->size);
    // An entry that is damaged or decompresses to the wrong size is treated like a missing file.
    if (!bytes) return std::nullopt;
    return ServedAsset{std::string(content_type_for_path(path)), std::move(*bytes)};
}

}  // namespace orvanto::config
