#include "app/startup.h"

int main() {
#ifdef ORVANTO_ALLOW_AUTOMATION
    orvanto::app::run(orvanto::platform::Automation::allowed);
#else
    orvanto::app::run();
#endif
}
