#pragma once

#include "app/server_options.h"

namespace orvanto::app {

// The whole run of orvanto-server with its options read: the data folder claimed, the sessions
// loaded, the page served on 127.0.0.1, until SIGTERM or SIGINT stops every stream. Answers the
// exit code: 0 after a stop by signal, 1 when it cannot start.
int run_server(const ServerOptions& options);

}  // namespace orvanto::app
