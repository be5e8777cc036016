// The one C++ runtime entry the library's objects name: the sized delete of the device layers'
// virtual destructors (nothing is made with new). With it, a C program links no C++ library.
#include <cstdlib>
#include <new>

void operator delete(void* object) noexcept { std::free(object); }
void operator delete(void* object, std::size_t) noexcept { std::free(object); }
