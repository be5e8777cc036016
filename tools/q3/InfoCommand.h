#pragma once
// q3 info: what a song image holds, and whether it is valid.
#include <string>

#include "tools/q3/SongFile.h"

namespace q3 {

// Text or JSON description of a loaded (possibly invalid) image.
std::string describeSong(const SongFile& song, bool json);

}  // namespace q3
