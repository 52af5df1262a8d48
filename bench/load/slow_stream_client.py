"""Holds N streaming chat requests open through a proxy at once and reads each answer slowly
(READ bytes every PAUSE seconds, with a small receive buffer), until every stream has ended or
DEADLINE seconds have passed. Prints one summary line.
Usage: python3 slow_stream_client.py PORT N [READ] [PAUSE] [DEADLINE]"""
import asyncio
import json
import socket
import sys
import time

PORT = int(sys.argv[1])
STREAMS = int(sys.argv[2])
READ = int(sys.argv[3]) if len(sys.argv) > 3 else 512
PAUSE = float(sys.argv[4]) if len(sys.argv) > 4 else 0.25
DEADLINE = float(sys.argv[5]) if len(sys.argv) > 5 else 25.0

BODY = json.dumps({"model": "bench-slow", "stream": True,
                   "messages": [{"role": "user", "content": "Stream a long answer, slowly."}]}).encode()
REQUEST = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/json\r\n"
           b"Authorization: Bearer bench-client\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
           % (PORT, len(BODY), BODY))


async def one_stream(connect_gate, stats):
    async with connect_gate:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", PORT))
            reader, writer = await asyncio.open_connection(sock=sock, limit=READ)
        except OSError:
            stats["connect_failed"] += 1
            sock.close()
            return
    stats["open"] += 1
    stats["peak_open"] = max(stats["peak_open"], stats["open"])
    received = bytearray()
    try:
        writer.write(REQUEST)
        await writer.drain()
        while True:
            data = await reader.read(READ)
            if not data:
                break
            received += data
            if received.endswith(b"0\r\n\r\n") and b"data: [DONE]" in received:
                break
            await asyncio.sleep(PAUSE)
    except (ConnectionError, OSError):
        pass
    finally:
        stats["open"] -= 1
        writer.close()
    if received.startswith(b"HTTP/1.1 200") and b"data: [DONE]" in received:
        stats["complete"] += 1
    else:
        stats["incomplete"] += 1
    stats["bytes"] += len(received)


async def main():
    stats = {"open": 0, "peak_open": 0, "complete": 0, "incomplete": 0, "connect_failed": 0, "bytes": 0}
    connect_gate = asyncio.Semaphore(100)
    started = time.monotonic()
    tasks = [asyncio.create_task(one_stream(connect_gate, stats)) for _ in range(STREAMS)]
    done, pending = await asyncio.wait(tasks, timeout=DEADLINE)
    for task in pending:
        task.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    print(f"streams {STREAMS}, open at once {stats['peak_open']}, complete {stats['complete']}, "
          f"incomplete {stats['incomplete'] + len(pending)}, connect failures {stats['connect_failed']}, "
          f"{stats['bytes'] / 1e6:.1f} MB read in {time.monotonic() - started:.1f} s")


asyncio.run(main())
