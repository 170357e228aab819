#include "util/entry_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cerrno>

namespace kiv {

FileTime FileTime::now() {
  // File times are taken from the coarse clock: the precise one may already be ahead of
  // the time a file made just after this call carries.
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return FileTime{now.tv_sec, now.tv_nsec};
}

Result<EntryIdentity> entry_identity(int dir_fd, const char* name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (statx(dir_fd, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_BTIME, &status) != 0) {
    return os_failure(errno);
  }
  EntryIdentity identity;
  identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  identity.inode = status.stx_ino;
  identity.mode = status.stx_mode;
  identity.born = (status.stx_mask & STATX_BTIME) != 0;
  const statx_timestamp& made = identity.born ? status.stx_btime : status.stx_ctime;
  identity.made = FileTime{made.tv_sec, made.tv_nsec};
  return identity;
}

}  // namespace kiv
