// Any text as an address. What parses must serialize to a text that parses to the same address.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = orvanto::url::parse(input);
    if (!parsed) return 0;
    std::string href = parsed->href();
    auto again = orvanto::url::parse(href);
    if (!again || again->href() != href) std::abort();
    return 0;
}
