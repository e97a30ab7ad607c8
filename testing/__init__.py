"""What the tests, the fuzz targets and the benchmark know of TL, in one place.

`tlmodel` holds the facts of the schema language and the wire: how a type
text is classified, what a vector's elements are at each level, which flag
word and bit a condition names, the vector id, and how words and byte
strings are framed. `support` holds what the test code builds on them:
schema entries, the measure of reference leaks, and objects whose hooks run
hostile code while a schema is compiled or a value packed. `encoding`
holds the small schemas and helpers that the encoding tests share.

Nothing here imports the checkout's `src/`: the suite that runs against an
installed wheel uses the same modules. Each user puts the checkout's top
folder on `sys.path` itself, from its own `__file__` (tests/conftest.py,
fuzz/targets_tl.py, bench/pytl.py), since each is started in its own way.
"""
