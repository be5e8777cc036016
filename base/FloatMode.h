#pragma once
// Scoped floating-point mode for the synthesizer's entries: round to nearest (ties to even),
// all exceptions masked, denormals kept; the caller's mode comes back at the end of the scope.
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace q3 {

class FloatMode {
public:
    FloatMode() {
#if defined(__SSE__) || defined(__x86_64__)
        saved_ = _mm_getcsr();
        // Keep the sticky flags (bits 0-5); mask all exceptions (7-12); nearest (13-14 = 0);
        // no denormals-are-zero (6) and no flush-to-zero (15).
        _mm_setcsr((saved_ & 0x3Fu) | 0x1F80u);
#else
        std::fegetenv(&saved_);
        std::fesetround(FE_TONEAREST);
#endif
    }
    ~FloatMode() {
#if defined(__SSE__) || defined(__x86_64__)
        // Restore the caller's mode but keep flags raised meanwhile, as the hardware would.
        _mm_setcsr((saved_ & ~0x3Fu) | (_mm_getcsr() & 0x3Fu));
#else
        std::feupdateenv(&saved_);
#endif
    }
    FloatMode(const FloatMode&) = delete;
    FloatMode& operator=(const FloatMode&) = delete;

private:
#if defined(__SSE__) || defined(__x86_64__)
    unsigned saved_;
#else
    std::fenv_t saved_;
#endif
};

}  // namespace q3
