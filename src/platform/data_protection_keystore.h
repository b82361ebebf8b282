#pragma once

// The desktop's secret store as seen by the data protection layer (not a public interface).

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orvanto::platform::keystore {

struct Lookup {
    bool reachable = false;            // a secret store answered within the limit
    std::vector<std::string> secrets;  // every master key stored for this application
};

// Both calls give up after the limit: a session bus that is missing or a store that waits for
// the user must not hold up the caller.
Lookup find_master_keys(std::chrono::milliseconds limit);
bool store_master_key(std::string_view secret, std::chrono::milliseconds limit);

}  // namespace orvanto::platform::keystore
