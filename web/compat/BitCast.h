#pragma once
// std::bit_cast for the older C++ library Emscripten ships with Debian 12, which lacks it; the
// compiler's builtin does the same.
#include <bit>

#if !defined(__cpp_lib_bit_cast)
namespace std {
template <class To, class From>
constexpr To bit_cast(const From& from) noexcept {
    static_assert(sizeof(To) == sizeof(From));
    return __builtin_bit_cast(To, from);
}
}  // namespace std
#endif
