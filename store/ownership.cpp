#include "store/ownership.h"

#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

namespace store {

namespace {

// The group holds the owner alone: it is the owner's primary group, lists no one else, and is no
// other account's primary group. Read from the account files themselves with glibc's own
// parsers, not through NSS, which a static executable cannot load; where an account is not there
// (a directory service), the group is not taken for private.
bool privateGroupOfOwner(const struct stat &info) {
    FILE *accounts = std::fopen("/etc/passwd", "re");
    if (accounts == nullptr) {
        return false;
    }
    bool ownerFound = false;
    bool alone = true;
    // A name of the account files' own length, not grown: nothing here may fail with a file open.
    char ownerName[256] = "";
    for (const struct passwd *account = fgetpwent(accounts); account != nullptr;
         account = fgetpwent(accounts)) {
        if (account->pw_uid == info.st_uid && !ownerFound) {
            ownerFound =
                account->pw_gid == info.st_gid && std::strlen(account->pw_name) < sizeof ownerName;
            std::snprintf(ownerName, sizeof ownerName, "%s", account->pw_name);
        } else if (account->pw_gid == info.st_gid) {
            alone = false;
        }
    }
    std::fclose(accounts);
    FILE *groups = ownerFound && alone ? std::fopen("/etc/group", "re") : nullptr;
    if (groups == nullptr) {
        return false;
    }
    bool groupFound = false;
    for (const struct group *group = fgetgrent(groups); group != nullptr && alone;
         group = fgetgrent(groups)) {
        if (group->gr_gid != info.st_gid) {
            continue;
        }
        groupFound = true;
        for (char **member = group->gr_mem; *member != nullptr; ++member) {
            alone = alone && std::strcmp(ownerName, *member) == 0;
        }
    }
    std::fclose(groups);
    return groupFound && alone;
}

// With an ACL, the group bits of the mode are its mask: named accounts and groups may write where
// the mode shows only the owner's group. Where it cannot be told (no /proc), there may be one.
bool hasAccessList(int fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (getxattr(path, "system.posix_acl_access", nullptr, 0) >= 0) {
        return true;
    }
    return errno != ENODATA && errno != ENOTSUP;
}

} // namespace

bool ownedBySelfOrRoot(const struct stat &info) {
    return info.st_uid == 0 || info.st_uid == geteuid();
}

bool othersMayWrite(const struct stat &info, int fd) {
    if (!ownedBySelfOrRoot(info) || (info.st_mode & S_IWOTH) != 0) {
        return true;
    }
    if ((info.st_mode & S_IWGRP) == 0) {
        return false;
    }
    return fd < 0 || hasAccessList(fd) || !privateGroupOfOwner(info);
}

} // namespace store
