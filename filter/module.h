// module.h: the module handle, the one process-wide value of the filter. It is
// null until the module's load records it and never changes afterwards.
#ifndef IMGDEFL_MODULE_H
#define IMGDEFL_MODULE_H

#include <stdint.h>

// The handle the loader gave the module: its HMODULE on Windows, its load
// address on Linux (the same thing an HMODULE is).
uintptr_t moduleHandle();

#endif
