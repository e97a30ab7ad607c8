def test_import():
    import Velto.tl
