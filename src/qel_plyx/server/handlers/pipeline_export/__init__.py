"""Pipeline export routes: own component list, Python script, Tarvel pipeline."""
