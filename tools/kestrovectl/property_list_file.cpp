#include "property_list_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "output_format.h"
#include "platform/descriptor.h"
#include "platform/platform.h"

namespace {

// The signals that end kestrovectl from outside: held back while a new file
// exists beside the old one, so that it is renamed or removed before they
// act.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signalNumber : STOP_SIGNALS)
            sigaddset(&signals, signalNumber);
        sigprocmask(SIG_BLOCK, &signals, &previousMask_);
        // A file-size limit then fails the write (EFBIG) instead of ending
        // the process with the new file half written.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previousSizeAction_);
    }
    ~StopSignalsHeld() {
        sigaction(SIGXFSZ, &previousSizeAction_, nullptr);
        sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t previousMask_;
    struct sigaction previousSizeAction_ {};
};

std::string errorText(int error) {
    return std::strerror(error);
}

// Reads the whole regular file `fd`, at most `cap` bytes; false with `error`
// set when it cannot be read or is larger.
bool readAll(int fd, const std::string& path, size_t cap, std::vector<char>& bytes, std::string& error) {
    bytes.clear();
    char block[16384];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = "cannot read " + path + ": " + errorText(errno);
            return false;
        }
        if (got == 0)
            return true;
        if (bytes.size() + static_cast<size_t>(got) > cap) {
            error = formatText("%s is larger than %zu bytes, more than kestroved reads; it was left as it is",
                               path.c_str(), cap);
            return false;
        }
        bytes.insert(bytes.end(), block, block + got);
    }
}

// The library's readers of either format, in the form that libplist 2.2
// and its successors share: the result is the tree or nothing.
plist_t parseDictionary(const std::vector<char>& bytes) {
    // The XML reader wants a NUL after the text.
    std::vector<char> text(bytes);
    text.push_back('\0');
    const auto length = static_cast<uint32_t>(bytes.size());
    plist_t root = nullptr;  // must start null: a reader may leave it as it is
    if (plist_is_binary(text.data(), length))
        plist_from_bin(text.data(), length, &root);
    else
        plist_from_xml(text.data(), length, &root);
    if (root != nullptr && plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        root = nullptr;
    }
    return root;
}

// A name for the new file that no one else uses: hidden, beside the list,
// with a random tail.
std::string freshName(const char* name) {
    static std::random_device seed;
    static std::mt19937_64 numbers(seed());
    return formatText(".%s.%012llx", name, static_cast<unsigned long long>(numbers() & 0xffffffffffffULL));
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0)
            errno = EIO;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The reason a new file could not be made in the folder, with who may.
std::string createFailure(const ListFolder& folder, int error) {
    std::string message = "cannot create a file in " + folder.path() + ": " + errorText(error);
    if (error == EACCES || error == EPERM || error == EROFS)
        message += "; " + writeAccessHint(folder.path());
    return message;
}

}  // namespace

PlistTree::~PlistTree() {
    reset(nullptr);
}

void PlistTree::reset(plist_t root) {
    if (root_ != nullptr)
        plist_free(root_);
    root_ = root;
}

ListFolder::~ListFolder() {
    if (fd_ >= 0)
        close(fd_);
}

bool ListFolder::open(const std::string& hostPath, bool noFollow, std::string& error) {
    path_ = hostPath;
    fd_ = ::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    if (fd_ >= 0)
        return true;
    switch (errno) {
    case ENOENT:
        error = "the folder " + hostPath + " does not exist (the kestrove package creates it)";
        break;
    case ENOTDIR:
        error = hostPath + " is not a folder";
        break;
    case ELOOP:
        error = hostPath + " is a symbolic link, which kestroved does not follow";
        break;
    case EACCES:
        error = "cannot open the folder " + hostPath + ": " + errorText(EACCES) + "; " + writeAccessHint(hostPath);
        break;
    default:
        error = "cannot open the folder " + hostPath + ": " + errorText(errno);
    }
    return false;
}

// flock has no time-out of its own: the lock is tried again at short
// intervals until the deadline. Another run holds it only for a read and a
// replacement, milliseconds.
bool ListFolder::lockForEdit(double timeoutSeconds, std::string& error) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            error = "cannot lock the folder " + path_ + " against other kestrovectl runs: " + errorText(errno);
            return false;
        }
        if (Clock::now() >= deadline) {
            error = formatText("another kestrovectl run kept the folder %s locked for more than %g seconds "
                               "(--timeout); nothing was written",
                               path_.c_str(), timeoutSeconds);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ListFolder::unlockEdit() {
    if (fd_ >= 0)
        flock(fd_, LOCK_UN);
}

std::string writeAccessHint(const std::string& folderPath) {
    return "writing there needs write access to " + folderPath +
           ", which the package gives to the members of the group kestrove (sudo adduser $USER kestrove, then "
           "log in again)";
}

bool readListForEdit(const ListFolder& folder, const char* name, PlistTree& tree, ExistingList& existing,
                     std::string& error) {
    existing = ExistingList{};
    const std::string path = folder.pathOf(name);
    Descriptor file(openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 && errno == ENOENT) {
        tree.reset(plist_new_dict());
        return true;
    }
    if (file.get() < 0) {
        if (errno == ELOOP)
            error = path + " is a symbolic link; kestrovectl replaces only a regular file, so it was left as it is";
        else if (errno == EACCES)
            error = "cannot read " + path + ": " + errorText(EACCES) + "; " + writeAccessHint(folder.path());
        else
            error = "cannot open " + path + ": " + errorText(errno);
        return false;
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0) {
        error = "cannot read " + path + ": " + errorText(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + " is " + kindOfFile(status.st_mode, false) + ", not a property list; it was left as it is";
        return false;
    }
    std::vector<char> bytes;
    if (!readAll(file.get(), path, platform::MAX_PROPERTY_LIST_SIZE, bytes, error))
        return false;
    // Only what the daemon itself reads as a dictionary is edited: the
    // rewritten file then holds everything the daemon saw in the old one.
    plist_t root = platform::parsePropertyList(bytes.data(), bytes.size()) ? parseDictionary(bytes) : nullptr;
    if (root == nullptr) {
        error = path + " cannot be read as a property-list dictionary (XML or binary); it was left as it is";
        return false;
    }
    tree.reset(root);
    existing.present = true;
    existing.binary = plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size())) != 0;
    return true;
}

bool replaceWithXml(const ListFolder& folder, const char* name, plist_t root, std::string& error) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml == nullptr || length == 0) {
        std::free(xml);
        error = "cannot put the property list for " + folder.pathOf(name) + " into XML";
        return false;
    }
    const std::string text(xml, length);
    std::free(xml);

    const StopSignalsHeld held;
    std::string fresh;
    int fd = -1;
    // A taken name is someone else's file, never removed: another is tried.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        fresh = freshName(name);
        fd = openat(folder.fd(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        error = createFailure(folder, errno);
        return false;
    }
    Descriptor file(fd);
    // The umask does not decide who may read the daemon's input.
    int writeError = 0;
    if (fchmod(file.get(), WRITTEN_LIST_MODE) != 0 || !writeAll(file.get(), text.data(), text.size()) ||
        fsync(file.get()) != 0)
        writeError = errno;
    if (!file.closeNow() && writeError == 0)
        writeError = errno;
    if (writeError != 0) {
        error = "cannot write the new " + folder.pathOf(name) + ": " + errorText(writeError) +
                "; the old file is unchanged";
        unlinkat(folder.fd(), fresh.c_str(), 0);
        return false;
    }
    if (renameat(folder.fd(), fresh.c_str(), folder.fd(), name) != 0) {
        const int renameError = errno;
        unlinkat(folder.fd(), fresh.c_str(), 0);
        error = "cannot replace " + folder.pathOf(name) + ": " + errorText(renameError);
        if (renameError == EPERM || renameError == EACCES)
            error += " (in a folder with the sticky bit only the file's owner may replace it)";
        return false;
    }
    // Makes the rename itself survive a power cut; a failure only weakens that.
    fsync(folder.fd());
    return true;
}
