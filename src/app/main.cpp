/*
 * Desktop entry point: calls keep_freed_memory_for_reuse, then runs the app, with automation
 * allowed only under ORVANTO_ALLOW_AUTOMATION.
 */
#include "app/startup.h"
#include "platform/memory.h"

int main() {
    orvanto::platform::keep_freed_memory_for_reuse();
#ifdef ORVANTO_ALLOW_AUTOMATION
    orvanto::app::run(orvanto::platform::Automation::allowed);
#else
    orvanto::app::run();
#endif
}
