#pragma once

#include <sys/stat.h>

namespace store {

// Who may change what a change goes through: the caller and root only. A file or folder is safe
// when it is owned by one of them and no other account may write it: not writable by all, and
// writable by its group only where that group is its owner's private one (the owner's primary
// group, with no other member), as Debian's OpenSSH judges home folders.
bool ownedBySelfOrRoot(const struct stat &info);
// fd is a descriptor of what info describes, which tells whether an ACL grants others more than
// the mode shows; -1 where the group exception is not to be made at all.
bool othersMayWrite(const struct stat &info, int fd);

} // namespace store
