#!/usr/bin/python3
"""A stand-in model service for the agent programs under test.

Speaks, on 127.0.0.1, the three streams the agent CLIs use:
  POST /v1/messages                                  Anthropic Messages (SSE or JSON)
  POST /v1/responses                                 OpenAI Responses (SSE)
  POST /v1beta/models/<m>:streamGenerateContent      Gemini (SSE with ?alt=sse)
  POST /v1beta/models/<m>:generateContent            Gemini (JSON)
Every other path answers an empty JSON object (count_tokens and countTokens a
small count).

Runs under Debian's interpreter (/usr/bin/python3 with python3-aiohttp):

  model_standin.py --scenario FILE --record FILE

prints "PORT <n>" on standard output once it listens, and appends every
request as one JSON line {"method","path","query","body"} to the record file.

The scenario (JSON) picks the reply from the user's last turn:

  {"turns": [
     {"when": "say hi",                       # substring of the turn's text
      "replies": [                            # one per round of that turn
        {"tool": {"name": "Bash", "input": {"command": "echo hi", "description": "Say hi"}}},
        {"text": ["All ", "done."], "delay_ms": 0}
      ]}],
   "default": {"replies": [{"text": ["OK"]}]},
   "json_text": "{...}"}       # answer to requests for JSON (default: built from their schema)

A turn is the last user message that carries text of its own (not only tool
results; system-role entries that some clients put into the message list are
skipped). Its round is the number of tool calls the model made since, so the
first request of a turn gets replies[0], the request carrying the first tool
result replies[1], and so on (the last reply repeats). A reply is text in
pieces, a tool call (with optional text before it), or an error:
{"error": {"status": 529, "type": "overloaded_error", "message": "Overloaded"}}.
"delay_ms" waits between pieces (a slow stream). "usage": {"input_tokens",
"output_tokens"} sets the token counts of a Gemini reply (default 12 and 6).
"""

import argparse
import asyncio
import itertools
import json
import sys

from aiohttp import web

_ids = itertools.count(1)


def next_id(prefix):
    return "%s_%06d" % (prefix, next(_ids))


# ---- turn extraction per API -------------------------------------------------

def anthropic_turn(body):
    msgs = [m for m in body.get("messages") or [] if isinstance(m, dict) and m.get("role") in ("user", "assistant")]
    turn_at = -1
    text = ""
    for i, m in enumerate(msgs):
        if m.get("role") != "user":
            continue
        content = m.get("content")
        if isinstance(content, str):
            turn_at, text = i, content
            continue
        blocks = [b for b in content or [] if isinstance(b, dict)]
        if any(b.get("type") == "tool_result" for b in blocks):
            continue
        texts = [b.get("text", "") for b in blocks if b.get("type") == "text"]
        if texts:
            turn_at, text = i, "\n".join(texts)
    rounds = 0
    for m in msgs[turn_at + 1:]:
        if m.get("role") == "assistant" and isinstance(m.get("content"), list):
            if any(isinstance(b, dict) and b.get("type") == "tool_use" for b in m["content"]):
                rounds += 1
    return text, rounds


def responses_turn(body):
    items = body.get("input")
    if isinstance(items, str):
        return items, 0
    items = [it for it in items or [] if isinstance(it, dict)]
    turn_at = -1
    text = ""
    for i, it in enumerate(items):
        if it.get("role") == "user" and it.get("type", "message") == "message":
            content = it.get("content")
            if isinstance(content, str):
                turn_at, text = i, content
            else:
                texts = [c.get("text", "") for c in content or [] if isinstance(c, dict)]
                turn_at, text = i, "\n".join(texts)
    rounds = sum(1 for it in items[turn_at + 1:] if it.get("type") == "function_call")
    return text, rounds


def gemini_turn(body):
    contents = [c for c in body.get("contents") or [] if isinstance(c, dict)]
    turn_at = -1
    text = ""
    for i, c in enumerate(contents):
        if c.get("role", "user") != "user":
            continue
        parts = [p for p in c.get("parts") or [] if isinstance(p, dict)]
        if any("functionResponse" in p for p in parts):
            continue
        texts = [p.get("text", "") for p in parts if "text" in p]
        if texts:
            turn_at, text = i, "\n".join(texts)
    rounds = 0
    for c in contents[turn_at + 1:]:
        if c.get("role") == "model" and any(isinstance(p, dict) and "functionCall" in p for p in c.get("parts") or []):
            rounds += 1
    return text, rounds


# ---- the scenario ------------------------------------------------------------

class Scenario:
    def __init__(self, doc):
        self.turns = doc.get("turns") or []
        self.default = doc.get("default") or {"replies": [{"text": ["OK"]}]}
        self.json_text = doc.get("json_text")

    def reply(self, text, rounds):
        rule = self.default
        for t in self.turns:
            if t.get("when", "") in text:
                rule = t
                break
        replies = rule.get("replies") or [{"text": ["OK"]}]
        return replies[min(rounds, len(replies) - 1)]


def pieces(reply):
    text = reply.get("text", [])
    if isinstance(text, str):
        return [text] if text else []
    return list(text)


# ---- Anthropic Messages ------------------------------------------------------

def sse(event, data):
    return ("event: %s\ndata: %s\n\n" % (event, json.dumps(data))).encode()


async def error_response(err, kind):
    status = int(err.get("status", 500))
    etype = err.get("type", "api_error")
    message = err.get("message", "error")
    if kind == "anthropic":
        body = {"type": "error", "error": {"type": etype, "message": message}}
    elif kind == "gemini":
        body = {"error": {"code": status, "message": message, "status": etype}}
    else:
        body = {"error": {"type": etype, "message": message, "code": etype}}
    return web.json_response(body, status=status)


async def anthropic(request, state):
    body = state["body"]
    model = body.get("model", "standin")
    text, rounds = anthropic_turn(body)
    reply = state["scenario"].reply(text, rounds)
    if "error" in reply:
        return await error_response(reply["error"], "anthropic")
    texts = pieces(reply)
    tool = reply.get("tool")
    msg_id = next_id("msg")
    usage = {"input_tokens": 12, "output_tokens": 6, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
    stop = "tool_use" if tool else "end_turn"
    if not body.get("stream"):
        content = []
        if texts:
            content.append({"type": "text", "text": "".join(texts)})
        if tool:
            content.append({"type": "tool_use", "id": next_id("toolu"), "name": tool["name"], "input": tool.get("input", {})})
        return web.json_response({"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                  "content": content, "stop_reason": stop, "stop_sequence": None, "usage": usage})
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    await resp.prepare(request)
    delay = reply.get("delay_ms", 0) / 1000.0
    start = {"id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
             "stop_reason": None, "stop_sequence": None, "usage": dict(usage, output_tokens=1)}
    await resp.write(sse("message_start", {"type": "message_start", "message": start}))
    index = 0
    if texts:
        await resp.write(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                     "content_block": {"type": "text", "text": ""}}))
        for p in texts:
            if delay:
                await asyncio.sleep(delay)
            await resp.write(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                         "delta": {"type": "text_delta", "text": p}}))
        await resp.write(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
        index += 1
    if tool:
        await resp.write(sse("content_block_start", {"type": "content_block_start", "index": index,
                                                     "content_block": {"type": "tool_use", "id": next_id("toolu"),
                                                                       "name": tool["name"], "input": {}}}))
        await resp.write(sse("content_block_delta", {"type": "content_block_delta", "index": index,
                                                     "delta": {"type": "input_json_delta",
                                                               "partial_json": json.dumps(tool.get("input", {}))}}))
        await resp.write(sse("content_block_stop", {"type": "content_block_stop", "index": index}))
    await resp.write(sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                           "usage": {"output_tokens": 6}}))
    await resp.write(sse("message_stop", {"type": "message_stop"}))
    await resp.write_eof()
    return resp


# ---- OpenAI Responses --------------------------------------------------------

async def responses(request, state):
    body = state["body"]
    model = body.get("model", "standin")
    text, rounds = responses_turn(body)
    reply = state["scenario"].reply(text, rounds)
    if "error" in reply:
        return await error_response(reply["error"], "openai")
    texts = pieces(reply)
    tool = reply.get("tool")
    resp_id = next_id("resp")
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    await resp.prepare(request)
    delay = reply.get("delay_ms", 0) / 1000.0
    seq = itertools.count(0)

    async def send(event, data):
        data = dict(data, type=event, sequence_number=next(seq))
        await resp.write(sse(event, data))

    base = {"id": resp_id, "object": "response", "created_at": 0, "model": model, "status": "in_progress", "output": []}
    await send("response.created", {"response": base})
    await send("response.in_progress", {"response": base})
    output = []
    if texts:
        item_id = next_id("msg")
        index = len(output)
        item = {"type": "message", "id": item_id, "role": "assistant", "status": "in_progress", "content": []}
        await send("response.output_item.added", {"output_index": index, "item": item})
        await send("response.content_part.added", {"item_id": item_id, "output_index": index, "content_index": 0,
                                                   "part": {"type": "output_text", "text": "", "annotations": []}})
        for p in texts:
            if delay:
                await asyncio.sleep(delay)
            await send("response.output_text.delta", {"item_id": item_id, "output_index": index, "content_index": 0,
                                                      "delta": p, "logprobs": []})
        full = "".join(texts)
        part = {"type": "output_text", "text": full, "annotations": []}
        await send("response.output_text.done", {"item_id": item_id, "output_index": index, "content_index": 0,
                                                 "text": full, "logprobs": []})
        await send("response.content_part.done", {"item_id": item_id, "output_index": index, "content_index": 0,
                                                  "part": part})
        done = dict(item, status="completed", content=[part])
        await send("response.output_item.done", {"output_index": index, "item": done})
        output.append(done)
    if tool:
        index = len(output)
        call = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"), "name": tool["name"],
                "arguments": json.dumps(tool.get("input", {})), "status": "in_progress"}
        await send("response.output_item.added", {"output_index": index, "item": dict(call, arguments="")})
        await send("response.function_call_arguments.delta", {"item_id": call["id"], "output_index": index,
                                                               "delta": call["arguments"]})
        await send("response.function_call_arguments.done", {"item_id": call["id"], "output_index": index,
                                                              "arguments": call["arguments"]})
        call["status"] = "completed"
        await send("response.output_item.done", {"output_index": index, "item": call})
        output.append(call)
    usage = {"input_tokens": 12, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 6,
             "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 18}
    await send("response.completed", {"response": dict(base, status="completed", output=output, usage=usage)})
    await resp.write_eof()
    return resp


# ---- Gemini ------------------------------------------------------------------

def gemini_chunk(parts, finish=None, usage=None):
    cand = {"content": {"role": "model", "parts": parts}, "index": 0}
    if finish:
        cand["finishReason"] = finish
    chunk = {"candidates": [cand], "modelVersion": "standin"}
    if finish:
        prompt = (usage or {}).get("input_tokens", 12)
        out = (usage or {}).get("output_tokens", 6)
        chunk["usageMetadata"] = {"promptTokenCount": prompt, "candidatesTokenCount": out,
                                  "totalTokenCount": prompt + out}
    return chunk


def sample_of(schema):
    """The smallest value that a JSON schema (Gemini's dialect) accepts."""
    if not isinstance(schema, dict):
        return {}
    if schema.get("enum"):
        return schema["enum"][0]
    kind = str(schema.get("type", "object")).lower()
    if kind == "object":
        props = schema.get("properties") or {}
        return {k: sample_of(props.get(k, {})) for k in schema.get("required") or props.keys()}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 1
    if kind == "boolean":
        return False
    return "standin"


async def gemini(request, state, stream):
    body = state["body"]
    gen = body.get("generationConfig") or {}
    if gen.get("responseMimeType") == "application/json" or gen.get("responseJsonSchema") or gen.get("responseSchema"):
        schema = gen.get("responseJsonSchema") or gen.get("responseSchema") or {}
        text = state["scenario"].json_text or json.dumps(sample_of(schema))
        reply = {"text": [text]}
    else:
        text, rounds = gemini_turn(body)
        reply = state["scenario"].reply(text, rounds)
    if "error" in reply:
        return await error_response(reply["error"], "gemini")
    texts = pieces(reply)
    tool = reply.get("tool")
    if not stream:
        parts = []
        if texts:
            parts.append({"text": "".join(texts)})
        if tool:
            parts.append({"functionCall": {"name": tool["name"], "args": tool.get("input", {})}})
        return web.json_response(gemini_chunk(parts or [{"text": ""}], "STOP"))
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
    await resp.prepare(request)
    delay = reply.get("delay_ms", 0) / 1000.0
    chunks = [[{"text": p}] for p in texts]
    if tool:
        chunks.append([{"functionCall": {"name": tool["name"], "args": tool.get("input", {})}}])
    if not chunks:
        chunks = [[{"text": ""}]]
    for i, parts in enumerate(chunks):
        if delay:
            await asyncio.sleep(delay)
        last = i == len(chunks) - 1
        chunk = gemini_chunk(parts, "STOP" if last else None, reply.get("usage"))
        await resp.write(("data: %s\r\n\r\n" % json.dumps(chunk)).encode())
    await resp.write_eof()
    return resp


# ---- the server --------------------------------------------------------------

def make_app(scenario, record):
    async def handle(request):
        raw = await request.read()
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = raw.decode("utf-8", "replace")
        entry = {"method": request.method, "path": request.path, "query": request.query_string, "body": body}
        record.write(json.dumps(entry) + "\n")
        record.flush()
        if not isinstance(body, dict):
            body = {}
        state = {"scenario": scenario, "body": body}
        path = request.path
        if request.method == "POST":
            if path.endswith("/messages/count_tokens"):
                return web.json_response({"input_tokens": 12})
            if path.endswith("/messages"):
                return await anthropic(request, state)
            if path.endswith("/responses"):
                return await responses(request, state)
            if path.endswith(":streamGenerateContent"):
                return await gemini(request, state, True)
            if path.endswith(":generateContent"):
                return await gemini(request, state, False)
            if path.endswith(":countTokens"):
                return web.json_response({"totalTokens": 12})
        return web.json_response({})

    app = web.Application(client_max_size=64 * 1024 * 1024)
    app.router.add_route("*", "/{tail:.*}", handle)
    return app


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    with open(args.scenario) as f:
        scenario = Scenario(json.load(f))
    record = open(args.record, "a")
    runner = web.AppRunner(make_app(scenario, record), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    # Ends when standard input closes (the test went away) or on a signal.
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass
    await runner.cleanup()


if __name__ == "__main__":
    asyncio.run(main())
