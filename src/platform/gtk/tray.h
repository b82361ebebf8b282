#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "platform/desktop_shell.h"

namespace orvanto::platform::gtk {

// The tray icon of the shell: options checked by the caller (ids present and unique). icon_name
// names the icon in the desktop's icon theme, where installed.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(Shell& shell, TrayIconOptions options, const std::string& title,
                                                   const std::string& icon_name);

}  // namespace orvanto::platform::gtk
