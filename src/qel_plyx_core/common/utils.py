import os
import platform
import tempfile
from pathlib import Path

# Where the engine keeps the pipelines' disk caches. QEL_PLYX_TEMP_DIR moves it
# (tests point it at a private folder).
APP_TEMP_DIRECTORY = Path(
    os.environ.get("QEL_PLYX_TEMP_DIR") or Path(tempfile.gettempdir()) / "qel_plyx"
)


def get_python_version() -> str:
    return platform.python_version()
