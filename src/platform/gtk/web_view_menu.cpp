#include "platform/gtk/web_view_menu.h"

#include <vector>

namespace orvanto::platform::gtk {
namespace {

bool is_editing_action(WebKitContextMenuAction action) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return true;
    default: return false;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;  // no menu at all
    std::vector<WebKitContextMenuItem*> others;
    for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
        auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        if (!is_editing_action(webkit_context_menu_item_get_stock_action(entry))) others.push_back(entry);
    }
    for (WebKitContextMenuItem* entry : others) webkit_context_menu_remove(menu, entry);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

void keep_only_the_editing_menu(WebKitWebView* web_view) {
    g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace orvanto::platform::gtk
