/*
 * Defines A() as the constant 1, on which B() and C() build.
 */
#include "internal/a/a.h"

int A() { return 1; }
