"""Serve the Inventory service with vantrel: a plain and an `async def` handler,
a declared exception, and a /health probe answered on the Thrift port.

    python examples/server.py          # serves on 127.0.0.1:9090 until Ctrl+C
    python examples/server.py --demo   # serves on a free port, calls itself, stops
"""

import asyncio
import socket
import sys
import urllib.request
from pathlib import Path

import vantrel

IDL = Path(__file__).with_name("inventory.thrift").read_text()

ITEMS = {42: {"id": 42, "name": "Pruning shears", "tags": ["garden"], "price": {"cents": 1999}}}


class NotFound(Exception):
    """Raised by a handler; its attributes fill the declared exception struct."""

    def __init__(self, id: int) -> None:
        super().__init__(f"no item {id}")
        self.id, self.message = id, f"no item {id}"


def get_item(id: int) -> dict:
    # A plain handler runs on a server worker thread.
    if id not in ITEMS:
        raise NotFound(id)
    return ITEMS[id]


async def search(text: str, category: int | None, limit: int | None) -> list:
    # An async handler runs on the worker's own asyncio loop.
    await asyncio.sleep(0)
    return [item for item in ITEMS.values() if text in item["name"]][: limit or 20]


def add_item(item: vantrel.ThriftStructInstance) -> int:
    ITEMS[item.id] = item.to_dict()
    return item.id


def health(sock: socket.socket) -> None:
    # Plain HTTP on the service port: the callback reads the request and answers it.
    with sock:
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = sock.recv(4096)
            if not chunk:
                return
            request += chunk
        body = b"ok\n" if request.startswith(b"GET /health ") else b"not found\n"
        status = b"200 OK" if body == b"ok\n" else b"404 Not Found"
        sock.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def make_server(parser: vantrel.ThriftParser) -> vantrel.ThriftServer:
    server = vantrel.ThriftServer(parser.get_service("Inventory"), workers=2)
    server.set_parser(parser)  # struct arguments and results need the struct definitions
    server.register_handler("ping", lambda: None)
    server.register_handler("version", lambda: "vantrel example 1.0")
    server.register_handler("get_item", get_item)
    server.register_handler("search", search)
    server.register_handler("add_item", add_item)
    server.register_handler("record_view", lambda id, at: None)
    server.register_http_handler(health)
    return server


def serve_on_a_free_port(parser: vantrel.ThriftParser) -> tuple[vantrel.ThriftServer, int]:
    """The example server, started on a free local port; returns once it is bound."""
    server = make_server(parser)
    server.serve("127.0.0.1", 0)  # port 0: the system picks a free one
    _, port = server.wait_serving(timeout=10)
    return server, port


def demo(parser: vantrel.ThriftParser) -> None:
    server, port = serve_on_a_free_port(parser)

    client = vantrel.ThriftClient(parser.get_service("Inventory"), "127.0.0.1", port)
    client.set_parser(parser)
    with client:
        print("  version():", client.call("version"))
        print("  get_item(id=42):", client.call("get_item", id=42))
        print("  add_item(...):", client.call("add_item", item={"id": 7, "name": "Garden trowel"}))
        print("  search(text='Garden'):", client.call("search", text="Garden", limit=5))
        try:
            client.call("get_item", id=99)
        except RuntimeError as error:
            print("  get_item(id=99):", error)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health") as response:
        print("  GET /health:", response.status, response.read().decode().strip())
    server.stop()
    server.wait_stopped()


def main() -> None:
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    if "--demo" in sys.argv:
        demo(parser)
        return
    server = make_server(parser)
    server.serve("127.0.0.1", 9090)
    server.wait_serving()
    try:
        server.wait_stopped()
    except KeyboardInterrupt:  # the server is stopping too: let calls in flight answer
        server.wait_stopped(10)


if __name__ == "__main__":
    main()
