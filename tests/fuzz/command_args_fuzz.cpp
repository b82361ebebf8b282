// Command arguments as the page could send them: any JSON value, read by every argument reader.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command_args.h"
#include "streaming/records_json.h"

using namespace orvanto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto args = nlohmann::json::parse(data, data + size, nullptr, false);
    if (args.is_discarded()) return 0;
    (void)streaming::read_stream_config(args);
    (void)streaming::read_proxy_config(args);
    if (args.is_array()) {
        for (const auto& element : args) (void)streaming::read_stream_config(element);
    }
    app::ArgReader reader("fuzz", args);
    (void)reader.text("sessionId");
    (void)reader.optional_text("name");
    (void)reader.boolean("isFolder");
    (void)reader.optional_u16("targetPort");
    if (auto streams = reader.array("streams")) {
        for (const auto& element : *streams.value()) (void)streaming::read_stream_config(element);
    }
    (void)reader.proxy("proxy");
    return 0;
}
