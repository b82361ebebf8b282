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
    // request. Requests that arrived before are answered then. A socket path that is removed or
    // replaced meanwhile, or that could not be made at the claim, is made again when the folder
    // changes (whatever stands there that is not a socket is moved aside); each new failure to
    // make it is told to on_failure on that thread. Fails when there is neither a socket nor a
    // way to notice the folder's changes. Call once.
    Result<void> serve(std::function<void(const ActivationRequest&)> handler,
                       std::function<void(const std::string&)> on_failure = {});

    // Makes this holder a service whose page is at address: later starts are answered that, and
    // none of them reaches the handler. Call before serve.
    void serve_as_service(std::string address);

    // Answers no more: the socket is closed and its path removed at once, while the lock stays
    // until the guard ends, so a later start waits for this one to end and then starts afresh.
    void stop_serving();

private:
    std::unique_ptr<Impl> m_impl;
};

enum class InstanceClaimOutcome {
    first,            // this start holds the folder: guard is set
    handed_over,      // another start holds it and took the request to show its window
    held_by_service,  // a service holds it; its page is at service_address. Nothing was asked of it
    holder_silent,    // another start holds it but did not answer within the patience
    // No lock can be had in the folder (error says why). The guard still answers later starts,
    // but nothing keeps two starts that race each other from both running.
    unguarded,
};

struct InstanceClaim {
    InstanceClaimOutcome outcome;
    std::unique_ptr<InstanceGuard> guard;
    std::string error;
    std::string service_address;  // with held_by_service
};

// What a later start asks the holder: to show its window (a desktop start), or only what it is
// (a service start, which has no window to bring back).
enum class InstanceAsk { activate, identify };

// Claims folder (which must exist) for this process. A holder that is starting up or a start
// racing this one is waited for up to patience; a holder that died leaves its lock free. A lock
// file that may only be read is locked through a read-only descriptor; anything else in its place
// (a folder, a symbolic link) is moved aside and a new lock file made.
InstanceClaim claim_instance(const std::filesystem::path& folder, std::chrono::milliseconds patience,
                             InstanceAsk ask = InstanceAsk::activate);

}  // namespace orvanto::platform
