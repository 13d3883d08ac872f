import os
import platform
import stat
import tempfile
from pathlib import Path
from typing import Optional


def _user_tag() -> str:
    """What tells this user's cache folder from every other user's."""
    if hasattr(os, "geteuid"):
        return str(os.geteuid())
    import getpass

    return getpass.getuser()


def _default_root() -> Path:
    """A folder of this user's own in the system's temporary folder, so that
    two users never share one. Its name can be guessed, and another user may
    take it first (in a sticky temporary folder we could not even remove
    theirs): then the caches go to this user's own cache folder instead,
    where no other user can make anything. The kernel and the server decide
    alike, since both see the same folder."""
    shared = Path(tempfile.gettempdir()) / f"qel_plyx-{_user_tag()}"
    try:
        owner = os.lstat(shared).st_uid
    except OSError:
        return shared  # not there yet: made private on first use
    if not hasattr(os, "geteuid") or owner == os.geteuid():
        return shared  # ours, sound or not: the check before use decides
    cache_home = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache_home):
        cache_home = os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache_home) / "qel_plyx"


# Where the engine keeps the pipelines' disk caches. QEL_PLYX_TEMP_DIR moves it
# (tests point it at a private folder). Either is checked before each use
# (`open_private_folder`).
APP_TEMP_DIRECTORY = Path(os.environ.get("QEL_PLYX_TEMP_DIR") or _default_root())

# What a user whose cache folder is refused can do about it.
_WAY_OUT = ("Remove it (it is made again, private to you), or point QEL_PLYX_TEMP_DIR "
            "at a folder of your own.")
# ... and one the user chose for a pipeline, which may hold the user's files:
# never advised to be removed.
_CHOSEN_WAY_OUT = ("Make it a folder that only you can write to, or choose another cache "
                   "folder for the pipeline.")


class CacheFolderError(OSError):
    """A cache folder that this user cannot trust: a link, a folder of
    another user, or one that other users may write to. Its text names the
    folder and says what is wrong with it."""

    def __init__(self, folder, reason: str, way_out: str = _WAY_OUT):
        self.folder, self.reason = str(folder), reason
        super().__init__(f"The cache folder {self.folder!r} cannot be used: {reason}. {way_out}")

    def __str__(self) -> str:
        return self.args[0]


NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
CLOEXEC = getattr(os, "O_CLOEXEC", 0)
# A folder opened for work below it: never through a link of its name.
FOLDER_FLAGS = os.O_RDONLY | getattr(os, "O_DIRECTORY", 0) | NOFOLLOW | CLOEXEC


def _checked(fd: int, shown) -> int:
    """`fd` once the folder it holds has passed the check; closed otherwise.
    The check reads the opened folder itself, not a path that another
    process could swap meanwhile."""
    st = os.fstat(fd)
    reason = None
    if hasattr(os, "geteuid") and st.st_uid != os.geteuid():
        reason = f"it belongs to another user (uid {st.st_uid})"
    elif st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        reason = (f"group or other users can write to it "
                  f"(mode {stat.S_IMODE(st.st_mode):04o})")
    if reason is None:
        return fd
    os.close(fd)
    raise CacheFolderError(shown, reason)


def open_private_folder(name, dir_fd: Optional[int] = None, create: bool = True,
                        shown=None) -> Optional[int]:
    """Opens the folder `name` (in the folder `dir_fd`, else a path) for work
    that must stay this user's own, and returns its descriptor; the caller
    closes it. A missing folder is made with mode 0700 when `create` is set,
    else None is returned. A folder that is a symbolic link, belongs to
    another user or that group or other users may write to is refused with a
    `CacheFolderError`, and so is one that cannot be opened."""
    shown = name if shown is None else shown
    if create:
        if dir_fd is None:
            os.makedirs(os.path.dirname(os.path.abspath(name)), mode=0o700, exist_ok=True)
        try:
            os.mkdir(name, 0o700, dir_fd=dir_fd)
        except FileExistsError:
            pass
        except OSError as err:
            raise CacheFolderError(shown, f"it cannot be made ({err.strerror})") from None
    try:
        fd = os.open(name, FOLDER_FLAGS, dir_fd=dir_fd)
    except FileNotFoundError:
        if create:
            raise CacheFolderError(shown, "it vanished while it was opened") from None
        return None
    except OSError as err:
        try:
            st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        except OSError:
            st = None
        if st is not None and stat.S_ISLNK(st.st_mode):
            raise CacheFolderError(shown, "it is a symbolic link") from None
        if st is not None and not stat.S_ISDIR(st.st_mode):
            raise CacheFolderError(shown, "it is not a folder") from None
        raise CacheFolderError(shown, f"it cannot be opened ({err.strerror})") from None
    return _checked(fd, shown)


def open_private_path(folder, create: bool = True) -> Optional[int]:
    """Opens a cache folder below `APP_TEMP_DIRECTORY` one folder at a time
    from that root down, each checked by `open_private_folder`, so that no
    link and no folder of another user on the way is trusted; a folder
    elsewhere is checked itself. Returns the descriptor of `folder`, or None
    when a folder on the way is missing and `create` is not set."""
    folder = Path(os.path.abspath(folder))
    root = Path(os.path.abspath(APP_TEMP_DIRECTORY))
    try:
        below = folder.relative_to(root).parts
    except ValueError:
        try:
            return open_private_folder(str(folder), create=create)
        except CacheFolderError as err:
            raise CacheFolderError(err.folder, err.reason, _CHOSEN_WAY_OUT) from None
    fd = open_private_folder(str(root), create=create)
    shown = root
    for part in below:
        if fd is None:
            return None
        shown = shown / part
        try:
            inner = open_private_folder(part, dir_fd=fd, create=create, shown=shown)
        finally:
            os.close(fd)
        fd = inner
    return fd


def get_python_version() -> str:
    return platform.python_version()
