#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# The same work as `tkr740 watch --mqtt` for card lines, in a small script:
# pyserial reads the reader's lines, each card is decoded and published as
# JSON with a rising "seq" at QoS 1 on PREFIX/event; PREFIX/status is retained
# with an "offline" last will.
#   watch_pyserial.py DEVICE BROKER_PORT PREFIX
import datetime
import json
import signal
import sys

import paho.mqtt.client as mqtt
import serial

device, broker_port, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]


def hexval(t):
    v = 0
    for c in t[:2]:
        d = "0123456789abcdef".find(c.lower())
        if d < 0:
            break
        v = v * 16 + d
    return v


def decode(line):
    key = hexval(line[0:2])
    return "".join("0123456789ABCDEF"[((hexval(line[i:i + 2]) ^ key) >> 2) & 15] for i in range(2, len(line), 2))


running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)

client = mqtt.Client(client_id=prefix.replace("/", "-"), clean_session=True)
client.will_set(prefix + "/status", json.dumps({"state": "offline"}), qos=1, retain=True)
client.reconnect_delay_set(min_delay=1, max_delay=4)
client.connect("127.0.0.1", broker_port, keepalive=30)
client.loop_start()

with serial.Serial(device, 115200, timeout=0.5) as port:
    client.publish(prefix + "/status", json.dumps({"state": "online", "port": device}), qos=1, retain=True)
    seq = 0
    buf = b""
    while running:
        buf += port.read_until(b"\r")
        if not buf.endswith(b"\r"):
            continue
        line = buf.rstrip(b"\r").lstrip(b"\n").split(b"\x02")[-1].decode("latin-1")
        buf = b""
        if len(line) not in (18, 22, 30):
            continue
        seq += 1
        event = {"time": datetime.datetime.now().astimezone().isoformat(timespec="milliseconds"),
                 "event": "card", "card": "*" + decode(line), "seq": seq}
        client.publish(prefix + "/event", json.dumps(event, separators=(",", ":")), qos=1)

client.publish(prefix + "/status", json.dumps({"state": "offline"}), qos=1, retain=True).wait_for_publish(2)
client.disconnect()
client.loop_stop()
