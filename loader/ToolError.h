#pragma once
// The errors a q3 subcommand reports: one line that names the file and what is wrong. A usage
// error (a bad option value found after parsing) exits 2, the others 1.
#include <stdexcept>

namespace q3 {

struct ToolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct UsageError : ToolError {
    using ToolError::ToolError;
};

}  // namespace q3
