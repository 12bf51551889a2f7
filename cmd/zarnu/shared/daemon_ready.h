// What updater serve decides from the install before it serves.
#pragma once

#include <string>

#include "internal/state/state.h"

namespace zarnu::cmd {

// The address the readiness wait probes: configured (ZARNU_UPDATER_READY_URL) when set; else,
// for a daemon in docker mode, the app's container on the stack's network; else empty, and the
// app's published port on 127.0.0.1 is probed.
std::string daemonReadyURL(std::string configured, const state::State& st);

}  // namespace zarnu::cmd
