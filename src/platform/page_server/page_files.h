#pragma once

// The page files as the server answers them: each ready in every encoding it can send, made once
// at start, so that a request only picks one.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvanto::platform {

inline constexpr std::string_view HOST_SCRIPT_PATH = "/orvanto-host.js";

struct PageFile {
    std::string path;
    std::string content_type;
    std::string identity;
    std::string gzip;
    std::span<const unsigned char> brotli;  // empty when there is none
};

// The bytes to send and their Content-Encoding ("" for none).
struct ChosenBody {
    std::string_view bytes;
    std::string_view encoding;
};

class PageFiles {
public:
    // The embedded files; with_host_script: index.html loads the host script first, and the
    // script, which tells the page whether pickPath has a dialog of its own, is one of the files.
    static Result<PageFiles> build(bool with_host_script, bool native_dialog);

    // Nothing for a path outside the table; "/" is index.html.
    const PageFile* find(std::string_view path) const;

    // brotli, then gzip, as Accept-Encoding allows; else the plain bytes.
    static ChosenBody choose(const PageFile& file, std::string_view accept_encoding);

private:
    std::vector<PageFile> m_files;
};

// The host script's text for a page served over HTTP.
std::string http_host_script(bool native_dialog);

// The page with a script tag that loads src before any of the page's own scripts.
std::string with_script_first(std::string page, std::string_view src);

}  // namespace orvanto::platform
