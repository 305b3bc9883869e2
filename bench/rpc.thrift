// The service that bench/rpc.py serves with every server. Both methods echo
// their argument, so a reply is known in advance from the call.
namespace py bench_rpc

struct Ping {
  1: i32 seq
  2: i64 timestamp
  3: string host
}

struct Pong {
  1: i32 seq
  2: i64 timestamp
  3: string host
  4: bool ok
}

service Bench {
  i64 echo(1: i64 x)
  Pong ping(1: Ping p)
}

// Large replies for the buffered-against-framed comparison of bench/rpc.py,
// served by a raw responder with precomputed bytes.
service Bulk {
  binary blob()
  list<Pong> pongs()
}
