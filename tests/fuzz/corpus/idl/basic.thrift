struct P { 1: i32 x = 5, 2: list<string> names }
enum E { A = 1, B }
service S { P get(1: i32 id) throws (1: P e) }
