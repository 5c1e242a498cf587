# Export-table check of the shared library: owned by the C interface work.
