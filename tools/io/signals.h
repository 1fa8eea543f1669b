// SPDX-License-Identifier: MIT
// What the tool does on a signal: SIGINT, SIGTERM, SIGHUP and SIGPIPE are
// taken by one thread, which removes the temporary files in progress and
// exits with 128 + the signal's number; SIGXFSZ is ignored, so that a write
// past a file-size limit fails with its reason.
#pragma once

namespace chapters_tool {

// Starts that thread. Call it in main before any other thread exists, so
// that every later thread inherits the blocked signals.
void startSignalThread();

}  // namespace chapters_tool
