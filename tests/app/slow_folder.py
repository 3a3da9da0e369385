"""A read-only passthrough of a folder whose reads are throttled to one shared rate, standing in
for a camera card in a slow card reader. Runs in the foreground until it is unmounted or ended.

Usage (Debian's python3, with python3-fusepy and fuse3): slow_folder.py SOURCE MOUNTPOINT BYTES_PER_SECOND
"""

import errno
import os
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

STAT_KEYS = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime",
             "st_ctime")


class SlowFolder(Operations):
    def __init__(self, root, rate):
        self.root = root
        self.rate = rate
        self.reader_lock = threading.Lock()
        self.reader_free_at = time.monotonic()

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        try:
            info = os.lstat(self._path(path))
        except OSError as error:
            raise FuseOSError(error.errno)
        return {key: getattr(info, key) for key in STAT_KEYS}

    def readdir(self, path, fh):
        return [".", ".."] + sorted(os.listdir(self._path(path)))

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._path(path), os.O_RDONLY)

    def read(self, path, size, offset, fh):
        # One reader for all files, as a card reader has: each read waits its turn at the rate.
        with self.reader_lock:
            start = max(self.reader_free_at, time.monotonic())
            self.reader_free_at = start + size / self.rate
        time.sleep(max(0.0, self.reader_free_at - time.monotonic()))
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    source, mountpoint, rate = sys.argv[1], sys.argv[2], float(sys.argv[3])
    FUSE(SlowFolder(source, rate), mountpoint, foreground=True, ro=True)
