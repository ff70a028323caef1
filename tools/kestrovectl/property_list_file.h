// The property lists that kestrovectl writes for the daemon, as the phone's
// front end wrote them: an existing dictionary read whole (XML or binary) for
// an edit, and the new one written as XML in place of the old in one rename.
#pragma once

#include <plist/plist.h>

#include <string>

// A libplist tree, freed with its owner.
class PlistTree {
public:
    PlistTree() = default;
    explicit PlistTree(plist_t root) : root_(root) {}
    ~PlistTree();
    PlistTree(const PlistTree&) = delete;
    PlistTree& operator=(const PlistTree&) = delete;

    plist_t get() const { return root_; }
    void reset(plist_t root);

private:
    plist_t root_ = nullptr;
};

// A folder of the phone's layout that a list is written into, open for the
// life of one replacement. It must exist: the phone's folders are the
// package's to create, not kestrovectl's.
class ListFolder {
public:
    ListFolder() = default;
    ~ListFolder();
    ListFolder(const ListFolder&) = delete;
    ListFolder& operator=(const ListFolder&) = delete;

    // Opens the folder at `hostPath`; with `noFollow` never through a
    // symbolic link at its name (the daemon does not read its data folder
    // through one). False with `error` set: a line naming the folder.
    bool open(const std::string& hostPath, bool noFollow, std::string& error);

    // Takes the folder's edit lock, held until unlockEdit or the end of
    // this object. Every kestrovectl run that reads, changes and replaces a
    // list in the folder takes it first, so that no run replaces a list with
    // one it read before another run's change. The lists are replaced by
    // rename, so the lock lies on the folder, which stays. Waits up to
    // `timeoutSeconds` for another run to let go; false with `error` set
    // when it does not, or when the lock cannot be taken at all.
    bool lockForEdit(double timeoutSeconds, std::string& error);
    void unlockEdit();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    std::string pathOf(const char* name) const { return path_ + "/" + name; }

private:
    int fd_ = -1;
    std::string path_;
};

// What was found under a list's name before it is replaced.
struct ExistingList {
    bool present = false;  // a file was there (and was read)
    bool binary = false;   // in the binary format
};

// Reads the dictionary `name` in `folder` for an edit into `tree`: a missing
// file gives an empty dictionary. Refuses (false with `error` set, naming
// the file) what must not be replaced: a symbolic link, anything but a
// regular file, a file that cannot be read, and one that the daemon cannot
// read as a dictionary.
bool readListForEdit(const ListFolder& folder, const char* name, PlistTree& tree, ExistingList& existing,
                     std::string& error);

// Writes `root` as XML in place of `name` in `folder`: into a new file
// beside it (created exclusively, never through a link, mode 0664 whatever
// the umask), flushed to the disk and renamed over `name`, then the folder
// flushed. Stop signals wait until the rename is done or undone. False with
// `error` set, `name` as it was and no new file left behind.
bool replaceWithXml(const ListFolder& folder, const char* name, plist_t root, std::string& error);

// The mode of every list kestrovectl writes: the daemon, running as root,
// and the other members of the group may read it; the group may replace it.
inline constexpr unsigned WRITTEN_LIST_MODE = 0664;

// The one line that says who may write the phone's folders.
std::string writeAccessHint(const std::string& folderPath);
