#pragma once

#include <webkit2/webkit2.h>

namespace orvanto::platform::gtk {

// The web view's own context menu is a browser's (Back, Forward, Stop, Reload; a reload throws
// away whatever the page holds, an open wizard with it). Only a text field's editing menu stays.
void keep_only_the_editing_menu(WebKitWebView* web_view);

}  // namespace orvanto::platform::gtk
