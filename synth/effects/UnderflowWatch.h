#pragma once
// The floating-point underflow flag over a stretch of code: the hardware's sticky flag where the
// machine has one, and where it has none (WebAssembly) a flag that the stretch's products raise
// in software exactly as SSE raises its own.
#if defined(__SSE_MATH__)
#include <xmmintrin.h>
#elif !defined(__wasm__)
#include <cfenv>
#endif

namespace q3 {

// True when the single-precision product a * b raises the underflow flag with the exception
// masked, as SSE does: the result is nonzero before rounding, inexact, and tiny after rounding
// (below 2^-126 when rounded to 24 bits with an unbounded exponent). Sums never raise it: a sum
// that lands below 2^-126 is exact.
inline bool productUnderflows(float a, float b) {
    const double exact = static_cast<double>(a) * static_cast<double>(b);  // 48 bits: exact
    const float rounded = static_cast<float>(exact);
    if (exact == 0.0 || static_cast<double>(rounded) == exact) return false;
    const double magnitude = exact < 0.0 ? -exact : exact;
    if (magnitude >= 0x1p-126) return false;
    // Lifted into the normal range, the conversion rounds to 24 bits as an unbounded exponent would.
    return static_cast<float>(magnitude * 0x1p64) < 0x1p-62f;
}

// The flag kept in software; the stretch's products go through mul().
struct SoftUnderflowWatch {
    bool flag = false;
    void clear() { flag = false; }
    bool raised() const { return flag; }
    // Only a result at or below the smallest normal can be tiny; those take the exact check.
    float mul(float a, float b) {
        const float r = a * b;
        if (r <= 0x1p-126f && r >= -0x1p-126f) flag |= productUnderflows(a, b);
        return r;
    }
};

#if defined(__wasm__)
using UnderflowWatch = SoftUnderflowWatch;
#else
// The thread's own sticky flag, cleared by clear(); products are plain.
struct UnderflowWatch {
#if defined(__SSE_MATH__)
    static constexpr unsigned kFlag = 0x10u;  // MXCSR UE
    void clear() { _mm_setcsr(_mm_getcsr() & ~kFlag); }
    bool raised() const { return (_mm_getcsr() & kFlag) != 0; }
#else
    void clear() { std::feclearexcept(FE_UNDERFLOW); }
    bool raised() const { return std::fetestexcept(FE_UNDERFLOW) != 0; }
#endif
    static float mul(float a, float b) { return a * b; }
};
#endif

}  // namespace q3
