// Stands in for the alert program to show what state it was started in.
// Writes to the file that KESTROVE_PROBE_OUT names:
//   pid: its process id
//   fds: the descriptors it was started with, ascending, space-separated
//   the SigBlk: and SigIgn: lines of /proc/self/status
// then reports the alert as dismissed.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

int main() {
    const char* outPath = std::getenv("KESTROVE_PROBE_OUT");
    if (outPath == nullptr)
        return 1;

    // Listed before this program opens anything of its own.
    std::set<int> fds;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.')
                fds.insert(std::atoi(entry->d_name));
        fds.erase(dirfd(listing));
        closedir(listing);
    }

    std::ofstream out(outPath);
    out << "pid: " << getpid() << "\nfds:";
    for (const int fd : fds)
        out << ' ' << fd;
    out << '\n';
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
            out << line << '\n';
    out.close();

    static const char reply[] = "dismissed\n";
    return write(STDOUT_FILENO, reply, sizeof reply - 1) == static_cast<ssize_t>(sizeof reply - 1) ? 0 : 1;
}
