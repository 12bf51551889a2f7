/*
 * Declares B() and passes on the declaration of A(), which b.cpp relies on.
 */
#pragma once

#include "internal/a/a.h"

int B();
