"""The processes below a process, read from /proc (Linux), and a sampler
that keeps the most of them seen at once and their memory."""

import os
import threading
from pathlib import Path


def _stat(pid: int):
    """(parent pid, state) of a process, or None when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return int(fields[1]), fields[0]


def below(pid: int) -> list:
    """Every live process below `pid`: its children, theirs, and so on."""
    children = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            stat = _stat(int(entry.name))
            if stat and stat[1] != "Z":
                children.setdefault(stat[0], []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), ()):
            found.append(child)
            todo.append(child)
    return found


def alive(pid: int) -> bool:
    stat = _stat(pid)
    return stat is not None and stat[1] != "Z"


def command(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def cpu_seconds(pid: int) -> float:
    """Processor time the process has used, user and system (0 when it is
    gone)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident(pid: int) -> int:
    """Resident memory in bytes (0 when the process is gone)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Repeating:
    """Runs `tick` every `every` seconds on a thread while in its `with`
    block, and `last` once the block ends (after the thread has stopped)."""

    def __init__(self, every: float):
        self.every = every
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def tick(self) -> None:
        raise NotImplementedError

    def last(self) -> None:
        pass

    def _run(self) -> None:
        while not self._stop.is_set():
            self.tick()
            self._stop.wait(self.every)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.last()


class TreeSampler(Repeating):
    """Samples the processes below `pid` every `every` seconds on a thread,
    while in its `with` block: the most seen at once (`peak`), the most
    resident memory they held together (`peak_memory`), and every process
    seen (`seen`, pid to command line)."""

    def __init__(self, pid: int, every: float = 0.25, memory: bool = False):
        self.pid = pid
        self.memory = memory
        self.peak = 0
        self.peak_memory = 0
        self.seen = {}
        super().__init__(every)

    def sample(self) -> None:
        pids = below(self.pid)
        self.peak = max(self.peak, len(pids))
        if self.memory:
            self.peak_memory = max(self.peak_memory, sum(resident(p) for p in pids))
        for pid in pids:
            if pid not in self.seen:
                self.seen[pid] = command(pid)

    tick = last = sample
