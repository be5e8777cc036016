/*
 * Watches files for saves through one non-blocking inotify descriptor. watch() drops every earlier
 * folder watch, records each file's normalised absolute path and watches its parent folder.
 * drain() rebuilds each event's path from the folder its watch descriptor maps to and matches it
 * against the recorded files, so watch must run before a wait can report anything.
 */
#include "loader/FileWatcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "loader/ToolError.h"

namespace q3 {

namespace {

// A finished write covers an editor that writes in place; a move into the folder covers one that
// renames a new file over the old.
constexpr uint32_t kSaveEvents = IN_CLOSE_WRITE | IN_MOVED_TO;

// Absolute and lexically normal, so that a path given as "./a.json" equals the path drain builds
// from its folder and the event's name.
std::string normalised(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

FileWatcher::FileWatcher() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw ToolError(std::string("cannot watch files: ") + std::strerror(errno));
}

FileWatcher::~FileWatcher() { ::close(fd_); }

void FileWatcher::watch(const std::vector<std::string>& files) {
    for (const auto& [descriptor, folder] : folders_) inotify_rm_watch(fd_, descriptor);
    folders_.clear();
    files_.clear();
    for (const auto& file : files) {
        const std::string path = normalised(file);
        const std::string folder = std::filesystem::path(path).parent_path().string();
        files_.push_back(path);
        // Two files in one folder add the same folder twice; inotify returns the same descriptor
        // and the map keeps one entry.
        const int descriptor = inotify_add_watch(fd_, folder.c_str(), kSaveEvents);
        if (descriptor < 0) throw ToolError(folder + ": cannot watch: " + std::strerror(errno));
        folders_[descriptor] = folder;
    }
}

bool FileWatcher::drain() {
    alignas(inotify_event) char buffer[16384];
    bool touched = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        // The descriptor is non-blocking: once nothing is pending the read fails and the loop
        // ends.
        if (n <= 0) return touched;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + event->len);
            const auto folder = folders_.find(event->wd);
            // Events without a name, or from a watch descriptor a later watch call removed, are
            // skipped.
            if (folder == folders_.end() || event->len == 0) continue;
            const std::string path = (std::filesystem::path(folder->second) / event->name).string();
            if (std::find(files_.begin(), files_.end(), path) != files_.end()) touched = true;
        }
    }
}

bool FileWatcher::waitForSave(int timeoutMs, int settleMs) {
    pollfd input{fd_, POLLIN, 0};
    // A timeout, a poll error or events that touch no watched file all give false at once.
    if (::poll(&input, 1, timeoutMs) <= 0 || !drain()) return false;
    while (::poll(&input, 1, settleMs) > 0) drain();
    return true;
}

}  // namespace q3
