// Inlining decisions that the compiler's own heuristics get wrong here.
#pragma once

#if defined(_MSC_VER)
#define VELTO_NOINLINE __declspec(noinline)
#define VELTO_ALWAYS_INLINE
#else
#define VELTO_NOINLINE __attribute__((noinline))
#define VELTO_ALWAYS_INLINE __attribute__((always_inline)) inline
#endif
