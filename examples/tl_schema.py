"""A schema in TL text, compiled and used: the text is the schema file as
it stands, `from_tl` gives the document that TLParser compiles.

Run it with `make shell`, then `python examples/tl_schema.py`.
"""

from Velto.schema import from_tl
from Velto.tl import TLParser

SCHEMA = """
// LAYER 3
point#5f1e0a12 x:double y:double = Point;
shape#2a7b3c4d flags:# closed:flags.0?true name:flags.1?string points:Vector<Point> = Shape;
---functions---
shapes.save#7c2d9e01 shape:Shape = Bool;
"""


def main() -> None:
    document = from_tl(SCHEMA)
    print(f"layer {document['layer']}: {len(document['constructors'])} constructors,"
          f" {len(document['methods'])} method")
    parser = TLParser(document)
    square = {"_": "shape", "closed": True, "name": "square", "points": [
        {"_": "point", "x": float(x), "y": float(y)} for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))]}
    data = parser.pack({"_": "shapes.save", "shape": square})
    print(f"shapes.save is {len(data)} bytes: {data[:16].hex(' ')} ...")
    assert parser.unpack(data)["shape"] == square


if __name__ == "__main__":
    main()
