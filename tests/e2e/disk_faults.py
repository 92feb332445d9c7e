"""Faults of the machine under a server's media files, for the end-to-end tests: a small tmpfs as
`hlspath` that can be filled, made read-only or have a directory removed under the server, and a
descriptor limit lowered on the running server. Needs root (mount, prlimit)."""
import os
import resource
import shutil
import subprocess
import tempfile
import time


def can_mount():
    """Whether this process may mount a tmpfs (root with the capability)."""
    probe = tempfile.mkdtemp(prefix="mv-mount-")
    try:
        ok = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if ok:
            subprocess.run(["umount", probe], check=False)
        return ok
    finally:
        os.rmdir(probe)


class SmallDisk:
    """A tmpfs of `mib` MiB mounted on a fresh directory (`path`), to give the server as its
    `hlspath`. Use as a context manager; it is unmounted (lazily, in case the server still holds
    a file) at the end."""

    def __init__(self, mib=20):
        self.path = tempfile.mkdtemp(prefix="mv-disk-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", self.path],
                       check=True)
        self._filler = os.path.join(self.path, ".filler")

    def fill(self):
        """Takes every free byte (the server's next write fails with ENOSPC)."""
        fd = os.open(self._filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            for size in (1 << 20, 4096, 1):
                block = b"\0" * size
                try:
                    while os.write(fd, block) > 0:
                        pass
                except OSError:
                    pass
        finally:
            os.close(fd)

    def free(self):
        """Gives back what fill() took."""
        if os.path.exists(self._filler):
            os.remove(self._filler)

    def read_only(self):
        """Every new open, creation, rename and removal under the path fails with EROFS. A
        remount of the tmpfs itself is refused while the server holds a file open for writing
        (a segment being filled), so a read-only bind of it goes on top: what the server holds
        open stays writable, as on a disk that went read-only under an open file. A file the
        server opens through the bind before it turns read-only makes that remount busy too:
        the bind is then let go (lazily, the server may hold it) and made again."""
        for _ in range(50):
            subprocess.run(["mount", "--bind", self.path, self.path], check=True)
            if subprocess.run(["mount", "-o", "remount,bind,ro", self.path],
                              stderr=subprocess.DEVNULL).returncode == 0:
                self._read_only = True
                return
            subprocess.run(["umount", "-l", self.path], check=True)
            time.sleep(0.02)
        raise AssertionError("cannot make %s read-only" % self.path)

    def read_write(self):
        if getattr(self, "_read_only", False):
            # Lazily: a file the server reads through the bind (a segment being served) keeps it.
            subprocess.run(["umount", "-l", self.path], check=True)
            self._read_only = False

    def remove(self, relative):
        """Removes a directory (and all under it) below the disk's root: at once, then what it
        held. A removal file by file (`rm -rf` as it stands) races the server's writes: a manifest
        renamed in after the listing stays, naming segments removed after it, and the directory
        stays too, not empty, so that nothing tells the server it went (seen under load: the
        directory left standing with the new files in it). No server can list only what is on
        disk while files go one by one under it; a directory that goes is what is tested."""
        path = os.path.join(self.path, relative)
        if not os.path.isdir(path):
            return
        gone = tempfile.mkdtemp(prefix=".removed-", dir=self.path)
        os.rename(path, os.path.join(gone, "dir"))
        shutil.rmtree(gone, ignore_errors=True)

    def close(self):
        # The read-only bind, if still on, and the tmpfs under it.
        for _ in range(2):
            if not os.path.ismount(self.path):
                break
            subprocess.run(["umount", "-l", self.path], check=False)
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class DescriptorLimit:
    """Leaves a running process no file descriptor to open: its soft limit is lowered to the
    lowest number it has free now, and raised again by restore() (or at the end of a `with`)."""

    def __init__(self, pid):
        self.pid = pid
        self._old = resource.prlimit(pid, resource.RLIMIT_NOFILE)

    def exhaust(self):
        # The lowest free number: a new descriptor takes the lowest one free, so with the limit
        # there no new one can be had (a limit at the count held would let one in through every
        # gap that closed connections left below it), while one given back can be had again.
        held = set(int(n) for n in os.listdir("/proc/%d/fd" % self.pid))
        lowest = next(n for n in range(len(held) + 1) if n not in held)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (lowest, self._old[1]))

    def restore(self):
        try:
            resource.prlimit(self.pid, resource.RLIMIT_NOFILE, self._old)
        except ProcessLookupError:
            pass  # the process has ended

    def __enter__(self):
        self.exhaust()
        return self

    def __exit__(self, *exc):
        self.restore()
