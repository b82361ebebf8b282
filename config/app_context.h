#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orvanto::config {

// Sent with every page file by every shell and the page server. The page is its own files only:
// scripts, styles and requests from its own origin, images from it or inline in the styles (data:);
// no frames in it and none around it, no plugins, no forms or base address elsewhere. A framed
// document from elsewhere is the one kind of foreign content that could run beside it.
inline constexpr std::string_view PAGE_CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct Identity {
    std::string product_name;  // "Orvanto"
    std::string version;       // "0.1.0"
    std::string identifier;    // "com.kelmira.zentrova", also the data folder's name
};

struct WindowConfig {
    std::string label;  // "main"
    std::string url;    // page path inside the embedded files, "index.html"
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool drag_drop_to_page = false;  // files dropped on the window are not handed to the page
};

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row
};

struct BuildFacts {
    // Set in a development build: the page comes from this server instead of the embedded files.
    std::optional<std::string> dev_url;
};

// What the page may reach besides the program's own commands, which always pass.
struct AccessRights {
    std::string window_label;                   // the grant is for this window only
    std::vector<std::string> host_operations;   // of the host API: "pickPath", "openUrl"
    std::vector<std::string> open_url_schemes;  // http, https, mailto, tel

    bool allows_operation(std::string_view operation) const;
    // Success when the address's scheme is one of open_url_schemes, else the refusal text.
    Result<void> check_open_url(std::string_view url) const;
};

struct AppContext {
    Identity identity;
    std::vector<WindowConfig> windows;
    BuildFacts build;
    WindowIcon default_window_icon;
    AccessRights access;
    // The page files: find_embedded_asset() in config/embedded_assets.h.

    const WindowConfig* find_window(std::string_view label) const;
};

// Built once per run on the start-up thread; fixed data, so it does not fail in practice.
AppContext build_app_context();

}  // namespace orvanto::config
