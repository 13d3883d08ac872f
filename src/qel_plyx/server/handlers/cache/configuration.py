"""Settings of the cache routes, set in the Jupyter server's configuration
like any other server setting (a config file, or
--QelPlyxCacheConfiguration.<name>=<value> on the command line)."""

from traitlets import Int
from traitlets.config import LoggingConfigurable

from qel_plyx.common.settings import MAX_BYTES


class QelPlyxCacheConfiguration(LoggingConfigurable):
    """Limits of the cache routes."""

    import_max_body_size = Int(
        64 * 2**30, min=0, max=MAX_BYTES,
        help="Largest request body, in bytes, that the cache import route reads; a larger upload is refused "
             "with 413 before its archive is unpacked. The upload is spooled to disk beside the pipeline caches, "
             "so the server's memory does not grow with it.",
    ).tag(config=True)
