#pragma once
// Outputs of the tools that are never left half-written nor wrongly replaced: a regular file (or a
// new one) is written into a unique temporary file beside it and renamed over it once complete; a
// character device or a FIFO is written straight into; other kinds are refused. SIGINT, SIGTERM,
// SIGHUP and SIGQUIT remove the unfinished temporaries, say "interrupted" and exit with 128 + signal;
// SIGPIPE is ignored, so that a reader that quits fails the write ("broken pipe") and the error
// path removes them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q3 {

// "PATH: cannot write: REASON" with the system's reason in lower case ("no space left on device").
std::string cannotWrite(const std::string& path, int error);

// Installs the handlers above (once per process). The outputs below call it; a writer to standard
// output calls it too.
void catchEndingSignals();

// Raises UsageError ("OUTPUT: would overwrite the input INPUT; ...") when `output` is one of `inputs`: the same file by device and inode, so also
// through a link or another name. A missing output names no input.
void refuseInputAsOutput(const std::string& output, const std::vector<std::string>& inputs);

class OutputFile {
public:
    // Opens the output; raises ToolError naming the path when it cannot or must not.
    explicit OutputFile(const std::string& path);
    ~OutputFile();  // an uncommitted temporary file is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // True when writing straight into a character device or FIFO (it may not seek).
    bool direct() const { return direct_; }

    // Writes all bytes; raises ToolError ("PATH: cannot write: REASON") on failure.
    void write(const void* bytes, size_t size);
    // Raises the ToolError of a failed write with the system's error code.
    [[noreturn]] void fail(int error) const;
    // Closes the output and puts a temporary file in the target's place.
    void commit();

private:
    std::string path_;
    std::string temp_;  // empty when direct
    int fd_ = -1;
    bool direct_ = false;
};

// Writes a file whole (an OutputFile written and committed).
void writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A folder that outputs go into, created with the missing folders above it; those it created are
// removed again when it is destroyed uncommitted or an ending signal comes, if they are still empty.
class CreatedFolder {
public:
    explicit CreatedFolder(const std::string& dir);  // raises ToolError ("DIR: cannot create: ...")
    ~CreatedFolder();
    CreatedFolder(const CreatedFolder&) = delete;
    CreatedFolder& operator=(const CreatedFolder&) = delete;
    void commit();  // keeps the folders

private:
    std::vector<std::string> created_;  // outermost first
    void removeCreated();
};

// A folder of outputs written as a whole: the files go into a fresh temporary folder beside the
// target and move into it only once all are written, so a failure changes nothing there.
class OutputFolder {
public:
    explicit OutputFolder(const std::string& dir);  // raises ToolError ("DIR: cannot create: ...")
    ~OutputFolder();                                // an uncommitted temporary folder is removed
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // `name` is relative to the folder ("song.json", "patches/00.json").
    void write(const std::string& name, const std::vector<uint8_t>& bytes);
    // Moves the files into place; returns the names of those that replaced earlier files.
    std::vector<std::string> commit();

private:
    std::string dir_;
    std::string temp_;
    std::vector<std::string> created_;  // inside temp_, in creation order (folders before their files)
    std::vector<std::string> files_;    // names relative to the folder
    void removeTemporary();
};

}  // namespace q3
