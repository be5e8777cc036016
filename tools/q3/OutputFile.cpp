/*
 * Writes tool outputs so that an interrupted or failed run leaves no partial file behind. A
 * regular or new file is written to a mkostemp temporary beside its target and renamed over it on
 * commit, while a character device or FIFO is opened and written directly. Each temporary file or
 * folder is recorded in a fixed table while the cleanup signals are blocked, and the handler
 * removes the entries newest first before it exits. OutputFolder builds a whole tree in a mkdtemp
 * folder, and CreatedFolder makes missing parent folders. Commit must follow all writes;
 * destructors undo whatever was not committed.
 */
#include "tools/q3/OutputFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "loader/ToolError.h"

namespace q3 {

namespace {

namespace fs = std::filesystem;

// SIGPIPE is not in this list: catchEndingSignals ignores it, so a closed reader surfaces as an
// EPIPE write error instead.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Paths of unfinished outputs, in creation order: the signal handler removes them last first, so
// files go before the folders that hold them. Changed only with those signals blocked.
constexpr size_t kMaxPending = 1024;
// Each entry is a strdup copy owned by the table and freed in unlistPending; a fixed array lets
// the handler walk it without allocating.
char* pending[kMaxPending];
volatile sig_atomic_t pendingCount = 0;

// The handler calls only unlink, rmdir, write and _exit, which are async-signal-safe. unlink fails
// on a folder, so rmdir is tried next; files listed after their folder are removed before it,
// which lets rmdir succeed.
void onCleanupSignal(int signal) {
    // Post-decrement visits pendingCount-1 down to 0, e.g. a count of 3 visits 2, 1 and 0.
    for (sig_atomic_t i = pendingCount; i-- > 0;)
        if (::unlink(pending[i]) != 0) ::rmdir(pending[i]);
    static const char message[] = "q3: interrupted\n";
    const ssize_t written = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    ::_exit(128 + signal);
}

// Blocks the cleanup signals while it exists, so that a path is never created without being
// listed nor listed after it is gone.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kCleanupSignals) sigaddset(&set, s);
        // The previous mask is kept so that nested holders restore correctly: an inner destructor
        // puts back a mask that still blocks the signals.
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

}  // namespace

// Catches the cleanup signals once per process; a signal the caller ignores (nohup) stays ignored.
void catchEndingSignals() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    ::signal(SIGPIPE, SIG_IGN);
    for (int s : kCleanupSignals) {
        struct sigaction old{};
        sigaction(s, nullptr, &old);
        // A signal inherited as ignored, as under nohup, keeps its disposition.
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction action{};
        action.sa_handler = onCleanupSignal;
        // Every signal is blocked while the handler runs, so a second cleanup signal cannot
        // re-enter it halfway through the table.
        sigfillset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

namespace {

// Call with the signals held.
void listPending(const std::string& path) {
    if (pendingCount >= sig_atomic_t(kMaxPending)) throw ToolError(path + ": too many output files at once");
    pending[pendingCount] = ::strdup(path.c_str());
    pendingCount = pendingCount + 1;
}

// Call with the signals held.
void unlistPending(const std::string& path) {
    for (sig_atomic_t i = 0; i < pendingCount; ++i) {
        if (path != pending[i]) continue;
        char* gone = pending[i];
        // Later entries shift down one place, keeping creation order for the newest-first removal.
        std::copy(pending + i + 1, pending + pendingCount, pending + i);
        pendingCount = pendingCount - 1;
        std::free(gone);
        return;
    }
}

std::string lowerFirst(std::string text) {
    // Only the first letter is lowered: "No space left on device" becomes "no space left on
    // device".
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string kindName(mode_t mode) {
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The user's umask, which new files and folders honour.
mode_t userMask() {
    // umask can only be read by setting it, so the old value is put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// "FOLDER/.NAME.XXXXXX" beside `path`, the name shortened so that the whole stays within NAME_MAX.
std::string temporaryTemplate(const std::string& path) {
    const fs::path p(path);
    // Capping the name at 200 bytes plus the 8 added bytes gives at most 208, below the usual
    // NAME_MAX of 255.
    std::string name = p.filename().string().substr(0, 200);
    // A bare name gets its temporary in the current folder, the same folder as its target.
    const fs::path folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    return (folder / ("." + name + ".XXXXXX")).string();
}

void writeAll(int fd, const void* bytes, size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The raw errno is thrown as an int; callers catch it and add the path through
            // cannotWrite.
            throw errno;
        }
        at += n;
        size -= size_t(n);
    }
}

}  // namespace

std::string cannotWrite(const std::string& path, int error) {
    // EPIPE is reached because SIGPIPE is ignored, so the write returns an error instead of
    // killing the process.
    if (error == EPIPE) return path + ": cannot write: broken pipe (the program reading it quit)";
    return path + ": cannot write: " + lowerFirst(std::strerror(error));
}

void refuseInputAsOutput(const std::string& output, const std::vector<std::string>& inputs) {
    struct stat out{};
    // An output that does not exist yet cannot be any input, so nothing is compared.
    if (output.empty() || ::stat(output.c_str(), &out) != 0) return;
    for (const auto& input : inputs) {
        struct stat in{};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw UsageError(output + ": would overwrite the input " + input + "; choose another output");
    }
}

OutputFile::OutputFile(const std::string& path) : path_(path) {
    catchEndingSignals();
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) throw ToolError(cannotWrite(path, EISDIR));
        if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
            throw ToolError(path + ": cannot write: " + kindName(st.st_mode) +
                            "; outputs are regular files, character devices or FIFOs");
        // A device or FIFO is written as it is; replacing it would break it (and /dev/null for all).
        fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) throw ToolError(cannotWrite(path, errno));
        // The path is checked again through the descriptor, because it could be replaced between
        // stat and open.
        if (::fstat(fd_, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
            ::close(fd_);
            throw ToolError(path + ": cannot write: it changed while being opened");
        }
        direct_ = true;
        return;
    }
    // The temporary sits in the target's folder so that commit's rename stays on one file system.
    std::string name = temporaryTemplate(path);
    {
        // Signals stay blocked from creation to listing, so the handler never misses a file that
        // exists.
        SignalsHeld held;
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) throw ToolError(cannotWrite(path, errno));
        listPending(name);
    }
    temp_ = name;
    ::fchmod(fd_, 0666 & ~userMask());
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
    if (temp_.empty()) return;
    // Unlink and unlist happen under one hold, so the handler never removes a path already gone
    // that another process might reuse.
    SignalsHeld held;
    ::unlink(temp_.c_str());
    unlistPending(temp_);
}

void OutputFile::fail(int error) const { throw ToolError(cannotWrite(path_, error)); }

void OutputFile::write(const void* bytes, size_t size) {
    try {
        writeAll(fd_, bytes, size);
    } catch (int error) {
        fail(error);
    }
}

void OutputFile::commit() {
    const int fd = fd_;
    // fd_ is cleared before close so the destructor does not close the descriptor again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
    if (temp_.empty()) return;
    SignalsHeld held;
    // If the rename fails, temp_ stays set and the destructor removes the temporary.
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail(errno);
    unlistPending(temp_);
    temp_.clear();
}

void writeOutputFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    OutputFile out(path);
    out.write(bytes.data(), bytes.size());
    out.commit();
}

CreatedFolder::CreatedFolder(const std::string& dir) {
    catchEndingSignals();
    fs::path made;
    for (const auto& part : fs::path(dir)) {
        // The folders outermost first; those that exist are left as they are.
        made /= part;
        if (part.empty()) continue;
        const std::string at = made.string();
        SignalsHeld held;
        if (::mkdir(at.c_str(), 0777) == 0) {
            listPending(at);
            created_.push_back(at);
            continue;
        }
        const int error = errno;
        struct stat st{};
        // An existing non-folder is reported as ENOTDIR, e.g. "x: cannot create: not a directory".
        if (error == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // Folders made so far are removed before the error leaves, since the destructor will not
        // run after a throwing constructor.
        removeCreated();
        throw ToolError(at + ": cannot create: " + lowerFirst(std::strerror(error == EEXIST ? ENOTDIR : error)));
    }
}

CreatedFolder::~CreatedFolder() { removeCreated(); }

void CreatedFolder::removeCreated() {
    SignalsHeld held;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        ::rmdir(it->c_str());
        unlistPending(*it);
    }
    created_.clear();
}

void CreatedFolder::commit() {
    SignalsHeld held;
    // Committed folders are unlisted, so a later signal no longer removes them.
    for (const auto& c : created_) unlistPending(c);
    created_.clear();
}

OutputFolder::OutputFolder(const std::string& dir) : dir_(dir) {
    catchEndingSignals();
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw ToolError(dir + ": cannot create: not a folder");
    std::error_code ec;
    const fs::path parent = fs::path(dir).has_parent_path() ? fs::path(dir).parent_path() : fs::path(".");
    // The parent folders are created outright and not recorded, so they remain even if the output
    // fails.
    fs::create_directories(parent, ec);
    if (ec) throw ToolError(parent.string() + ": cannot create: " + lowerFirst(ec.message()));
    std::string leaf = dir;
    while (leaf.size() > 1 && leaf.back() == '/') leaf.pop_back();
    std::string name = temporaryTemplate(leaf);
    SignalsHeld held;
    if (!::mkdtemp(name.data())) throw ToolError(dir + ": cannot create: " + lowerFirst(std::strerror(errno)));
    listPending(name);
    temp_ = name;
    created_.push_back(name);
    ::chmod(name.c_str(), 0777 & ~userMask());
}

OutputFolder::~OutputFolder() { removeTemporary(); }

void OutputFolder::removeTemporary() {
    SignalsHeld held;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
        unlistPending(*it);
    }
    created_.clear();
}

void OutputFolder::write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = fs::path(temp_) / name;
    fs::path made;
    // Only the folder parts of the name are made, e.g. "patches" for "patches/00.json".
    for (const auto& part : fs::path(name).parent_path()) {
        // The intermediate folders, outermost first.
        made /= part;
        const std::string at = (fs::path(temp_) / made).string();
        SignalsHeld held;
        if (::mkdir(at.c_str(), 0777) == 0) {
            listPending(at);
            created_.push_back(at);
        } else if (errno != EEXIST) {
            throw ToolError((fs::path(dir_) / made).string() + ": cannot create: " + lowerFirst(std::strerror(errno)));
        }
    }
    const std::string at = path.string();
    int fd;
    {
        SignalsHeld held;
        // O_EXCL makes a second write of the same name fail instead of overwriting the first.
        fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) throw ToolError(cannotWrite((fs::path(dir_) / name).string(), errno));
        listPending(at);
        // The file is listed before any byte is written, so a failed write leaves it for the
        // destructor to remove.
        created_.push_back(at);
    }
    try {
        writeAll(fd, bytes.data(), bytes.size());
    } catch (int error) {
        ::close(fd);
        throw ToolError(cannotWrite((fs::path(dir_) / name).string(), error));
    }
    if (::close(fd) != 0) throw ToolError(cannotWrite((fs::path(dir_) / name).string(), errno));
    files_.push_back(name);
}

std::vector<std::string> OutputFolder::commit() {
    std::vector<std::string> replaced;
    SignalsHeld held;
    // rename replaces a directory only when the target is missing or empty; otherwise files move
    // one by one below.
    if (::rename(temp_.c_str(), dir_.c_str()) == 0) {
        // The folder did not exist (or was empty): it appears whole.
        for (const auto& c : created_) unlistPending(c);
        created_.clear();
        return replaced;
    }
    // An existing folder: first every place is made ready, so that a target that cannot take its
    // file stops the commit before any file has moved.
    for (const auto& name : files_) {
        const fs::path target = fs::path(dir_) / name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) throw ToolError(target.parent_path().string() + ": cannot create: " + lowerFirst(ec.message()));
        struct stat st{};
        // A missing target is simply new and is not reported as replaced.
        if (::lstat(target.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) throw ToolError(cannotWrite(target.string(), EISDIR));
        replaced.push_back(name);
    }
    // Then each file moves over its earlier version.
    for (const auto& name : files_) {
        const fs::path target = fs::path(dir_) / name;
        const std::string from = (fs::path(temp_) / name).string();
        if (::rename(from.c_str(), target.c_str()) != 0) throw ToolError(cannotWrite(target.string(), errno));
        unlistPending(from);
        // The moved file leaves created_, so removeTemporary does not try to delete it at its old
        // path.
        created_.erase(std::find(created_.begin(), created_.end(), from));
    }
    // What remains is the temporary folder tree, now empty of files, which is removed newest
    // first.
    removeTemporary();
    return replaced;
}

}  // namespace q3
