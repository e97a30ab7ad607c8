"""Velto: a TL codec for Python. The codec itself is the module Velto.tl."""
