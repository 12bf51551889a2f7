// The two positions of the maintenance switch, apart from stack.h so that interfaces that
// drive the switch (the upgrade manager's Backend) name them without the whole stack.
#pragma once

namespace zarnu::stack {

// On puts the app into maintenance, Off takes it out.
enum class MaintenanceMode { Off, On };

}  // namespace zarnu::stack
