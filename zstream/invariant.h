// invariant.h: IMGDEFL_ASSERT, the product code's check of a state or symbol
// that correct code never makes. A debug build stops at the first broken
// invariant, where a debugger or a sanitizer run shows the call that broke it;
// a release build compiles the check out, and the code after it answers with a
// status (ERR_INVALID_OBJECT), never with a guess. The module has no console
// and may not write to standard error, so the stop is a trap and the message
// lives in the source only.
#ifndef IMGDEFL_INVARIANT_H
#define IMGDEFL_INVARIANT_H

#ifdef NDEBUG
#define IMGDEFL_ASSERT(condition, why) ((void)0)
#else
#define IMGDEFL_ASSERT(condition, why) ((condition) ? (void)0 : __builtin_trap())
#endif

#endif
