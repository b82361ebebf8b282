/*
 * Builds the fixed start-up configuration and answers two later questions: which window has a
 * given label, and whether the page may use a host operation or open an address. build_app_context
 * fills in the identity, one window, the icon copied from the build-generated arrays and the
 * access grant. The AccessRights methods then check requests against the lists it set. url_scheme
 * feeds check_open_url by extracting and lower-casing the scheme, so the comparison ignores case.
 */
#include "config/app_context.h"

#include <algorithm>
#include <cctype>

#include "common/ascii.h"
#include "common/identity.h"
#include "config/generated_data.h"

namespace orvanto::config {

namespace {

// The scheme of an absolute address (letters, digits, "+", "-", "." before the first ":"),
// lower-cased; empty when the text has none.
std::string url_scheme(std::string_view url) {
    auto colon = url.find(':');
    // No colon, or a colon first as in ":x", means no scheme, and the caller then refuses the
    // address.
    if (colon == std::string_view::npos || colon == 0) return {};
    auto scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    return ascii_lower(scheme);
}

}  // namespace

bool AccessRights::allows_operation(std::string_view operation) const {
    return std::find(host_operations.begin(), host_operations.end(), operation) != host_operations.end();
}

Result<void> AccessRights::check_open_url(std::string_view url) const {
    auto scheme = url_scheme(url);
    if (!scheme.empty() &&
        std::find(open_url_schemes.begin(), open_url_schemes.end(), scheme) != open_url_schemes.end())
        return success();
    return make_error("Not allowed to open url " + std::string(url) +
                      ": only http, https, mailto and tel addresses may be opened");
}

const WindowConfig* AppContext::find_window(std::string_view label) const {
    // Linear search on the exact label; the returned pointer stays valid only while windows is not
    // changed.
    auto found = std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return found == windows.end() ? nullptr : &*found;
}

AppContext build_app_context() {
    AppContext context;
    context.identity = {"Orvanto", "0.1.0", std::string(BUNDLE_IDENTIFIER)};

    WindowConfig main_window;
    main_window.label = "main";
    main_window.url = "index.html";
    main_window.title = "Orvanto";
    main_window.width = 1280;
    main_window.height = 820;
    main_window.min_width = 960;
    main_window.min_height = 640;
    context.windows.push_back(main_window);

#ifdef ORVANTO_DEV_URL
    // Only a build that defines this macro gets a dev_url; otherwise it stays empty and the
    // embedded files are used.
    context.build.dev_url = ORVANTO_DEV_URL;
#endif

    context.default_window_icon.width = generated::window_icon_width;
    context.default_window_icon.height = generated::window_icon_height;
    // Copies the generated bytes, so the icon owns its data.
    context.default_window_icon.rgba.assign(generated::window_icon_rgba,
                                            generated::window_icon_rgba + generated::window_icon_rgba_size);

    context.access.window_label = "main";
    context.access.host_operations = {"invoke", "pickPath", "openUrl"};
    context.access.open_url_schemes = {"http", "https", "mailto", "tel"};
    return context;
}

}  // namespace orvanto::config
