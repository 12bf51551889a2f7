/*
 * Adds A() and B(), 1 + 2 = 3, and includes the header of each directly.
 */
#include "internal/a/a.h"
#include "internal/b/b.h"

int C() { return A() + B(); }
