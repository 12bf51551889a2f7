// The sqld admin API: shared by the namespace calls.
#include "internal/sqld/sqld.h"
