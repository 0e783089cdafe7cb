#!/usr/bin/env python3
"""Decodes one binary-protocol struct from a file with python3-thrift's own reader, without any
generated code, and prints one line per value: path:type=value (lists index as [i], maps as {key})."""
import sys

from thrift.protocol import TBinaryProtocol
from thrift.Thrift import TType
from thrift.transport import TTransport


def text(raw):
    try:
        value = raw.decode("utf-8")
        if value.isprintable():
            return value
    except UnicodeDecodeError:
        pass
    return "0x" + raw.hex()


def value(p, ttype, path, out):
    if ttype == TType.STRUCT:
        p.readStructBegin()
        while True:
            _, ftype, fid = p.readFieldBegin()
            if ftype == TType.STOP:
                break
            value(p, ftype, f"{path}.{fid}" if path else str(fid), out)
            p.readFieldEnd()
        p.readStructEnd()
    elif ttype == TType.LIST:
        etype, size = p.readListBegin()
        out.append(f"{path}:{ttype}<{etype}>#{size}")
        for i in range(size):
            value(p, etype, f"{path}[{i}]", out)
        p.readListEnd()
    elif ttype == TType.MAP:
        ktype, vtype, size = p.readMapBegin()
        out.append(f"{path}:{ttype}<{ktype},{vtype}>#{size}")
        for _ in range(size):
            key = p.readBinary() if ktype == TType.STRING else p.readI32()
            value(p, vtype, f"{path}{{{text(key) if isinstance(key, bytes) else key}}}", out)
        p.readMapEnd()
    elif ttype == TType.STRING:
        out.append(f"{path}:{ttype}={text(p.readBinary())}")
    elif ttype == TType.BOOL:
        out.append(f"{path}:{ttype}={int(p.readBool())}")
    elif ttype == TType.I16:
        out.append(f"{path}:{ttype}={p.readI16()}")
    elif ttype == TType.I32:
        out.append(f"{path}:{ttype}={p.readI32()}")
    elif ttype == TType.I64:
        out.append(f"{path}:{ttype}={p.readI64()}")
    else:
        raise ValueError(f"unexpected type {ttype} at {path}")


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    transport = TTransport.TMemoryBuffer(data)
    out = []
    value(TBinaryProtocol.TBinaryProtocol(transport), TType.STRUCT, "", out)
    if transport.read(1):
        raise ValueError("bytes left after the struct")
    print("\n".join(out))


if __name__ == "__main__":
    main()
