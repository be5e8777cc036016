// Build step of `make docs`: prints the patch codec's field lists as JSON, so that the sound
// guide's tables come from the code and never drift from it.
#include <cstdio>

#include "song/PatchCodec.h"

int main() {
    const auto list = [](const std::vector<q3::FieldInfo>& fields) {
        q3::Json out = q3::Json::array();
        for (const auto& f : fields)
            out.push_back({{"path", f.path}, {"byte", f.byte}, {"default", f.def}, {"min", f.min}, {"kind", f.kind},
                           {"names", f.names}});
        return out;
    };
    const q3::Json doc = {{"patch", list(q3::patchFields())},
                          {"globals", list(q3::globalsFields())},
                          {"sources", q3::modulationSources()}};
    std::printf("%s\n", doc.dump(1).c_str());
    return 0;
}
