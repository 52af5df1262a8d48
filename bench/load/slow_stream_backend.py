"""A back end that answers every POST with a slow chat event stream: one chunk every INTERVAL
seconds, COUNT chunks, the last with usage, then [DONE]; chunked transfer coding, keep-alive.
Usage: python3 slow_stream_backend.py PORT [INTERVAL] [COUNT]"""
import asyncio
import json
import sys

PORT = int(sys.argv[1])
INTERVAL = float(sys.argv[2]) if len(sys.argv) > 2 else 0.1
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 100
WORDS = " a token or two of a streamed answer about slices, options and default values, sent slowly"


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


def event(index):
    value = {"id": "chatcmpl-slow", "object": "chat.completion.chunk", "created": 1700000000,
             "model": "bench-slow",
             "choices": [{"index": 0, "delta": {"content": f"{index}:{WORDS}"}, "finish_reason": None}]}
    if index == COUNT - 1:
        value["choices"][0]["finish_reason"] = "stop"
        value["usage"] = {"prompt_tokens": 412, "completion_tokens": COUNT}
    return b"data: " + json.dumps(value, separators=(",", ":")).encode() + b"\n\n"


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            await reader.readexactly(length)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
            for index in range(COUNT):
                writer.write(chunk(event(index)))
                await writer.drain()
                await asyncio.sleep(INTERVAL)
            writer.write(chunk(b"data: [DONE]\n\n") + b"0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", PORT, backlog=4096)
    async with server:
        await server.serve_forever()


asyncio.run(main())
