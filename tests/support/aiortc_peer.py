#!/usr/bin/python3
"""A scripted WebRTC peer (aiortc) for tests, driven by JSON lines.

Run with Debian's interpreter: /usr/bin/python3 aiortc_peer.py [--loopback]

Commands, one JSON object per line on standard input:
  {"cmd": "offer", "labels": ["control", "video"], "trickle": true,
   "max_message_size": 262144, "echo": false}
      creates the peer connection and the channels, then reports the offer
      ("description"); with "trickle" the candidates are cut out of the SDP
      and reported one by one ("candidate").
  {"cmd": "accept", "sdp": "...", "trickle": true}   answer a remote offer
  {"cmd": "answer", "sdp": "..."}                    apply the remote answer
  {"cmd": "candidate", "candidate": "candidate:...", "mid": "0"}
  {"cmd": "send", "label": "control", "data": "<base64>", "binary": true}
  {"cmd": "echo", "on": true}      send every received message back
  {"cmd": "close-channel", "label": "input"}   close one data channel
  {"cmd": "close"}                 close the peer connection and exit

Events, one JSON object per line on standard output:
  {"event": "ready"}
  {"event": "description", "type": "offer", "sdp": "..."}
  {"event": "candidate", "candidate": "candidate:...", "mid": "0"}
  {"event": "state", "state": "connected"}
  {"event": "open", "label": "control"} / {"event": "close", "label": "..."}
  {"event": "channel", "label": "..."}   (a channel the remote side opened)
  {"event": "message", "label": "...", "data": "<base64>", "binary": true}
  {"event": "sent", "label": "..."}      (after each send command)
  {"event": "error", "message": "..."}
"""

import asyncio
import base64
import json
import sys

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport
from aiortc.sdp import candidate_from_sdp

LOOPBACK = "--loopback" in sys.argv
if LOOPBACK:
    # aioice leaves 127.0.0.1 out of the host candidates; tests on one machine need it.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def split_candidates(sdp):
    """Returns the SDP without candidate lines, and the candidates with their mid."""
    kept, candidates, mid = [], [], None
    for line in sdp.splitlines():
        if line.startswith("a=mid:"):
            mid = line[len("a=mid:"):]
        if line.startswith("a=candidate:"):
            candidates.append((line[2:], mid))
            continue
        if line.startswith("a=end-of-candidates"):
            continue
        kept.append(line)
    return "\r\n".join(kept) + "\r\n", candidates


class Peer:
    def __init__(self):
        self.pc = None
        self.channels = {}
        self.echo = False

    def make_pc(self, max_message_size):
        if max_message_size:
            RTCSctpTransport.getCapabilities = classmethod(
                lambda cls: RTCSctpCapabilities(maxMessageSize=int(max_message_size)))
        self.pc = RTCPeerConnection()

        @self.pc.on("connectionstatechange")
        async def on_state():
            emit(event="state", state=self.pc.connectionState)

        @self.pc.on("datachannel")
        def on_channel(channel):
            emit(event="channel", label=channel.label)
            self.watch(channel)
            if channel.readyState == "open":
                emit(event="open", label=channel.label)

    def watch(self, channel):
        self.channels[channel.label] = channel

        @channel.on("open")
        def on_open():
            emit(event="open", label=channel.label)

        @channel.on("close")
        def on_close():
            emit(event="close", label=channel.label)

        @channel.on("message")
        def on_message(message):
            binary = isinstance(message, (bytes, bytearray))
            raw = bytes(message) if binary else message.encode("utf-8")
            emit(event="message", label=channel.label, data=base64.b64encode(raw).decode(), binary=binary)
            if self.echo:
                channel.send(message)

    async def describe(self, trickle):
        desc = self.pc.localDescription
        sdp = desc.sdp
        candidates = []
        if trickle:
            sdp, candidates = split_candidates(sdp)
        emit(event="description", type=desc.type, sdp=sdp)
        for candidate, mid in candidates:
            emit(event="candidate", candidate=candidate, mid=mid or "0")

    async def handle(self, msg):
        cmd = msg.get("cmd")
        if cmd == "offer":
            self.make_pc(msg.get("max_message_size"))
            self.echo = bool(msg.get("echo"))
            for label in msg.get("labels", []):
                self.watch(self.pc.createDataChannel(label))
            await self.pc.setLocalDescription(await self.pc.createOffer())
            await self.describe(msg.get("trickle", True))
        elif cmd == "accept":
            self.make_pc(msg.get("max_message_size"))
            self.echo = bool(msg.get("echo"))
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            await self.describe(msg.get("trickle", True))
        elif cmd == "answer":
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=msg["sdp"], type="answer"))
        elif cmd == "candidate":
            text = msg.get("candidate", "")
            if text.startswith("a="):
                text = text[2:]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            if not text:
                return
            candidate = candidate_from_sdp(text)
            candidate.sdpMid = msg.get("mid") or "0"
            candidate.sdpMLineIndex = 0
            await self.pc.addIceCandidate(candidate)
        elif cmd == "send":
            channel = self.channels[msg["label"]]
            raw = base64.b64decode(msg.get("data", ""))
            channel.send(raw if msg.get("binary", True) else raw.decode("utf-8"))
            emit(event="sent", label=msg["label"])
        elif cmd == "echo":
            self.echo = bool(msg.get("on", True))
        elif cmd == "close-channel":
            self.channels[msg["label"]].close()
        elif cmd == "close":
            if self.pc:
                await self.pc.close()
            return "exit"
        else:
            emit(event="error", message=f"unknown command {cmd!r}")


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=64 * 1024 * 1024)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    peer = Peer()
    emit(event="ready")
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            msg = json.loads(line)
        except ValueError as e:
            emit(event="error", message=f"bad command: {e}")
            continue
        try:
            if await peer.handle(msg) == "exit":
                break
        except Exception as e:  # report and go on: the test decides
            emit(event="error", message=f"{type(e).__name__}: {e}")
    if peer.pc:
        await peer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
