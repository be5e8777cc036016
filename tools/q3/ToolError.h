#pragma once
// The error a q3 subcommand reports: one line that names the file and what is wrong.
#include <stdexcept>

namespace q3 {

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace q3
