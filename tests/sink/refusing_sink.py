"""A read-write passthrough of a folder that, like some network and FUSE file systems, has no hard
links (link answers EPERM) and no renameat2 flags (libfuse 2 has no rename with flags, so the
kernel answers EINVAL for RENAME_NOREPLACE). Runs in the foreground until it is unmounted.

Usage (Debian's python3, with python3-fusepy and fuse3):
    refusing_sink.py STORE MOUNTPOINT [HOLD_OPERATION HOLD_MARKER]

With HOLD_OPERATION (write, fsync or rename) the first such call creates the file HOLD_MARKER
and waits until that file is removed, then fails without doing anything: a test kills the
calling process meanwhile, so the call stands for the moment a crash ended that process.
"""

import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

STAT_KEYS = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime",
             "st_ctime")


def passthrough(call, *args, **kwargs):
    try:
        return call(*args, **kwargs)
    except OSError as error:
        raise FuseOSError(error.errno)


class RefusingSink(Operations):
    def __init__(self, store, hold_operation=None, hold_marker=None):
        self.store = store
        self.hold_operation = hold_operation
        self.hold_marker = hold_marker
        self.hold_lock = threading.Lock()

    def _path(self, path):
        return os.path.join(self.store, path.lstrip("/"))

    def _maybe_hold(self, operation):
        with self.hold_lock:
            if operation != self.hold_operation:
                return
            self.hold_operation = None
        open(self.hold_marker, "w").close()
        while os.path.exists(self.hold_marker):
            time.sleep(0.01)
        raise FuseOSError(errno.EIO)

    def getattr(self, path, fh=None):
        info = passthrough(os.lstat, self._path(path))
        return {key: getattr(info, key) for key in STAT_KEYS}

    def readdir(self, path, fh):
        return [".", ".."] + sorted(passthrough(os.listdir, self._path(path)))

    def statfs(self, path):
        info = passthrough(os.statvfs, self._path(path))
        return {key: getattr(info, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}

    def create(self, path, mode, fi=None):
        # The kernel asks with O_EXCL when the caller did; it checked the name first as well.
        return passthrough(os.open, self._path(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def open(self, path, flags):
        return passthrough(os.open, self._path(path), flags & ~(os.O_CREAT | os.O_EXCL))

    def read(self, path, size, offset, fh):
        return passthrough(os.pread, fh, size, offset)

    def write(self, path, data, offset, fh):
        self._maybe_hold("write")
        return passthrough(os.pwrite, fh, data, offset)

    def truncate(self, path, length, fh=None):
        passthrough(os.truncate, self._path(path), length)

    def fsync(self, path, datasync, fh):
        self._maybe_hold("fsync")
        passthrough(os.fdatasync if datasync else os.fsync, fh)

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def chmod(self, path, mode):
        passthrough(os.chmod, self._path(path), mode)

    def chown(self, path, uid, gid):
        passthrough(os.lchown, self._path(path), uid, gid)

    def utimens(self, path, times=None):
        passthrough(os.utime, self._path(path), times, follow_symlinks=False)

    def unlink(self, path):
        passthrough(os.unlink, self._path(path))

    def mkdir(self, path, mode):
        passthrough(os.mkdir, self._path(path), mode)

    def rmdir(self, path):
        passthrough(os.rmdir, self._path(path))

    def rename(self, old, new):
        self._maybe_hold("rename")
        passthrough(os.rename, self._path(old), self._path(new))

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)

    def symlink(self, target, source):
        raise FuseOSError(errno.EPERM)


if __name__ == "__main__":
    store, mountpoint = sys.argv[1], sys.argv[2]
    hold = sys.argv[3:5] if len(sys.argv) >= 5 else [None, None]
    FUSE(RefusingSink(store, *hold), mountpoint, foreground=True, nothreads=False)
