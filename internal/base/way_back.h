// The way back from a failure, as a typed detail of its error (err.With(base::WayBack{...}),
// err.Find<base::WayBack>()).
#pragma once

#include <string>

namespace zarnu::base {

// Carried by an error whose message already ends with it: what is left and the command that
// finishes or removes it, in words that follow a cause ("the change is saved in
// /opt/zarnu-suite: run sudo zarnu apply to finish it"). A command stopped by a signal shows it
// after its stop line, where the cause is the signal.
struct WayBack {
  std::string Text;
};

}  // namespace zarnu::base
