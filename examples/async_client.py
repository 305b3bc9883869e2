"""Call the Inventory service from asyncio with AsyncThriftClient: calls
gathered on one connection, a declared exception, and a call bounded by a
timeout. A vantrel server for the same IDL runs in this process.

    python examples/async_client.py
"""

import asyncio
from pathlib import Path

import vantrel

from server import serve_on_a_free_port

IDL = Path(__file__).with_name("inventory.thrift").read_text()


async def main(parser: vantrel.ThriftParser, port: int) -> None:
    client = vantrel.AsyncThriftClient(parser.get_service("Inventory"), "127.0.0.1", port)
    client.set_parser(parser)  # struct arguments and results need the struct definitions
    async with client:  # await client.open() ... await client.close()
        print("  version():", await client.call("version"))
        # Calls started together queue for the one connection, in order.
        ids = await asyncio.gather(
            *(client.call("add_item", item={"id": n, "name": f"Seed packet {n}"}) for n in range(100, 105))
        )
        print("  add_item x5:", ids)
        found = await client.call("search", text="Seed", limit=3)
        print("  search(text='Seed'):", [item.name for item in found])
        try:
            await client.call("get_item", id=99)
        except RuntimeError as error:  # a declared exception of the method
            print("  get_item(id=99):", error)
        # A call may be bounded; one cut short (by the timeout, or by
        # cancelling its future) drops the connection, so its late reply can
        # never reach another call.
        client.timeout = 5.0
        print("  get_item(id=42) within 5 s:", (await client.call("get_item", id=42)).name)
        print("  is_open():", client.is_open())


if __name__ == "__main__":
    parser = vantrel.ThriftParser()
    parser.parse(IDL)
    server, port = serve_on_a_free_port(parser)
    try:
        asyncio.run(main(parser, port))
    finally:
        server.stop()
