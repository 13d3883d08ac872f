from enum import Enum


class QelPlyxComponentStatus(str, Enum):
    INVALID = "invalid"
    READY = "ready"
    RUNNING = "running"
    SUCCESSFUL = "successful"
    FAILED = "failed"

    def __str__(self) -> str:
        return self.value


class QelPlyxDiskcacheStatus(str, Enum):
    UNCACHED = "uncached"
    CACHED = "cached"

    def __str__(self) -> str:
        return self.value
