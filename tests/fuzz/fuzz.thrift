// Every type the codecs know, nested, for the fuzz targets.
enum Color { RED = 1, GREEN = 2, BLUE = 7 }

struct Leaf {
  1: i32 n
  2: string s
}

struct AllTypes {
  1: bool flag
  2: byte b
  3: i16 small = 7
  4: i32 medium
  5: i64 large
  6: double real
  7: string text
  8: binary blob
  9: Color color
  10: Leaf leaf
  11: list<i32> ints
  12: list<string> texts
  13: list<double> reals
  14: set<i64> longs
  15: set<string> names
  16: map<string, double> weights
  17: map<i32, Leaf> leaves
  18: list<list<byte>> grid
  19: map<string, list<Leaf>> groups
  20: list<AllTypes> children
  21: set<binary> blobs
  22: map<Color, bool> flags
  23: required i16 id
  24: optional AllTypes child
  25: map<i64, map<string, i16>> nested
  26: list<bool> bools
}

exception Oops {
  1: string why
  2: i32 code
}

service Fuzz {
  AllTypes echo(1: AllTypes value, 2: i32 n, 3: list<Leaf> leaves, 4: map<string, string> tags) throws (1: Oops oops)
  list<Leaf> many(1: set<i64> ids)
  oneway void note(1: string text)
}
