"""Settings of the pipeline import routes, set in the Jupyter server's
configuration like any other server setting (a config file, or
--QelPlyxImportConfiguration.<name>=<value> on the command line)."""

from traitlets import Float, Integer
from traitlets.config import Configurable

MIB = 1024 * 1024


class QelPlyxImportConfiguration(Configurable):
    max_body_size = Integer(
        128 * MIB,
        min=0,
        config=True,
        help="Largest request body, in bytes, that the Kubeflow import route reads; a larger "
             "one is refused with status 413. Reading and converting a pipeline takes about "
             "ten times its size in memory.",
    )
    time_limit = Float(
        120.0,
        min=0.1,
        max=24 * 3600.0,
        config=True,
        help="Seconds that an import worker may spend on one Kubeflow import; past them the "
             "worker is ended (another starts for the next import) and the import is answered "
             "with status 504. A pipeline of the largest body that the route reads takes tens "
             "of seconds.",
    )
