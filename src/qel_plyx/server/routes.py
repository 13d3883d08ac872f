"""Route table of the server extension: every handler below the server's base URL."""

import importlib

from jupyter_server.utils import url_path_join

# (path pattern, "module:Class"). Path arguments are named groups, handed to
# the handler's verbs as keywords.
ROUTES = [
    (r"/qel-canvas/get_example", "qel_plyx.server.handlers.samplesdesk:Samplesdesk"),
    (r"/qel-plyx/cache/export", "qel_plyx.server.handlers.cache.outfeed:CacheOutfeed"),
    (r"/qel-plyx/cache/import", "qel_plyx.server.handlers.cache.infeed:CacheInfeed"),
    (r"/qel-plyx/cache/clear", "qel_plyx.server.handlers.cache.cachewipe:ClearCacheDirHandler"),
    (r"/qel-plyx/dag/kernels/(?P<kernel_id>[^/]+)", "qel_plyx.server.handlers.graphdesk:Graphdesk"),
    (r"/qel-plyx/channel", "qel_plyx.server.handlers.livechannel:QelPlyxWebSocketHandler"),
    (r"/qel-plyx/info/serverapp", "qel_plyx.server.handlers.info.hostdesk:HostprobeHandler"),
    (r"/qel-plyx/info/cache", "qel_plyx.server.handlers.info.cachegauge:CacheInfoHandler"),
    (r"/qel-plyx/pipeline/export/native",
     "qel_plyx.server.handlers.pipeline_export.nativeflowout:QelPlyxPipelineOutfeed"),
    (r"/qel-plyx/pipeline/export/script",
     "qel_plyx.server.handlers.pipeline_export.scriptout:PyPipelineOutfeed"),
    (r"/qel-plyx/pipeline/export/tarvel",
     "qel_plyx.server.handlers.pipeline_export.tarvelout:QelTarvelPipelineOutfeed"),
    (r"/qel-plyx/release/update", "qel_plyx.server.handlers.update.selfrenew:Selfrenew"),
    (r"/qel-plyx/release/notice", "qel_plyx.server.handlers.update.bulletinbody:Bulletinbody"),
    (r"/qel-plyx/release/notice/latest", "qel_plyx.server.handlers.update.bulletinnewest:Bulletinnewest"),
    (r"/qel-plyx/pipeline/import/kfp", "qel_plyx.server.handlers.pipeline_import.flowintake:KfpPipelineInfeed"),
]


def _load(target: str):
    module, name = target.split(":")
    return getattr(importlib.import_module(module), name)


def setup_handlers(web_app) -> None:
    base_url = web_app.settings["base_url"]
    handlers = [(url_path_join(base_url, path), _load(target)) for path, target in ROUTES]
    web_app.add_handlers(".*$", handlers)
