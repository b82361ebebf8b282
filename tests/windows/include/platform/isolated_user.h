#pragma once

// The Windows build's stand-in for the Linux suites' private user: the wine prefix under the
// build folder is a user of its own, data protection keeps no files, and the suites that write
// files point them at temporary folders themselves.
