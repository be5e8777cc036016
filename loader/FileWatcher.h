#pragma once
// Watches a set of files for saves through inotify. The folders holding them are watched, not the
// files, so that a file an editor replaces (a new file renamed over it) stays watched.
#include <map>
#include <string>
#include <vector>

namespace q3 {

class FileWatcher {
public:
    // Raises ToolError when inotify is not available.
    FileWatcher();
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches these files (and only these) from now on. A folder that cannot be watched raises
    // ToolError naming it.
    void watch(const std::vector<std::string>& files);
    // Waits at most `timeoutMs` for a save of a watched file. When one comes, waits until the
    // folders have been quiet for `settleMs` (an editor's save may take several steps) and returns
    // true.
    bool waitForSave(int timeoutMs, int settleMs = 20);

private:
    // Reads what is pending; true when it touched a watched file.
    bool drain();

    int fd_ = -1;
    std::map<int, std::string> folders_;  // watch descriptor -> folder
    std::vector<std::string> files_;      // normalised absolute paths
};

}  // namespace q3
