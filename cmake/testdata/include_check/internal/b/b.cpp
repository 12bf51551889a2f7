/*
 * Computes B() as A() + 1, so 2; the declaration of A() arrives through b.h.
 */
#include "internal/b/b.h"

int B() { return A() + 1; }
