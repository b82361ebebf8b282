#pragma once

// One running instance per data folder. The first start holds a lock file in the folder for its
// whole run and listens on a local socket beside it; a later start finds the lock taken, asks the
// holder over that socket to bring its window back, and ends. Needs no session bus.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace orvanto::platform {

struct ActivationRequest {
    // The launcher's startup-notification id of the later start (lets the window manager hand the
    // window the focus), or empty.
    std::string startup_id;
};

// The first start's hold on the folder; the lock lasts as long as this object (or the process).
class InstanceGuard {
public:
    struct Impl;
    explicit InstanceGuard(std::unique_ptr<Impl> impl);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    // Starts answering later starts on a thread of its own; handler runs on that thread, once per
    // request. Requests that arrived before are answered then. Call once.
    Result<void> serve(std::function<void(const ActivationRequest&)> handler);

private:
    std::unique_ptr<Impl> m_impl;
};

enum class InstanceClaimOutcome {
    first,          // this start holds the folder: guard is set
    handed_over,    // another start holds it and took the request to show its window
    holder_silent,  // another start holds it but did not answer within the patience
    unguarded,      // the folder cannot be locked at all (error says why); nothing guards it
};

struct InstanceClaim {
    InstanceClaimOutcome outcome;
    std::unique_ptr<InstanceGuard> guard;
    std::string error;
};

// Claims folder (which must exist) for this process. A holder that is starting up or a start
// racing this one is waited for up to patience; a holder that died leaves its lock free.
InstanceClaim claim_instance(const std::filesystem::path& folder, std::chrono::milliseconds patience);

}  // namespace orvanto::platform
