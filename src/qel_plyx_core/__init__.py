"""Pipeline engine used by qel_plyx: pipeline and callback objects, models,
status enumerations, application constants and code formatting."""
