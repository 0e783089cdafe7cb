#!/usr/bin/env python3
"""An EndpointManager peer written with python3-thrift and the Python code generated from the same
interface definition: a TLS server that answers ping with "Ping" and every other call with the next
reply of a plan, written field by field so that a reply may hold what no generated writer makes
(unknown ids, missing fields). It prints "ready" once listening, then one line per call with the
arguments as the generated reader decoded them, and exits when the plan is used up and its last
connection has closed.

usage: endpoint_peer.py GEN_PY CERT KEY ADDRESS PORT PLAN

PLAN holds one reply a line, fields separated by ';', each "<id>:<value>", values:
  i32=<n> | bool=<0|1> | string=<text> | map=<key>><value>&<key>><value>... of strings
  | struct={<field>,<field>...} | list=[{<fields>}|{<fields>}...] of structs
e.g. "0:list=[{1:i32=4,2:string=u,3:map=a>1}]", or an empty line for a reply with no field at all.
"""
import signal
import sys

sys.path.insert(0, sys.argv[1])

from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.Thrift import TMessageType, TType  # noqa: E402
from thrift.transport import TSSLSocket, TTransport  # noqa: E402

from rezeze import EndpointManager  # noqa: E402

TYPES = {"i32": TType.I32, "bool": TType.BOOL, "string": TType.STRING, "list": TType.LIST, "struct": TType.STRUCT, "map": TType.MAP}


def split_top(text, separator):
    """Splits at separators outside brackets."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        elif c == separator and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p for p in parts if p != ""]


def parse_field(text):
    fid, value = text.split(":", 1)
    kind, raw = value.split("=", 1)
    return int(fid), kind, raw


def write_fields(p, fields):
    p.writeStructBegin("s")
    for field in fields:
        fid, kind, raw = parse_field(field)
        p.writeFieldBegin("f", TYPES[kind], fid)
        write_value(p, kind, raw)
        p.writeFieldEnd()
    p.writeFieldStop()
    p.writeStructEnd()


def write_value(p, kind, raw):
    if kind == "i32":
        p.writeI32(int(raw))
    elif kind == "bool":
        p.writeBool(raw == "1")
    elif kind == "string":
        p.writeString(raw)
    elif kind == "struct":
        write_fields(p, split_top(raw[1:-1], ","))
    elif kind == "list":
        items = split_top(raw[1:-1], "|")
        p.writeListBegin(TType.STRUCT, len(items))
        for item in items:
            write_fields(p, split_top(item[1:-1], ","))
        p.writeListEnd()
    elif kind == "map":
        pairs = [pair.split(">", 1) for pair in raw.split("&") if pair]
        p.writeMapBegin(TType.STRING, TType.STRING, len(pairs))
        for key, value in pairs:
            p.writeString(key)
            p.writeString(value)
        p.writeMapEnd()


def describe(value):
    if hasattr(value, "thrift_spec"):
        shown = []
        for spec in value.thrift_spec:
            if spec is not None:
                shown.append(f"{spec[2]}={describe(getattr(value, spec[2]))}")
        return "(" + " ".join(shown) + ")"
    if isinstance(value, bytes):
        return f"<{len(value)} bytes>"
    if isinstance(value, dict):
        return "{" + ",".join(f"{k}>{v}" for k, v in sorted(value.items())) + "}"
    return str(value)


def serve(client, plan):
    transport = TTransport.TBufferedTransport(client)
    protocol = TBinaryProtocol.TBinaryProtocol(transport, strictRead=True, strictWrite=True)
    try:
        while True:
            name, _, seqid = protocol.readMessageBegin()
            args = getattr(EndpointManager, name + "_args")()
            args.read(protocol)
            protocol.readMessageEnd()
            print(name, describe(args), flush=True)
            protocol.writeMessageBegin(name, TMessageType.REPLY, seqid)
            if name == "ping":
                EndpointManager.ping_result(success="Ping").write(protocol)
            else:
                write_fields(protocol, split_top(plan.pop(0), ";"))
            protocol.writeMessageEnd()
            transport.flush()
    except (TTransport.TTransportException, EOFError, OSError):
        pass
    finally:
        transport.close()


def main():
    _, _, cert, key, address, port, plan_file = sys.argv
    signal.alarm(120)  # never outlive a test that failed to come
    with open(plan_file) as f:
        plan = [line.rstrip("\n") for line in f]
    server = TSSLSocket.TSSLServerSocket(host=address, port=int(port), certfile=cert, keyfile=key)
    server.listen()
    print("ready", flush=True)
    while plan:
        client = server.accept()
        if client is not None:
            serve(client, plan)
    server.close()


if __name__ == "__main__":
    main()
