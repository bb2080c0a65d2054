#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# One card request with pyserial, for comparison with `tkr740 read`:
# send "R", read the reply line up to CR, decode the card number.
import sys
import serial


def hexval(t):
    v = 0
    for c in t[:2]:
        d = "0123456789abcdef".find(c.lower())
        if d < 0:
            break
        v = v * 16 + d
    return v


with serial.Serial(sys.argv[1], 9600, timeout=1) as port:
    port.reset_input_buffer()
    port.write(b"R")
    line = port.read_until(b"\r").rstrip(b"\r").lstrip(b"\x02").decode("latin-1")
if len(line) not in (18, 22, 30):
    sys.exit(1)
key = hexval(line[0:2])
print("*" + "".join("0123456789ABCDEF"[((hexval(line[i:i + 2]) ^ key) >> 2) & 15] for i in range(2, len(line), 2)))
