#!/usr/bin/python3
# A WebRTC client for tests, outside the server: commands come as JSON lines on standard
# input, events go out as JSON lines on standard output. It gathers on loopback only.
import asyncio
import base64
import json
import struct
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.rtp import RtcpPsfbPacket  # noqa: E402
from aiortc.sdp import candidate_from_sdp  # noqa: E402

pc = None
channels = {}


def emit(**ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


def wire(ch):
    label = ch.label
    channels[label] = ch

    @ch.on("open")
    def on_open():
        emit(ev="open", label=label)

    @ch.on("message")
    def on_message(m):
        binary = isinstance(m, bytes)
        data = m if binary else m.encode()
        emit(ev="msg", label=label, binary=binary, b64=base64.b64encode(data).decode())

    @ch.on("close")
    def on_close():
        emit(ev="close", label=label)


def browser_like(sdp):
    # Browsers give every section of a bundle the same ICE credentials; this client gives each
    # its own until the answer bundles them onto the first. The first section's stand for all.
    lines = sdp.split("\r\n")
    first = {}
    for line in lines:
        for key in ("a=ice-ufrag:", "a=ice-pwd:"):
            if line.startswith(key) and key not in first:
                first[key] = line
    out = []
    for line in lines:
        for key, value in first.items():
            if line.startswith(key):
                line = value
        out.append(line)
    return "\r\n".join(out)


def sound(window):
    # Half a second of decoded audio: its loudness, strongest frequency and RTP timestamp steps.
    import numpy
    left = numpy.concatenate([f.to_ndarray().reshape(-1, 2)[:, 0] for f in window]).astype(numpy.float64)
    spectrum = numpy.abs(numpy.fft.rfft(left))
    spectrum[0] = 0
    hz = float(numpy.argmax(spectrum)) * 48000 / len(left)
    steps = sorted({b.pts - a.pts for a, b in zip(window, window[1:])})
    return dict(rms=float(numpy.sqrt(numpy.mean(left * left))), hz=hz, steps=steps)


async def frames(track):
    # The first few decoded video frames are told, audio every half second; the rest drained.
    n = 0
    window = []
    while True:
        try:
            frame = await track.recv()
        except Exception:
            return
        n += 1
        if n <= 3 and track.kind == "video":
            emit(ev="frame", kind=track.kind, width=frame.width, height=frame.height)
        if track.kind == "audio":
            window.append(frame)
            if len(window) == 25:
                emit(ev="audio", n=n, **sound(window))
                window = []


async def feedback(fmt, count):
    # Picture loss (fmt 1) or full intra requests (fmt 4) for the video the server sends.
    for r in pc.getReceivers():
        if r.track is None or r.track.kind != "video":
            continue
        streams = list(r._RTCRtpReceiver__remote_streams.keys())
        media = streams[0] if streams else 0
        sender = r._RTCRtpReceiver__rtcp_ssrc or 1
        for seq in range(count):
            fci = struct.pack("!LBxxx", media, seq) if fmt == 4 else b""
            await r._send_rtcp(RtcpPsfbPacket(fmt=fmt, ssrc=sender, media_ssrc=0 if fmt == 4 else media, fci=fci))
    emit(ev="fed")


async def handle(cmd):
    global pc
    op = cmd["op"]
    if op == "offer":
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))

        @pc.on("connectionstatechange")
        async def on_state():
            emit(ev="state", state=pc.connectionState)

        @pc.on("track")
        def on_track(track):
            emit(ev="track", kind=track.kind)
            asyncio.ensure_future(frames(track))

        for label in cmd.get("channels", []):
            wire(pc.createDataChannel(label))
        if cmd.get("video"):
            pc.addTransceiver("video", direction="recvonly")
        if cmd.get("audio"):
            pc.addTransceiver("audio", direction="recvonly")
        await pc.setLocalDescription(await pc.createOffer())
        emit(ev="offer", sdp=browser_like(pc.localDescription.sdp))
    elif op == "answer":
        await pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
        emit(ev="answered")
    elif op == "candidate":
        line = cmd["candidate"]
        if line.startswith("candidate:"):
            line = line[len("candidate:"):]
        if not line:
            return
        c = candidate_from_sdp(line)
        c.sdpMid = cmd.get("sdpMid")
        c.sdpMLineIndex = cmd.get("sdpMLineIndex")
        await pc.addIceCandidate(c)
    elif op == "feedback":
        await feedback(cmd["fmt"], cmd["count"])
    elif op == "channel":
        wire(pc.createDataChannel(cmd["label"]))
    elif op == "send":
        data = base64.b64decode(cmd["b64"])
        ch = channels[cmd["label"]]
        ch.send(data if cmd.get("binary", True) else data.decode())
    elif op == "stall":
        # Stops reading: incoming data is dropped unacknowledged, so the server's side fills.
        sctp = pc.sctp
        receive = sctp._receive_chunk

        async def drop_data(chunk):
            if type(chunk).__name__ != "DataChunk":
                await receive(chunk)

        sctp._receive_chunk = drop_data
        emit(ev="stalled")
    elif op == "closechannel":
        channels[cmd["label"]].close()
    elif op == "close":
        if pc is not None:
            await pc.close()
        emit(ev="closed")


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    emit(ev="ready")
    while True:
        line = await reader.readline()
        if not line:
            break
        try:
            await handle(json.loads(line))
        except Exception as e:  # reported, never fatal: the test decides
            emit(ev="error", message=repr(e))
    if pc is not None:
        await pc.close()


asyncio.run(main())
