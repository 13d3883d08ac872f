"""Pipeline formats and the converters between them."""
