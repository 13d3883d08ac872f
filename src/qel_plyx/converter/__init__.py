"""Conversions between Kubeflow pipelines, notebooks and the own component list."""
