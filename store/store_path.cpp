#include "store/store_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "store/ownership.h"
#include "store/status.h"

namespace store {

namespace {

bool endsWith(const std::string &text, const char *suffix) {
    const std::string::size_type length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// As many links as the kernel follows in one path.
const int maxLinks = 40;

// A folder above what lies below it: safe, or sticky where no one but the caller and root may
// rename or remove what lies below (below is null for a folder this change is about to make).
bool safeAbove(const struct stat &folder, int fd, const struct stat *below) {
    if (!othersMayWrite(folder, fd)) {
        return true;
    }
    // The sticky bit does not bind the folder's own owner, who may still move what lies in it.
    return (folder.st_mode & S_ISVTX) != 0 && ownedBySelfOrRoot(folder) &&
           (below == nullptr || ownedBySelfOrRoot(*below));
}

// The parts of a path, last first, so that the next one is taken from the back.
void pushParts(const std::string &path, std::vector<std::string> *pending) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    pending->insert(pending->end(), parts.rbegin(), parts.rend());
}

// The chain of open folders from "/" to where the walk is, with their real length as a path.
struct Chain {
    std::vector<int> fds;
    std::vector<struct stat> infos;
    std::vector<std::string::size_type> lengths;
};

void closeChain(Chain *chain, int keep) {
    for (const int fd : chain->fds) {
        if (fd != keep) {
            close(fd);
        }
    }
    chain->fds.clear();
}

NTSTATUS pushFolder(Chain *chain, int at, const std::string &name) {
    // Room first: once the folder is open, nothing may fail before the chain holds it.
    chain->fds.reserve(chain->fds.size() + 1);
    chain->infos.reserve(chain->infos.size() + 1);
    chain->lengths.reserve(chain->lengths.size() + 1);
    const int fd = openat(at, name.empty() ? "/" : name.c_str(),
                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return statusFromErrno(error);
    }
    const std::string::size_type length =
        chain->lengths.empty() ? 0 : chain->lengths.back() + 1 + name.size();
    chain->fds.push_back(fd);
    chain->infos.push_back(info);
    chain->lengths.push_back(length);
    return STATUS_SUCCESS;
}

void popFolder(Chain *chain) {
    close(chain->fds.back());
    chain->fds.pop_back();
    chain->infos.pop_back();
    chain->lengths.pop_back();
}

void backToRoot(Chain *chain) {
    while (chain->fds.size() > 1) {
        popFolder(chain);
    }
}

// Makes the folder name in the chain's last folder, world-readable whatever the umask; the mode
// is set through the folder made, never through whatever its name leads to by now.
NTSTATUS makeFolder(Chain *chain, const std::string &name, StoreFolder *folder) {
    const int parent = chain->fds.back();
    // Room first: once the folder is made, nothing may fail before the list holds it.
    MadeFolder entry = {-1, name};
    folder->made.reserve(folder->made.size() + 1);
    if (mkdirat(parent, name.c_str(), 0755) != 0) {
        return errno == EEXIST ? STATUS_SUCCESS : statusFromErrno(errno);
    }
    const int kept = dup(parent);
    if (kept < 0) {
        const int error = errno;
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return statusFromErrno(error);
    }
    entry.parent = kept;
    folder->made.push_back(std::move(entry));
    const int made = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    NTSTATUS status =
        made >= 0 && fchmod(made, 0755) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    if (made >= 0) {
        close(made);
    }
    if (status >= 0) {
        status = syncFolder(parent);
    }
    return status;
}

// The length of the path the remaining parts would make below the chain's last folder.
std::string::size_type lengthBelow(const Chain &chain, const std::vector<std::string> &pending,
                                   const std::string &next) {
    std::string::size_type length = chain.lengths.back() + 1 + next.size();
    for (const std::string &part : pending) {
        length += 1 + part.size();
    }
    return length;
}

// The walk itself, the chain of folders it opened in *chain.
NTSTATUS walk(const std::string &path, bool create, Chain *chainOut, StoreFolder *folder) {
    NTSTATUS status = checkStoreName(path);
    if (status < 0) {
        return status;
    }
    if (path.size() >= PATH_MAX) {
        return STATUS_NAME_TOO_LONG; // as the system would answer a listing
    }
    std::string absolute = path;
    if (path[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) == nullptr) {
            return statusFromErrno(errno);
        }
        absolute = std::string(here) + "/" + path;
    }
    std::vector<std::string> pending;
    pushParts(absolute, &pending);
    Chain &chain = *chainOut;
    status = pushFolder(&chain, AT_FDCWD, std::string());
    int links = 0;
    // Following a link that is the store's own name: a link to nothing is no store to make.
    bool storeLink = false;
    while (status >= 0 && !pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        const bool last = pending.empty();
        if (part.empty() || part == "." || part == "..") {
            if (last) {
                status = STATUS_OBJECT_NAME_INVALID; // a link's target that names no file
            } else if (part == ".." && chain.fds.size() > 1) {
                popFolder(&chain);
            }
            continue;
        }
        const int at = chain.fds.back();
        struct stat info = {};
        if (fstatat(at, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                status = statusFromErrno(errno);
            } else if (storeLink) {
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            } else if (lengthBelow(chain, pending, part) >= PATH_MAX) {
                status = STATUS_NAME_TOO_LONG;
            } else if (faccessat(at, ".", W_OK | X_OK, AT_EACCESS) != 0 &&
                       (errno != EROFS || create)) {
                // Nothing could be made here: a change is refused as the file system would. On a
                // read-only one, a removal finds nothing, as it would anywhere else.
                status = statusFromErrno(errno);
            } else if (last) {
                folder->storeMissing = true;
                folder->name = part;
                status = checkStoreName(part);
                if (status >= 0 && othersMayWrite(chain.infos.back(), chain.fds.back())) {
                    status = STATUS_INVALID_OWNER;
                }
                break;
            } else if (!create) {
                folder->folderMissing = folder->storeMissing = true;
                break;
            } else if (!safeAbove(chain.infos.back(), chain.fds.back(), nullptr)) {
                status = STATUS_INVALID_OWNER;
            } else {
                status = makeFolder(&chain, part, folder);
                pending.push_back(part); // walked into as any folder there
            }
            continue;
        }
        if (chain.lengths.back() + 1 + part.size() >= PATH_MAX) {
            status = STATUS_NAME_TOO_LONG;
        } else if (S_ISLNK(info.st_mode)) {
            // Followed only where no one but the caller and root could have put it or can change
            // it: the kernel's rule for sticky folders, here for every folder.
            char target[PATH_MAX];
            const ssize_t size = readlinkat(at, part.c_str(), target, sizeof target);
            const int error = errno; // before the checks below, which may set it
            if (!ownedBySelfOrRoot(info) || othersMayWrite(chain.infos.back(), chain.fds.back())) {
                status = STATUS_INVALID_OWNER;
            } else if (++links > maxLinks) {
                status = statusFromErrno(ELOOP);
            } else if (size < 0 || size >= static_cast<ssize_t>(sizeof target)) {
                status = size < 0 ? statusFromErrno(error) : STATUS_NAME_TOO_LONG;
            } else {
                const std::string to(target, static_cast<size_t>(size));
                storeLink = storeLink || last;
                if (!to.empty() && to[0] == '/') {
                    backToRoot(&chain);
                }
                pushParts(to, &pending);
            }
        } else if (last) {
            folder->name = part;
            // A link's target names the file its lock and new file lie beside.
            status = checkStoreName(part);
            // Told before the writers' lock is taken beside it, which a device's folder forbids.
            if (status >= 0) {
                status = statusFromFileType(info.st_mode);
            }
            if (status >= 0) {
                status = othersMayWrite(chain.infos.back(), chain.fds.back()) ? STATUS_INVALID_OWNER
                                                                              : STATUS_SUCCESS;
            }
        } else if (!S_ISDIR(info.st_mode)) {
            status = statusFromErrno(ENOTDIR);
        } else if (!safeAbove(chain.infos.back(), chain.fds.back(), &info)) {
            status = STATUS_INVALID_OWNER;
        } else {
            status = pushFolder(&chain, at, part);
            // What was opened is what is checked from here on.
            const size_t above = chain.infos.size() - 2;
            if (status >= 0 &&
                !safeAbove(chain.infos[above], chain.fds[above], &chain.infos.back())) {
                status = STATUS_INVALID_OWNER;
            }
        }
    }
    if (status >= 0) {
        folder->lockName = folder->name + lockSuffix;
        folder->draftName = folder->name + draftSuffix;
    }
    return status;
}

} // namespace

NTSTATUS checkStoreName(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || endsWith(last, lockSuffix) ||
        endsWith(last, draftSuffix)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Room for either name beside it within a file name's 255 bytes.
    return last.size() + sizeof lockSuffix - 1 > NAME_MAX ? STATUS_NAME_TOO_LONG : STATUS_SUCCESS;
}

NTSTATUS syncFolder(int folder) {
    const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return statusFromErrno(errno);
    }
    const NTSTATUS status = fsync(fd) == 0 ? STATUS_SUCCESS : statusFromErrno(errno);
    close(fd);
    return status;
}

NTSTATUS openStoreFolder(const std::string &path, bool create, StoreFolder *folder) {
    *folder = {-1, std::string(), std::string(), std::string(), false, false, {}};
    Chain chain;
    // Whatever ends the walk, even an allocation that failed, the folders it opened are closed.
    const NTSTATUS status = answered([&] { return walk(path, create, &chain, folder); });
    folder->fd = status >= 0 && !folder->folderMissing ? chain.fds.back() : -1;
    closeChain(&chain, folder->fd);
    return status;
}

void closeStoreFolder(StoreFolder *folder, bool removeMade) {
    if (folder->fd >= 0) {
        close(folder->fd);
        folder->fd = -1;
    }
    for (auto made = folder->made.rbegin(); made != folder->made.rend(); ++made) {
        if (removeMade) {
            // Only while it is empty: another run may have begun to use it.
            unlinkat(made->parent, made->name.c_str(), AT_REMOVEDIR);
        }
        close(made->parent);
    }
    folder->made.clear();
}

} // namespace store
