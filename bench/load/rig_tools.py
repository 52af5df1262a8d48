"""Helpers of rig.sh: free ports, the mock back end's answers, parsing wrk and h2load output,
sampling memory, and the final table. Run as `python3 rig_tools.py <command> ...`."""
import json
import re
import signal
import socket
import statistics
import sys
import time

CHUNK_WORDS = [
    "Use", " `unwrap_or`", " on the", " Option", ":\n\n```rust\n", "fn first_or_zero", "(xs: &[i32])",
    " -> i32 {\n", "    first(xs)", ".unwrap_or(0)", "\n}\n```\n\n", "Keep", " `first`", " for the callers",
    " that need", " to tell", " the cases", " apart.",
]
USAGE = {"prompt_tokens": 412, "completion_tokens": 38, "total_tokens": 450}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def chat_answer():
    """A whole chat completion with usage, the answer to a non-streaming request."""
    return compact({
        "id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000, "model": "bench-remote",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "".join(CHUNK_WORDS)},
                     "finish_reason": "stop"}],
        "usage": USAGE,
    })


def stream_answer():
    """A whole event stream: 20 chat completion chunks, the last one with usage, then [DONE]."""
    base = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
            "model": "bench-stream"}
    chunks = [dict(base, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""},
                                   "finish_reason": None}])]
    chunks += [dict(base, choices=[{"index": 0, "delta": {"content": word}, "finish_reason": None}])
               for word in CHUNK_WORDS]
    chunks.append(dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}], usage=USAGE))
    return "".join(f"data: {compact(chunk)}\n\n" for chunk in chunks) + "data: [DONE]\n\n"


def sse(events):
    """Events as `event: <type>` and `data: <json>` lines."""
    return "".join(f"event: {event['type']}\ndata: {compact(event)}\n\n" for event in events)


def messages_stream_answer():
    """A Messages event stream of the same words: message_start with the prompt's usage, a text
    block of 18 deltas with a ping among them, message_delta with the output's usage, message_stop."""
    message = {"id": "msg_bench", "type": "message", "role": "assistant", "model": "bench-stream", "content": [],
               "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 412, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                         "output_tokens": 1}}
    events = [{"type": "message_start", "message": message},
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
              {"type": "ping"}]
    events += [{"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": word}}
               for word in CHUNK_WORDS]
    events += [{"type": "content_block_stop", "index": 0},
               {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                "usage": {"output_tokens": 38}},
               {"type": "message_stop"}]
    return sse(events)


def responses_stream_answer():
    """A Responses event stream of the same words: created, the output item, 18 text deltas, and
    response.completed with the whole output and the usage (under 4 KiB, which nginx's `return`
    can hold)."""
    text = "".join(CHUNK_WORDS)
    item = {"id": "msg_bench", "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    done_item = dict(item, status="completed", content=[{"type": "output_text", "text": text}])
    response = {"id": "resp_bench", "object": "response", "status": "in_progress", "model": "bench-stream",
                "output": [], "usage": None}
    events = [{"type": "response.created", "response": response},
              {"type": "response.output_item.added", "output_index": 0, "item": item}]
    events += [{"type": "response.output_text.delta", "item_id": "msg_bench", "output_index": 0, "delta": word}
               for word in CHUNK_WORDS]
    events += [{"type": "response.completed",
                "response": dict(response, status="completed", output=[done_item],
                                 usage={"input_tokens": 412, "input_tokens_details": {"cached_tokens": 0},
                                        "output_tokens": 38, "total_tokens": 450})}]
    return sse(events)


ANSWERS = {"chat_answer": chat_answer, "stream_answer": stream_answer,
           "messages_answer": messages_stream_answer, "responses_answer": responses_stream_answer}


def nginx_return(text):
    """`return 200 '...';` for an nginx configuration: nginx turns \\n back into a line feed and \\\\
    into one backslash, and would expand $ as a variable."""
    if "$" in text:
        raise SystemExit("an answer holds '$', which nginx would read as a variable")
    escaped = text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n")
    return f"return 200 '{escaped}';\n"


def cmd_answers(directory):
    for name, make in ANSWERS.items():
        text = make()
        with open(f"{directory}/{name}.txt", "w") as out:
            out.write(text)
        with open(f"{directory}/{name}.inc", "w") as out:
            out.write(nginx_return(text))


def cmd_ports(count):
    """Distinct free loopback ports, held open together so that none repeats."""
    sockets = []
    for _ in range(int(count)):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    print(" ".join(str(s.getsockname()[1]) for s in sockets))
    for s in sockets:
        s.close()


def cmd_check_answer(kind, path):
    """Exit 0 when a body received through a proxy is the mock answer of its kind."""
    with open(path, "rb") as f:
        body = f.read().decode("utf-8", "replace")
    if kind == "json":
        value = json.loads(body)
        ok = value.get("usage", {}).get("completion_tokens") == USAGE["completion_tokens"]
    elif kind == "sse":
        events = [line for line in body.split("\n") if line.startswith("data: ")]
        ok = body == stream_answer() and len(events) == 21 and events[-1] == "data: [DONE]"
    elif kind == "translated":
        # A Messages stream made from the chat stream: its words in text deltas, the usage at the end.
        events = [json.loads(line[6:]) for line in body.split("\n") if line.startswith("data: ")]
        text = "".join(e["delta"].get("text", "") for e in events if e["type"] == "content_block_delta")
        ok = (text == "".join(CHUNK_WORDS) and events[-1]["type"] == "message_stop"
              and events[-2]["usage"]["output_tokens"] == USAGE["completion_tokens"])
    else:
        ok = body == ANSWERS[f"{kind}_answer"]()
    if not ok:
        print(f"unexpected {kind} answer: {body[:300]!r}", file=sys.stderr)
        sys.exit(1)


def to_ms(text):
    match = re.fullmatch(r"([0-9.]+)(us|ms|s|m|h)", text)
    if not match:
        raise SystemExit(f"cannot read wrk latency {text!r}")
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0, "h": 3600000.0}[match.group(2)]
    return float(match.group(1)) * scale


def cmd_parse_wrk(path):
    """requests rps p50_ms p99_ms errors, from `wrk --latency` output."""
    text = open(path).read()
    requests = re.search(r"^\s*(\d+) requests in", text, re.M)
    rps = re.search(r"^Requests/sec:\s*([0-9.]+)", text, re.M)
    p50 = re.search(r"^\s*50%\s+(\S+)", text, re.M)
    p99 = re.search(r"^\s*99%\s+(\S+)", text, re.M)
    if not (requests and rps and p50 and p99):
        raise SystemExit(f"cannot read wrk output {path}:\n{text}")
    errors = 0
    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if socket_errors:
        errors += sum(int(n) for n in socket_errors.groups())
    non_2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if non_2xx:
        errors += int(non_2xx.group(1))
    print(requests.group(1), rps.group(1), f"{to_ms(p50.group(1)):.3f}", f"{to_ms(p99.group(1)):.3f}", errors)


def percentile(sorted_values, fraction):
    """Nearest rank."""
    if not sorted_values:
        return float("nan")
    rank = max(1, int(-(-fraction * len(sorted_values) // 1)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


def cmd_parse_h2load(path, log_path):
    """requests rps p50_ms p99_ms errors, from h2load output and its --log-file. Errors are h2load's
    "failed", which already holds "errored" (and "timeout") besides non-2xx/3xx answers."""
    text = open(path).read()
    counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                       r"(\d+) errored, (\d+) timeout", text)
    rps = re.search(r"finished in [0-9.]+\w*, ([0-9.]+) req/s", text)
    if not (counts and rps):
        raise SystemExit(f"cannot read h2load output {path}:\n{text}")
    done, failed = int(counts.group(3)), int(counts.group(5))
    durations = []
    with open(log_path) as log:
        for line in log:
            fields = line.split("\t")
            if len(fields) >= 3 and fields[1] != "-1":
                durations.append(int(fields[2]) / 1000.0)
    durations.sort()
    print(done, rps.group(1), f"{percentile(durations, 0.50):.3f}", f"{percentile(durations, 0.99):.3f}", failed)


def cmd_sample_rss(out_path, *pids):
    """Writes the largest sum of VmRSS (KiB) of the given processes seen so far, every 100 ms,
    until terminated."""
    peak = 0
    running = True

    def stop(*_):
        nonlocal running
        running = False

    signal.signal(signal.SIGTERM, stop)
    while running:
        total = 0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            total += int(line.split()[1])
                            break
            except OSError:
                pass
        if total > peak:
            peak = total
            with open(out_path, "w") as out:
                out.write(f"{peak}\n")
        time.sleep(0.1)
    with open(out_path, "w") as out:
        out.write(f"{peak}\n")


def fmt(value, digits):
    if value is None or value != value:
        return "-"
    return f"{value:.{digits}f}"


# The fields of a line of the rig's results, one measured run each (rig.sh's measure writes them).
RESULT_FIELDS = (("load", str), ("proxy", str), ("round", int), ("requests", int), ("rps", float), ("p50", float),
                 ("p99", float), ("errors", int), ("cpu", float), ("kernel", float), ("rss", int))


def read_results(results_path):
    """{(load, proxy): {round: run}}, each run a dict of RESULT_FIELDS (CPU and kernel in µs per
    request, p50 and p99 in ms, RSS in KiB)."""
    runs = {}
    for line in open(results_path):
        run = {name: kind(value) for (name, kind), value in zip(RESULT_FIELDS, line.split(), strict=True)}
        runs.setdefault((run["load"], run["proxy"]), {})[run["round"]] = run
    return runs


def cmd_table(results_path, *loads):
    """One row per load. Per load: median over rounds of req/s, latencies and CPU per request (all,
    and the kernel's part); the ratio is the median of the per-round ratios tovarlen/nginx; errors
    are summed; RSS is the largest seen."""
    runs = read_results(results_path)

    def med(load, proxy, key):
        values = [run[key] for run in runs.get((load, proxy), {}).values() if run[key] == run[key]]
        return statistics.median(values) if values else None

    groups = [("req/s", "rps", 0), ("p50 ms", "p50", 2), ("p99 ms", "p99", 2), ("errors", "errors", 0),
              ("CPU µs/req", "cpu", 0), ("kernel µs/req", "kernel", 0), ("RSS MiB", "rss", 1)]
    width = 9
    line1 = f"{'load':<11}"
    line2 = f"{'':<11}"
    for title, key, _ in groups:
        line1 += f"|{title:^{2 * width + (7 if key == 'rps' else 0)}}"
        line2 += f"|{'tovarlen':>{width}}{'nginx':>{width}}" + (f"{'ratio':>7}" if key == "rps" else "")
    print(line1)
    print(line2)
    print("-" * len(line2))
    for load in loads:
        t, n = runs.get((load, "tovarlen"), {}), runs.get((load, "nginx"), {})
        ratios = [t[r]["rps"] / n[r]["rps"] for r in t if r in n and n[r]["rps"] > 0]
        row = f"{load:<11}"
        for _, key, digits in groups:
            if key == "errors":
                pair = [sum(run["errors"] for run in side.values()) for side in (t, n)]
            elif key == "rss":
                pair = [max((run["rss"] for run in side.values()), default=0) / 1024 for side in (t, n)]
            else:
                pair = [med(load, "tovarlen", key), med(load, "nginx", key)]
            row += f"|{fmt(pair[0], digits):>{width}}{fmt(pair[1], digits):>{width}}"
            if key == "rps":
                row += f"{fmt(statistics.median(ratios) if ratios else None, 3):>7}"
        print(row)


def cmd_rounds(results_path, *loads):
    """Per load, the ratio tovarlen/nginx of req/s in each round; then, for h1_c1, the p50 each proxy
    adds to the back end's own in each round, in µs."""
    runs = read_results(results_path)
    for load in loads:
        t, n = runs.get((load, "tovarlen"), {}), runs.get((load, "nginx"), {})
        ratios = [f"{t[r]['rps'] / n[r]['rps']:.3f}" for r in sorted(t) if r in n and n[r]["rps"] > 0]
        print(f"{load:<11} ratio by round: {' '.join(ratios)}")
    direct = runs.get(("h1_c1", "direct"), {})
    if not direct:
        return
    for proxy in ("tovarlen", "nginx"):
        side = runs.get(("h1_c1", proxy), {})
        added = [1000 * (side[r]["p50"] - direct[r]["p50"]) for r in sorted(side) if r in direct]
        if added:
            print(f"h1 c1 {proxy} adds to the p50 (µs) by round: {' '.join(f'{a:.0f}' for a in added)}; "
                  f"median {statistics.median(added):.0f}")


def cmd_ab_table(results_path, a, b, *loads):
    """Proxy `a` against proxy `b`, one row per load: median req/s and CPU per request of each, and
    the per-round ratios a/b of req/s: their median, lowest and highest (the spread)."""
    runs = read_results(results_path)
    print(f"{'load':<11}|{a + ' req/s':>18}{b + ' req/s':>18}|{'ratio median':>13}{'lowest':>8}{'highest':>8}"
          f"|{a + ' CPU µs':>17}{b + ' CPU µs':>17}")
    for load in loads:
        x, y = runs.get((load, a), {}), runs.get((load, b), {})
        ratios = sorted(x[r]["rps"] / y[r]["rps"] for r in x if r in y and y[r]["rps"] > 0)
        med = lambda side, key: statistics.median(run[key] for run in side.values()) if side else None
        print(f"{load:<11}|{fmt(med(x, 'rps'), 0):>18}{fmt(med(y, 'rps'), 0):>18}"
              f"|{fmt(statistics.median(ratios) if ratios else None, 3):>13}"
              f"{fmt(ratios[0] if ratios else None, 3):>8}{fmt(ratios[-1] if ratios else None, 3):>8}"
              f"|{fmt(med(x, 'cpu'), 0):>17}{fmt(med(y, 'cpu'), 0):>17}")


# Components of a request, each the inclusive cost of the functions named (prefixes of callgrind's
# names, which must not call one another); rows starting with "of which" are inside the row above.
COMPONENTS = [
    ("HTTP request parsing and target check", ["boost::beast::http::basic_parser<true>::put(",
                                               "tovarlen::refusal_of_target"]),
    ("request body decoding", ["tovarlen::decode_chat_request("]),
    ("decision", ["tovarlen::decide_chat("]),
    ("  of which intent classifier", ["tovarlen::FastClassifier::classify_fast("]),
    ("  of which request re-encoding", ["tovarlen::encode_chat_request"]),
    ("outbound client (curl and its driver)", ["curl_multi_socket_action", "tovarlen::http_client::HttpClient::send("]),
    ("answer relay (writes to the client)", ["boost::asio::detail::write_op<"]),
    ("usage scanning", ["tovarlen::read_token_usage(", "tovarlen::ChatStreamScanner::", "tovarlen::scan_chat_stream"]),
    ("accounting", ["tovarlen::Accounting::answer_relayed(", "tovarlen::Accounting::request_began(",
                    "tovarlen::Accounting::request_finished(", "tovarlen::Accounting::attempt_counted(",
                    "tovarlen::Accounting::stream_"]),
    ("ledger line", ["tovarlen::Ledger::Shard::append(", "tovarlen::Ledger::run("]),
    ("logging", ["tovarlen::logging::write(", "tovarlen::logging::flush_this_thread(", "tovarlen::logging::FdSink::"]),
]
# The allocator's own functions: glibc's, and the C++ operators in libstdc++.
LIBC_ALLOCATION = ("malloc", "free", "_int_malloc", "_int_free", "malloc_consolidate", "realloc", "_int_realloc",
                   "cfree")
CXX_ALLOCATION = ("operator new(", "operator delete(")


def annotated(path):
    """(instructions, function, object) of each line of callgrind_annotate's listing."""
    for line in open(path):
        match = re.match(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(\S*?):(?!:)(.*?)(?: \[([^\]]*)\])?$", line)
        if match:
            yield int(match.group(1).replace(",", "")), match.group(3), match.group(4) or ""


def cmd_components(inclusive_path, self_path, requests):
    requests = int(requests)
    inclusive = list(annotated(inclusive_path))
    own = list(annotated(self_path))
    total = next(int(line.split()[0].replace(",", "")) for line in open(inclusive_path) if "PROGRAM TOTALS" in line)
    print(f"{'component':<42}{'instructions per request':>26}{'share':>8}")
    def row(name, count):
        print(f"{name:<42}{count / requests:>26,.0f}{100 * count / total:>7.1f}%")
    for name, prefixes in COMPONENTS:
        row(name, sum(count for count, function, _ in inclusive if function.startswith(tuple(prefixes))))
    row("allocation (inside the rows above)",
        sum(count for count, function, obj in own
            if function.startswith(LIBC_ALLOCATION) and "libc" in obj
            or function.startswith(CXX_ALLOCATION) and "libstdc++" in obj))
    row("curl's own code (inside the client)", sum(count for count, _, obj in own if "libcurl" in obj))
    row("whole process", total)


COMMANDS = {
    "ab-table": cmd_ab_table,
    "answers": cmd_answers,
    "ports": cmd_ports,
    "rounds": cmd_rounds,
    "check-answer": cmd_check_answer,
    "components": cmd_components,
    "parse-wrk": cmd_parse_wrk,
    "parse-h2load": cmd_parse_h2load,
    "sample-rss": cmd_sample_rss,
    "table": cmd_table,
}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        raise SystemExit(f"usage: rig_tools.py {{{','.join(COMMANDS)}}} ...")
    COMMANDS[sys.argv[1]](*sys.argv[2:])
